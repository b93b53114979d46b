#include "code_page.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

namespace {

constexpr unsigned char escape = 0x1b;
const iconv_t no_conversion = reinterpret_cast<iconv_t>(-1);

bool is_control(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7f;
}

enum class outcome { converted, invalid, incomplete };

// One whole piece of text through `cd`, from its initial state, into `out`.
outcome convert_whole(iconv_t cd, const unsigned char *bytes, std::size_t length, std::string &out)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in_buffer[8];
    std::memcpy(in_buffer, bytes, length);
    char out_buffer[32];
    char *in = in_buffer;
    char *to = out_buffer;
    std::size_t in_left = length;
    std::size_t out_left = sizeof out_buffer;
    std::size_t result = iconv(cd, &in, &in_left, &to, &out_left);
    if (result == static_cast<std::size_t>(-1))
        return errno == EINVAL ? outcome::incomplete : outcome::invalid;
    // A stateful set may owe bytes that only the flush writes.
    if (iconv(cd, nullptr, nullptr, &to, &out_left) == static_cast<std::size_t>(-1))
        return outcome::invalid;
    out.assign(out_buffer, static_cast<std::size_t>(to - out_buffer));
    return outcome::converted;
}

struct iconv_handle {
    explicit iconv_handle(iconv_t cd) : cd(cd) {}
    iconv_handle(const iconv_handle &) = delete;
    iconv_handle &operator=(const iconv_handle &) = delete;
    ~iconv_handle()
    {
        if (cd != no_conversion)
            iconv_close(cd);
    }
    iconv_t release()
    {
        iconv_t kept = cd;
        cd = no_conversion;
        return kept;
    }
    iconv_t cd;
};

bool is_utf8(const std::string &codeset)
{
    return strcasecmp(codeset.c_str(), "UTF-8") == 0 || strcasecmp(codeset.c_str(), "UTF8") == 0;
}

// The fault of a set as one side of the conversion: unknown to iconv, or
// some byte that begins a longer character, or that gives no character at
// all (a shift into two-byte characters, as SO in IBM930).
std::string single_byte_fault(const std::string &name)
{
    // iconv takes the empty name for the locale's set.
    if (name.empty())
        return "no code page named";
    iconv_handle cd(iconv_open("UTF-8", name.c_str()));
    if (cd.cd == no_conversion)
        return "unknown to iconv";
    std::string converted;
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto b = static_cast<unsigned char>(byte);
        outcome result = convert_whole(cd.cd, &b, 1, converted);
        if (result == outcome::incomplete || (result == outcome::converted && converted.empty()))
            return "not a single-byte code page";
        // TSCII's ligatures: one byte, several characters, which a byte at a
        // time cannot reorder as the page means them.
        if (result == outcome::converted
            && std::count_if(converted.begin(), converted.end(), [](char c) { return (c & 0xC0) != 0x80; }) > 1)
            return "a byte stands for several characters";
    }
    return {};
}

// Whether the 8 bytes at `at` are all below 0x80 and none is ESC.
bool plain_word(const unsigned char *at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    std::uint64_t escapes = word ^ (ones * escape);
    return (word & highs) == 0 && ((escapes - ones) & ~escapes & highs) == 0;
}

// Whether `same` holds exactly for ASCII but ESC; the test can then go a
// word at a time.
bool ascii_is_same(const std::array<bool, 256> &same)
{
    for (unsigned byte = 0; byte < 256; ++byte)
        if (same[byte] != (byte < 0x80 && byte != escape))
            return false;
    return true;
}

bool all_same(const std::array<bool, 256> &same, const unsigned char *in, std::size_t count)
{
    std::size_t i = 0;
    if (ascii_is_same(same)) {
        for (; i + 8 <= count; i += 8)
            if (!plain_word(in + i))
                return false;
    }
    for (; i < count; ++i)
        if (!same[in[i]])
            return false;
    return true;
}

// How many bytes a UTF-8 character that begins with `lead` has; 0 for a
// byte that begins none (a continuation, an overlong lead, beyond U+10FFFF).
std::size_t utf8_length(unsigned char lead)
{
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0;
}

// Whether `byte` may follow `pending` (a lead and the continuations so far):
// the second byte's range is narrowed after some leads, so that overlong
// forms, surrogates and code points beyond U+10FFFF are no characters.
bool continues(const unsigned char *pending, std::size_t length, unsigned char byte)
{
    unsigned char low = 0x80, high = 0xbf;
    if (length == 1) {
        switch (pending[0]) {
        case 0xe0: low = 0xa0; break;
        case 0xed: high = 0x9f; break;
        case 0xf0: low = 0x90; break;
        case 0xf4: high = 0x8f; break;
        default: break;
        }
    }
    return byte >= low && byte <= high;
}

std::uint32_t code_point(const unsigned char *bytes, std::size_t length)
{
    static constexpr unsigned char lead_mask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    std::uint32_t value = bytes[0] & lead_mask[length];
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (bytes[i] & 0x3fu);
    return value;
}

} // namespace

bool passes_unchanged(sequence_state &state, unsigned char byte) noexcept
{
    if (is_control(byte)) {
        // C0 controls act inside a sequence without ending it; ESC starts a
        // new one, CAN and SUB cancel it, BEL ends a string.
        if (byte == escape)
            state = sequence_state::after_escape;
        else if (byte == 0x18 || byte == 0x1a || (byte == 0x07 && state == sequence_state::string))
            state = sequence_state::text;
        return true;
    }
    switch (state) {
    case sequence_state::text:
        return false;
    case sequence_state::after_escape:
        if (byte >= 0x80)
            break;
        if (byte < 0x30)
            state = sequence_state::intermediate;
        else if (byte == '[')
            state = sequence_state::control_sequence;
        else if (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_')
            state = sequence_state::string;
        else if (byte == 'N' || byte == 'O')
            state = sequence_state::single_shift;
        else
            state = sequence_state::text;
        return true;
    case sequence_state::intermediate:
        if (byte >= 0x80)
            break;
        if (byte >= 0x30)
            state = sequence_state::text;
        return true;
    case sequence_state::control_sequence:
        if (byte >= 0x80)
            break;
        if (byte >= 0x40)
            state = sequence_state::text;
        return true;
    case sequence_state::single_shift:
        state = sequence_state::text;
        return byte < 0x80;
    case sequence_state::string:
        return byte < 0x80;
    }
    state = sequence_state::text;
    return false;
}

std::string code_page_fault(const std::string &name)
{
    return single_byte_fault(name);
}

std::size_t session_to_terminal::convert(const unsigned char *in, std::size_t count, unsigned char *out) noexcept
{
    unsigned char *const start = out;
    std::size_t i = 0;
    while (i < count) {
        if (state == sequence_state::text) {
            // Text runs up to an ESC: the other controls are glyphs of
            // their own (themselves) and leave the state as it is. Every
            // glyph is copied whole; only its length counts.
            for (; i < count && in[i] != escape; ++i) {
                const glyph &g = glyphs[in[i]];
                std::memcpy(out, g.bytes, longest);
                out += g.length;
            }
            if (i == count)
                break;
        }
        unsigned char byte = in[i++];
        if (passes_unchanged(state, byte)) {
            *out++ = byte;
        } else {
            const glyph &g = glyphs[byte];
            std::memcpy(out, g.bytes, longest);
            out += g.length;
        }
    }
    return static_cast<std::size_t>(out - start);
}

bool session_to_terminal::unchanged(const unsigned char *in, std::size_t count) const noexcept
{
    return state == sequence_state::text && all_same(same, in, count);
}

terminal_to_session::~terminal_to_session()
{
    if (to_session != nullptr)
        iconv_close(static_cast<iconv_t>(to_session));
}

unsigned char terminal_to_session::by_iconv(const unsigned char *bytes, std::size_t length) noexcept
{
    std::string converted;
    // Within the small-string buffer: nothing is allocated.
    if (convert_whole(static_cast<iconv_t>(to_session), bytes, length, converted) != outcome::converted ||
        converted.size() != 1)
        return question_mark;
    return static_cast<unsigned char>(converted[0]);
}

unsigned char terminal_to_session::character(const unsigned char *bytes, std::size_t length) noexcept
{
    std::uint32_t value = code_point(bytes, length);
    if (value >= basic_plane.size())
        return by_iconv(bytes, length);
    std::uint16_t &known = basic_plane[value];
    if (known == 0)
        known = static_cast<std::uint16_t>(0x100 | by_iconv(bytes, length));
    return static_cast<unsigned char>(known & 0xff);
}

std::size_t terminal_to_session::convert(const unsigned char *in, std::size_t count, unsigned char *out) noexcept
{
    unsigned char *const start = out;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char byte = in[i];
        if (pending_length > 0) {
            if (continues(pending, pending_length, byte)) {
                pending[pending_length++] = byte;
                if (pending_length == pending_needed) {
                    *out++ = character(pending, pending_length);
                    pending_length = 0;
                }
                continue;
            }
            // The character broke off: what came of it is one '?', and the
            // byte that broke it is taken as itself (an ESC stays an ESC).
            *out++ = question_mark;
            pending_length = 0;
        }
        if (passes_unchanged(state, byte)) {
            *out++ = byte;
        } else if (!utf8 || byte < 0x80) {
            *out++ = single[byte];
        } else if (std::size_t needed = utf8_length(byte); needed != 0) {
            pending[0] = byte;
            pending_length = 1;
            pending_needed = needed;
        } else {
            *out++ = question_mark;
        }
    }
    return static_cast<std::size_t>(out - start);
}

std::size_t terminal_to_session::finish(unsigned char *out) noexcept
{
    if (pending_length == 0)
        return 0;
    pending_length = 0;
    *out = question_mark;
    return 1;
}

bool terminal_to_session::unchanged(const unsigned char *in, std::size_t count) const noexcept
{
    return pending_length == 0 && state == sequence_state::text && all_same(same, in, count);
}

std::unique_ptr<code_page_conversion> open_code_page(const std::string &session_name,
                                                     const std::string &terminal_codeset,
                                                     std::string &error)
{
    if (std::string fault = single_byte_fault(session_name); !fault.empty()) {
        error = "charset " + session_name + ": " + fault;
        return nullptr;
    }
    bool utf8 = is_utf8(terminal_codeset);
    if (!utf8) {
        if (std::string fault = single_byte_fault(terminal_codeset); !fault.empty()) {
            error = "the terminal's character set " + terminal_codeset + ": " + fault;
            return nullptr;
        }
    }
    iconv_handle to_terminal(iconv_open(terminal_codeset.c_str(), session_name.c_str()));
    iconv_handle to_session(iconv_open(session_name.c_str(), terminal_codeset.c_str()));
    iconv_handle from_utf8(iconv_open(terminal_codeset.c_str(), "UTF-8"));
    if (to_terminal.cd == no_conversion || to_session.cd == no_conversion || from_utf8.cd == no_conversion) {
        error = "charset " + session_name + ": iconv cannot convert it to " + terminal_codeset + " and back";
        return nullptr;
    }

    auto conversion = std::make_unique<code_page_conversion>();
    session_to_terminal &output = conversion->output;
    terminal_to_session &input = conversion->input;

    // The replacement character, as the terminal shows it.
    std::string replacement;
    const unsigned char replacement_utf8[] = {0xef, 0xbf, 0xbd};
    if (convert_whole(from_utf8.cd, replacement_utf8, sizeof replacement_utf8, replacement) != outcome::converted ||
        replacement.empty() || replacement.size() > session_to_terminal::longest)
        replacement.assign(1, '?');

    std::string converted;
    for (unsigned value = 0; value < 256; ++value) {
        auto byte = static_cast<unsigned char>(value);
        session_to_terminal::glyph &g = output.glyphs[value];
        if (is_control(byte)) {
            g.length = 1;
            g.bytes[0] = byte;
        } else {
            const std::string &shown =
                convert_whole(to_terminal.cd, &byte, 1, converted) == outcome::converted && !converted.empty() &&
                        converted.size() <= session_to_terminal::longest
                    ? converted
                    : replacement;
            g.length = static_cast<unsigned char>(shown.size());
            std::memcpy(g.bytes, shown.data(), shown.size());
        }
        output.same[value] = byte != escape && g.length == 1 && g.bytes[0] == byte && byte < 0x80;
    }

    const unsigned char question = '?';
    input.to_session = static_cast<void *>(to_session.release());
    input.utf8 = utf8;
    input.question_mark = '?';
    if (convert_whole(static_cast<iconv_t>(input.to_session), &question, 1, converted) == outcome::converted &&
        converted.size() == 1)
        input.question_mark = static_cast<unsigned char>(converted[0]);
    for (unsigned value = 0; value < 256; ++value) {
        auto byte = static_cast<unsigned char>(value);
        input.single[value] = is_control(byte) ? byte : input.by_iconv(&byte, 1);
        input.same[value] = byte < 0x80 && byte != escape && input.single[value] == byte;
    }
    if (utf8)
        input.basic_plane.assign(0x10000, 0);
    return conversion;
}

std::string terminal_codeset()
{
    std::setlocale(LC_CTYPE, "");
    return nl_langinfo(CODESET);
}
