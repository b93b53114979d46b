#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The session's code page beside the terminal's character set: the session
// program writes and reads bytes of a single-byte code page (CP437, KOI8-R,
// ISO-8859-1, ...), the terminal shows and types characters of the locale's
// set (normally UTF-8). iconv(3) decides every mapping; tables built from it
// once make the relay fast.
//
// Control bytes (0x00 to 0x1F and 0x7F) and the bytes of escape and control
// sequences pass both ways unchanged, so that a code page's glyphs for
// control bytes never replace the controls.

// Where a stream stands in the escape and control sequences that it carries.
// Kept from one buffer to the next, so that a sequence split between two
// reads is still passed whole.
enum class sequence_state : unsigned char {
    text,             // characters
    after_escape,     // after ESC
    intermediate,     // after ESC and intermediates (0x20 to 0x2F)
    control_sequence, // after ESC '[' (parameters, intermediates)
    single_shift,     // after ESC 'N' or ESC 'O' (SS2, SS3: the next byte is the key's)
    string,           // OSC, DCS, SOS, PM, APC: up to BEL or ESC '\'
};

// Whether `byte` belongs to a sequence or is a control byte, either of which
// passes unchanged; moves `state` on. False for a byte of text (to be
// converted): a byte of 0x80 or more ends a sequence that it cannot belong
// to, and is text then. In a string the bytes of 0x80 and more are its
// text (a window title), converted as such.
bool passes_unchanged(sequence_state &state, unsigned char byte) noexcept;

// Why a code page cannot be used, or empty when it can: a name that iconv
// does not know, or a code page that is not single-byte (every byte must be
// a character, or a byte that the code page leaves undefined).
[[nodiscard]] std::string code_page_fault(const std::string &name);

// Session bytes to terminal characters. Not thread-safe: one per direction.
class session_to_terminal {
public:
    // The most bytes that one session byte becomes.
    static constexpr std::size_t longest = 8;

    // Converts `count` bytes at `in` into `out`, which has room for
    // count * longest bytes; returns the number of bytes written. A byte
    // that the code page leaves undefined, or whose character the terminal's
    // set lacks, becomes the replacement character (U+FFFD, or '?' where the
    // terminal's set has none).
    std::size_t convert(const unsigned char *in, std::size_t count, unsigned char *out) noexcept;

    // Whether `convert` would give back the `count` bytes at `in` unchanged
    // from the current state (ASCII text where the code page is ASCII, control
    // bytes but ESC); the relay then writes them as they are. Does not move
    // the state.
    [[nodiscard]] bool unchanged(const unsigned char *in, std::size_t count) const noexcept;

    struct glyph {
        unsigned char length;
        unsigned char bytes[longest];
    };
    std::array<glyph, 256> glyphs{};
    // Bytes that are themselves in text state: ASCII where the code page
    // and the terminal agree on it, and the controls but ESC.
    std::array<bool, 256> same{};
    sequence_state state = sequence_state::text;
};

// Terminal characters to session bytes. Not thread-safe: one per direction.
class terminal_to_session {
public:
    terminal_to_session() = default;
    terminal_to_session(const terminal_to_session &) = delete;
    terminal_to_session &operator=(const terminal_to_session &) = delete;
    ~terminal_to_session();

    // Converts `count` bytes at `in` into `out`, which has room for
    // count + 1 bytes; returns the number written. A character that is split
    // between two calls is converted whole in the second. A character that
    // the code page lacks becomes the code page's '?', and so does every
    // sequence that is no character (invalid UTF-8: one '?' for each
    // maximal invalid part); the byte that ends an incomplete character is
    // never lost: it is converted on its own. Allocates nothing.
    std::size_t convert(const unsigned char *in, std::size_t count, unsigned char *out) noexcept;

    // At the end of input: a character begun and not ended becomes '?'.
    // Returns the number of bytes written to `out` (0 or 1).
    std::size_t finish(unsigned char *out) noexcept;

    // As session_to_terminal::unchanged.
    [[nodiscard]] bool unchanged(const unsigned char *in, std::size_t count) const noexcept;

    // What iconv makes of one character of the terminal's set, or the
    // code page's '?'. `bytes` is a whole character.
    unsigned char by_iconv(const unsigned char *bytes, std::size_t length) noexcept;
    unsigned char character(const unsigned char *bytes, std::size_t length) noexcept;

    bool utf8 = false;
    // Session byte of each single terminal byte (single-byte sets; ASCII
    // for UTF-8).
    std::array<unsigned char, 256> single{};
    std::array<bool, 256> same{};
    unsigned char question_mark = '?';
    // Session bytes of characters below U+10000, found by iconv on first
    // use: 0 not yet asked, else 0x100 | byte.
    std::vector<std::uint16_t> basic_plane;
    // iconv_t from the terminal's set to the code page; nullptr while none.
    void *to_session = nullptr;
    sequence_state state = sequence_state::text;
    unsigned char pending[4]{};
    std::size_t pending_length = 0;
    std::size_t pending_needed = 0;
};

// Both directions of a code page.
struct code_page_conversion {
    session_to_terminal output;
    terminal_to_session input;
};

// Builds the conversion between the session's code page `session_name` and
// the terminal's set `terminal_codeset` (nl_langinfo(CODESET)). nullptr with
// the reason in `error` when either cannot be used; the terminal's set must
// be UTF-8 or single-byte.
[[nodiscard]] std::unique_ptr<code_page_conversion> open_code_page(const std::string &session_name,
                                                                   const std::string &terminal_codeset,
                                                                   std::string &error);

// The terminal's character set: the locale's (LC_CTYPE from the environment),
// as nl_langinfo(CODESET) names it.
[[nodiscard]] std::string terminal_codeset();
