#include "scanner.h"

#include "escaped_text.h"
#include "format.h"
#include "new_account.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>

// A line of a format that keeps its lines, read as the format reads it:
// false (after the finding) when the format's readers do not take it,
// and then its other fields are not judged.
bool scanner::check_format_line(std::uint32_t number, std::string_view name, std::string_view line)
{
    if (line.find('\0') != std::string_view::npos) {
        add(number, finding_kind::malformed, name, "a NUL byte, where its readers end the line; writes keep "
                                                   "the line as it is");
        return false;
    }
    if (line.ends_with('\r')) {
        add(number, finding_kind::malformed, name,
            settings.format->cr_ends_line
                ? "a carriage return at the end (a CR LF line end), which its readers take as a line end; "
                  "writes keep the line as it is, and no command edits it"
                : "a carriage return at the end (a CR LF line end), which its readers take as part of the last "
                  "field; writes keep the line as it is");
        return false;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        add(number, finding_kind::malformed, name, "blanks before the name, which its readers take as part of it");
        return false;
    }
    account_entry entry;
    std::optional<std::string_view> rest;
    std::string reason;
    if (settings.format->read_line(line, entry, rest, reason) != line_kind::account) {
        add(number, finding_kind::malformed, name, own(reason + "; writes keep the line as it is"));
        return false;
    }
    if (settings.format->uid_zero_refused_by != nullptr && !entry.uid_empty && entry.uid == 0)
        add(number, finding_kind::refused_uid, name, settings.format->uid_zero_refused_by);
    return true;
}

void scanner::check_fields(std::uint32_t number, std::string_view name, const account_line_fields &split, bool plain_uid)
{
    // Fields after the seventh are the extra fields of mail and FTP
    // servers' files, which a save keeps.
    if (split.count < 7) {
        add(number, finding_kind::malformed, name,
            own("only " + std::to_string(split.count)
                + " of 7 fields: the missing ones read as empty, a uid or gid as 0"));
    }
    if (!plain_uid)
        check_number(number, name, "uid", split.fields[2]);
    std::int32_t gid;
    if (split.count > 3 && !plain_number(split.fields[3], gid))
        check_number(number, name, "gid", split.fields[3]);
}

// A number that a save would write back unchanged and readers take as
// it is: digits, within 32 bits, not negative. Leading zeros are only
// dropped, and so is the sign of a minus zero.
void scanner::check_number(std::uint32_t number, std::string_view name, const char *what, std::string_view field)
{
    std::string_view digits = field;
    if (!digits.empty() && digits[0] == '-')
        digits.remove_prefix(1);
    bool plain = !digits.empty();
    for (char c : digits)
        plain &= c >= '0' && c <= '9';
    std::int32_t read = read_account_number(field);
    if (!plain) {
        add(number, finding_kind::malformed, name,
            own(std::string(what) + " `" + escaped_text(field) + "' is not a number: it reads as "
                + std::to_string(read)));
        return;
    }
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    bool in_range = digits.size() < 10;
    if (!in_range && digits.size() == 10) {
        std::int64_t value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (field[0] == '-')
            value = -value;
        in_range = value >= std::numeric_limits<std::int32_t>::min()
                   && value <= std::numeric_limits<std::int32_t>::max();
    }
    if (!in_range)
        add(number, finding_kind::malformed, name,
            own(std::string(what) + " " + escaped_text(field) + " is out of range: it reads as "
                + std::to_string(read)));
    else if (read < 0)
        // The name service and the other readers take the field as
        // unsigned: -1 is uid 4294967295, the number of no one.
        add(number, finding_kind::malformed, name,
            own(std::string(what) + " " + escaped_text(field) + " is negative: readers take it as "
                + std::to_string(static_cast<std::uint32_t>(read))));
}

void scanner::check_name(std::uint32_t number, std::string_view name, std::string_view line)
{
    // The rule of -a, so that what -a made is no fault here.
    unsigned traits = name_traits(name);
    bool blanks_before = name.data() != line.data();
    if (traits == 0 && !blanks_before)
        return;
    std::string reasons = name_fault_reasons(traits & refused_name_traits, name);
    if (blanks_before)
        reasons.insert(0, std::string("blanks before it, which user drops and other readers keep")
                              + (reasons.empty() ? "" : "; "));
    if (!reasons.empty())
        add(number, finding_kind::bad_name, name, own(std::move(reasons)));
    if ((traits & name_upper_case) != 0)
        add(number, finding_kind::upper_case_name, name,
            "upper-case letters, which useradd refuses and some readers fold to lower case");
}

void scanner::check_path(std::uint32_t number, std::string_view name, std::string_view value, finding_kind kind,
                         const char *what)
{
    if (value.empty())
        return;
    // As the load reads it: "$c/dir" is "c:/dir".
    std::string path(value);
    if (path.size() >= 2 && path[0] == '$') {
        path[0] = path[1];
        path[1] = ':';
    }
    auto known = exists.find(path);
    if (known == exists.end()) {
        struct stat status;
        known = exists.emplace(path, stat(path.c_str(), &status) == 0).first;
    }
    if (!known->second)
        add(number, kind, name, own(std::string(what) + " " + escaped_text(path) + " does not exist here"));
}
