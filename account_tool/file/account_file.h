#pragma once

// The account file: its format, reading it into a table and writing a table
// back.
//
// File format: one account per line, "name:password:uid:gid:comment:home:shell",
// and after a further ':' whatever else the line holds (the extra fields of
// mail and FTP servers' files), kept as it is.
// A home or shell whose second character is ':' (a drive letter) is stored
// with "$" and the letter in place of its first two characters, since the
// colon separates fields. Lines whose first character after blanks and tabs
// is '#' are comments; blank lines are skipped; lines have no length limit.

#include "account_platform.h"
#include "account_table.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How load_database went.
enum class load_status {
    loaded,      // the file was read whole
    missing,     // there is no such file: the table holds only the first entry
    unreadable,  // the file exists but could not be read whole (see `error`)
};

// Makes `table` hold the system's record for user number 0, then reads the
// file at `path` into it: each line replaces the entry that line_place
// gives it (`how`), or is appended; table.name_takeovers counts the lines
// that took the place of a line of another name. A missing or unreadable
// file leaves what could be read; `error` then says why (with the call's
// name). Prints nothing, but with `listed` given: when the file was read
// whole and no line takes the place of another, it prints the listing of
// the table that it would have made, as list_users prints it, straight from
// the file's lines, leaves the table with only the first entry and sets
// *listed (cleared otherwise).
load_status load_database(const std::string &path, account_table &table = accounts,
                          std::string *error = nullptr, line_matching how = line_matching::name_or_uid,
                          bool *listed = nullptr);

// Reads the lines of `text` into `table` as load_database does after it
// has put the first entry in place.
void read_account_lines(std::string_view text, account_table &table,
                        line_matching how = line_matching::name_or_uid);

// Reads the account file at `path` whole into `text`, the lines that the
// load skips included. A missing file is an empty one. False, with `error`
// naming the call and the reason, when it exists but cannot be opened or
// read whole.
bool read_whole_account_file(const std::string &path, text_buffer &text, std::string &error);

// A line of the account file that the load (name_or_uid) lets take the
// place of an earlier line of another name, as they share a uid.
struct line_takeover {
    std::uint32_t line = 0;     // the earlier line, from 1
    std::string_view name;      // its name
    std::uint32_t by_line = 0;  // the line that takes its place
    std::string_view by_name;
    std::int32_t uid = 0;
};

// The takeovers of the file's `text`, in the order of the later lines;
// `first` is the system's record for user number 0, which a line may take
// over. The names see `text`.
std::vector<line_takeover> find_line_takeovers(std::string_view text, const account_entry &first);

// Opens the account file at `path` for reading as load_database does, and
// fills `status` from what was opened: `loaded` for a regular file,
// `missing` when there is no such file, `unreadable` (with `error` saying
// why) when it cannot be opened or is no regular file (a FIFO or a device
// is never waited on, a link is not followed).
load_status open_account_file(const std::string &path, unique_fd &fd, struct stat &status,
                              std::string *error = nullptr);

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

// Sorts `table` by uid and gives the file's text: one line per entry that
// is not removed, in the file form.
std::string format_account_file(account_table &table);

// When the load let a line take the place of a line of another name
// (table.name_takeovers), prints why the table must not be written: the
// lines of the file at `path` concerned (read again to name them) and what
// to do. Returns 0 when the table may be written, -1 after the diagnostic.
int refuse_name_takeovers(const std::string &path, const account_table &table = accounts);

// Sorts `table` and replaces the file at `path` with it atomically, keeping
// the old file's mode (and owner where permitted) and following a symbolic
// link. Refuses a table with name takeovers (refuse_name_takeovers).
// Returns 0, or -1 after printing a diagnostic through print_error;
// the old file is then whole and no temporary file is left.
int save_database(const std::string &path, account_table &table = accounts);
