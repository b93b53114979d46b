#pragma once

// The account file: its format, reading it into a table and writing a table
// back.
//
// File format: one account per line, "name:password:uid:gid:comment:home:shell".
// A home or shell whose second character is ':' (a drive letter) is stored
// with "$" and the letter in place of its first two characters, since the
// colon separates fields. Lines whose first character after blanks and tabs
// is '#' are comments; blank lines are skipped; lines have no length limit.

#include "account_table.h"

#include <string>
#include <string_view>

// How load_database went.
enum class load_status {
    loaded,      // the file was read whole
    missing,     // there is no such file: the table holds only the first entry
    unreadable,  // the file exists but could not be read whole (see `error`)
};

// Makes `table` hold the system's record for user number 0, then reads the
// file at `path` into it: each line replaces the lowest-indexed entry with
// the same name or the same uid, or is appended. A missing or unreadable file
// leaves what could be read; `error` then says why (with the call's name).
// Prints nothing.
load_status load_database(const std::string &path, account_table &table = accounts,
                          std::string *error = nullptr);

// Reads the lines of `text` into `table` as load_database does after it
// has put the first entry in place.
void read_account_lines(std::string_view text, account_table &table);

// How home and shell appear in an account line: as the file stores them
// ("$c/os2") or as held in memory and listed ("c:/os2").
enum class drive_letters { encoded, as_held };

// Appends the entry's line, "name:password:uid:gid:comment:home:shell" and
// a newline, to `out`.
void append_account_line(std::string &out, const account_entry &e, drive_letters drives);

// Sorts `table` by uid and gives the file's text: one line per entry that
// is not removed, home and shell with their drive letters encoded.
std::string format_account_file(account_table &table);

// Sorts `table` and replaces the file at `path` with it atomically, keeping
// the old file's mode (and owner where permitted) and following a symbolic
// link. Returns 0, or -1 after printing a diagnostic through print_error;
// the old file is then whole and no temporary file is left.
int save_database(const std::string &path, account_table &table = accounts);
