/*
 * Works out and checks the values of an account line before it is stored: a free uid, a home and a
 * shell built from defaults, and tests of whether texts survive the account file. The functions
 * share no state and report through return values, so a caller may use them in whatever order it
 * needs. A name is judged in two steps, name_traits collecting bits and name_fault_reasons wording
 * them, while the comment and path checks return the wording directly.
 */
#include "new_account.h"

#include <cstdio>
#include <vector>

// Numbers outside the range are ignored and duplicates set the same mark twice, so `taken` needs
// no sorting or cleaning. With 100, 101 and 103 taken, the first clear mark is at index 2, giving
// 102.
std::int32_t smallest_free_uid(std::span<const std::int32_t> taken)
{
    // One mark per number that can be handed out: one pass over the table,
    // one over the marks, instead of a new scan of the table per taken number.
    std::vector<bool> in_use(last_free_uid - first_free_uid + 1, false);
    for (std::int32_t uid : taken)
        if (uid >= first_free_uid && uid <= last_free_uid)
            in_use[static_cast<std::size_t>(uid - first_free_uid)] = true;
    for (std::size_t i = 0; i < in_use.size(); ++i)
        if (!in_use[i])
            return first_free_uid + static_cast<std::int32_t>(i);
    return -1;
}

// Leading zeros are accepted: "007" gives 7.
std::optional<std::int32_t> parse_account_number(std::string_view text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t value = 0;
    for (char digit : text) {
        value = value * 10 + (digit - '0');
        // Tested after every digit, so `value` stays far below the 64-bit limit however long the
        // text is: "2147483648" fails on its last digit.
        if (value > largest_account_number)
            return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// The result is a view into `path`, so it must not outlive that text.
std::string_view file_name_part(std::string_view path)
{
    std::size_t last = path.find_last_of("/\\:");
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

std::string compose_home(std::optional<std::string_view> home, std::string_view name)
{
    std::string_view base = home.value_or("/home/");
    // Cuts by length: "/home/ann" is 9 bytes with a 3-byte last part, so "/home/" stays and "joe"
    // makes "/home/joe". A base that ends in a separator is kept whole, and one without a
    // separator is replaced entirely.
    std::string composed(base.substr(0, base.size() - file_name_part(base).size()));
    composed += name;
    return composed;
}

std::string choose_shell(std::optional<std::string_view> shell,
                         std::optional<std::string_view> emx_shell,
                         std::optional<std::string_view> comspec)
{
    for (const auto &value : {shell, emx_shell, comspec})
        if (value)
            return std::string(*value);
    return {};
}

bool name_fits_file(std::string_view name)
{
    // The empty test must come first, since the others read name[0].
    if (name.empty() || name[0] == ' ' || name[0] == '\t' || name[0] == '#')
        return false;
    return name.find_first_of(":\n") == std::string_view::npos;
}

namespace {

bool is_control_byte(char c)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control bytes, refusing UTF-8 text.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

bool holds_control_byte(std::string_view text)
{
    for (char c : text)
        if (is_control_byte(c))
            return true;
    return false;
}

} // namespace

const char *comment_fault(std::string_view comment)
{
    if (holds_control_byte(comment))
        return "it holds a control byte (a line end, a carriage return, a tab, an escape...)";
    if (comment.find(':') != std::string_view::npos)
        return "it holds ':', which separates the fields";
    return nullptr;
}

const char *path_fault(std::string_view path)
{
    if (holds_control_byte(path))
        return "it holds a control byte (a line end, a carriage return, a tab, an escape...)";
    // A lone "$" passes, as does an empty path.
    if (path.size() >= 2 && path[0] == '$')
        return "it begins with '$', which the file reads back as a drive letter";
    // Only the position is tested, not that a letter precedes the colon: "C:/home" passes, "/a:b"
    // fails at index 2.
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] == ':' && i != 1)
            return "it holds ':' other than as a drive letter's colon, and ':' separates the fields";
    return nullptr;
}

bool comment_fits_file(std::string_view comment)
{
    return comment_fault(comment) == nullptr;
}

bool path_fits_file(std::string_view path)
{
    return path_fault(path) == nullptr;
}

unsigned name_traits(std::string_view name)
{
    if (name.empty())
        return name_empty;
    unsigned traits = 0;
    if (name[0] == '-')
        traits |= name_leading_dash;
    if (name[0] == '+')
        traits |= name_leading_plus;
    if (name.size() > longest_account_name)
        traits |= name_too_long;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        // The tab is caught here before the range test below, so it counts as a blank and not as
        // unprintable too.
        if (byte == ' ' || byte == '\t')
            traits |= name_blank;
        else if (byte < 0x20 || byte >= 0x7f)
            traits |= name_not_printable;
        else if (byte >= 'A' && byte <= 'Z')
            traits |= name_upper_case;
    }
    return traits;
}

// `traits` must come from the same `name`, which is read again for its size and its offending
// byte. An upper-case bit adds no reason.
std::string name_fault_reasons(unsigned traits, std::string_view name)
{
    std::string reasons;
    auto reason = [&reasons](std::string_view why) {
        if (!reasons.empty())
            reasons += "; ";
        reasons += why;
    };
    if ((traits & name_empty) != 0)
        reason("an empty name, which the account table takes for a removed account");
    if ((traits & name_blank) != 0)
        reason("a blank in it");
    if ((traits & name_leading_dash) != 0)
        reason("a leading `-', which commands take for an option");
    if ((traits & name_leading_plus) != 0)
        reason("a leading `+', which marks an NIS entry in passwd files");
    if ((traits & name_too_long) != 0)
        reason(std::to_string(name.size()) + " bytes, more than the 32 that utmp and wtmp keep");
    if ((traits & name_not_printable) != 0) {
        for (char c : name) {
            auto byte = static_cast<unsigned char>(c);
            // Has to match the test in name_traits; the tab is passed over because the blank
            // reason already covers it.
            if (byte != '\t' && (byte < 0x20 || byte >= 0x7f)) {
                char shown[8];
                std::snprintf(shown, sizeof shown, "\\x%02x", byte);
                reason(std::string("a byte outside printable ASCII (") + shown + ")");
                break;
            }
        }
    }
    return reasons;
}

bool extra_fits_file(std::string_view extra)
{
    for (char c : extra) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 text is kept.
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}
