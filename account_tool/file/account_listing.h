#pragma once

// The listing's fast path: a listing of a file in which no line takes the
// place of another is written straight from the file's lines, with no
// table made of them. Only the load uses it.

#include "account_line.h"
#include "account_table.h"

#include <cstddef>

#include <sys/stat.h>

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
