#pragma once

// One line of the account file: how it is split into fields and how an
// entry is written as one.
//
// File format: one account per line, "name:password:uid:gid:comment:home:shell",
// and after a further ':' whatever else the line holds (the extra fields of
// mail and FTP servers' files), kept as it is.
// A home or shell whose second character is ':' (a drive letter) is stored
// with "$" and the letter in place of its first two characters, since the
// colon separates fields. Lines whose first character after blanks and tabs
// is '#' are comments; blank lines are skipped; lines have no length limit.

#include "account_table.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Where the first field of the line [at, end) starts, or nullptr for a
// comment or a blank line. The line ends at its first NUL, as a C string
// would. Inline, as the load and the listing ask it of every line.
inline const char *first_field(const char *at, const char *end)
{
    while (at != end && (*at == ' ' || *at == '\t'))
        ++at;
    // A blank line would otherwise be an account with an empty name and
    // uid 0, and take the place of the entry for user number 0. A lone
    // carriage return (a blank line of a file with CR LF line ends) is one.
    auto blank_from = [end](const char *c) {
        for (; c != end && *c != '\0'; ++c)
            if (*c != ' ' && *c != '\t' && *c != '\r')
                return false;
        return true;
    };
    if (at == end || *at == '\0' || (*at == '\r' && blank_from(at)))
        return nullptr;
    if (*at == '#')
        return nullptr;
    return at;
}

// One line of the account file (without its line end) split into fields as
// the load splits it: the line ends at its first NUL, blanks and tabs before
// the name are no part of it, and a line has at most seven fields.
struct account_line_fields {
    std::string_view fields[7];  // those past `count` are empty
    std::size_t count = 0;       // fields the line has, 1 to 7
    bool has_surplus = false;    // a ':' followed the seventh field
    std::string_view surplus;    // what followed it, kept as the entry's extra text
};

// Splits `line` into `split`; false for a comment or a blank line, which
// hold no account.
bool split_account_line(std::string_view line, account_line_fields &split);

// A uid or gid field as the load reads it: a base-10 number from the start
// of `field` as strtol reads one (white space, a sign, digits; no digits
// reads as 0), but held to the range of int32: a number beyond it reads as
// the nearest limit. Whatever follows the number is ignored.
std::int32_t read_account_number(std::string_view field);

// How an account line is written:
//  file     as the file stores it: home and shell with their drive letters
//           encoded ("$c/os2"), a uid or gid that was empty empty again, and
//           the text after the seventh field, if any, after a ':'.
//  listing  as held in memory and listed: drive letters with their colon
//           ("c:/os2"), both numbers as read (an empty one as 0), seven
//           fields.
enum class line_form { file, listing };

// Appends the entry's line, "name:password:uid:gid:comment:home:shell",
// in the file form also ":" and `extra` when there is one, and a newline,
// to `out`.
void append_account_line(std::string &out, const account_entry &e, line_form form,
                         std::optional<std::string_view> extra = std::nullopt);

// As append_account_line in the file form, for an entry that the load
// marked line_as_written (`extra` its extra_of): copies its line instead.
void append_line_as_written(std::string &out, const account_entry &e, std::optional<std::string_view> extra);

// As read_account_number; `written_as_read` tells whether a save writes
// the field back as it is: empty, or a number in plain digits (no sign, no
// leading zero) read without holding it to a limit.
std::int32_t read_any_account_number(std::string_view field, bool &written_as_read);

// The value of the usual uid or gid field, one to nine plain digits (no
// sign, no leading zero), which nine digits keep below the limit and a
// save writes back as it is; -1 for any other field.
inline std::int32_t plain_account_number(std::string_view field)
{
    if (field.size() - 1 >= 9 || (field[0] == '0' && field.size() != 1))
        return -1;
    std::int32_t value = 0;
    for (char c : field) {
        auto digit = static_cast<unsigned>(c - '0');
        if (digit > 9)
            return -1;
        value = value * 10 + static_cast<std::int32_t>(digit);
    }
    return value;
}

// The same. Inline for the usual field, which the load reads twice a line.
inline std::int32_t read_account_number(std::string_view field, bool &written_as_read)
{
    if (std::int32_t value = plain_account_number(field); value >= 0) {
        written_as_read = true;
        return value;
    }
    return read_any_account_number(field, written_as_read);
}

// Whether a save writes the home or shell `field`, as the file holds it,
// back as it is: it does unless a drive letter stands there unencoded.
inline bool path_written_as_read(std::string_view field)
{
    return field.size() < 2 || field[1] != ':' || field[0] == '$';
}

