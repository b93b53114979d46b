#pragma once

// The listing's fast path: a listing of a file in which no line takes the
// place of another is written straight from the file's lines, with no
// table made of them; and the test that the load uses to skip line_place
// for such a file.

#include "account_line.h"
#include "account_table.h"

#include <cstddef>

#include <sys/stat.h>

// Whether the lines of [text, text + size) (`accounts` of them) leave
// line_place nothing to choose: no two share a name, or under name_or_uid
// a uid. Then every line is appended but the first with `first`'s name or
// uid, which takes the place of `first`, the system's record at index 0:
// `first_line` gets where it starts, or nullptr when there is none.
bool lines_stand_alone(const char *text, std::size_t size, std::size_t accounts, const account_entry &first,
                       line_matching how, const char *&first_line);

// How list_account_file went.
enum class file_listing {
    listed,          // every line listed
    lines_interact,  // nothing written: a line takes the place of another
    unreadable,      // a read failed (errno says why); what was read may be listed
    changed,         // the file was written while it was read; what was read may be listed
};

// Lists the regular file open on `fd` (`opened` its status when opened)
// as list_users lists the table the load makes of it, when no line takes
// the place of another: `first` (the system's record at index 0) or the
// first line with its name or uid first, then every other line in file
// order. The file is read twice, a piece at a time: first to learn that
// no line takes the place of another and how each is listed, then to
// list it; it is never held whole, and no entry is made.
file_listing list_account_file(int fd, const struct stat &opened, const account_entry &first, line_matching how);
