#pragma once

// The account file: reading it into a table (the load, with its rule of
// which line takes whose place) and writing a table back (the save). The
// format of its lines is in account_line.h.

#include "account_line.h"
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
// name). Prints nothing, but with `listed` given: when no line takes the
// place of another, it prints the listing of the table that it would have
// made, as list_users prints it, straight from the file's lines
// (list_account_file), leaves the table with only the first entry and sets
// *listed (cleared otherwise). A read that fails or a file written while it
// is listed is then `unreadable`, what was read may be listed.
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

// Sorts `table` by uid and gives the file's text: one line per entry that
// is not removed, in the file form.
std::string format_account_file(account_table &table);

// When the load let a line take the place of a line of another name
// (table.name_takeovers), prints why the table must not be written: the
// lines of the file at `path` concerned (read again to name them) and what
// to do. Returns 0 when the table may be written, -1 after the diagnostic.
int refuse_name_takeovers(const std::string &path, const account_table &table = accounts);

// Replaces the file at `path` atomically with `table`'s entries in the
// order of order_by_uid (the table is not reordered), keeping
// the old file's mode (and owner where permitted) and following a symbolic
// link. Refuses a table with name takeovers (refuse_name_takeovers).
// Returns 0, or -1 after printing a diagnostic through print_error;
// the old file is then whole and no temporary file is left.
int save_database(const std::string &path, account_table &table = accounts);
