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
    unreadable,      // nothing written: a read failed (errno says why)
    changed,         // nothing written: the file was written while it was read
};

// Lists the regular file open on `fd` (`opened` its status when opened)
// as list_users lists the table the load makes of it, when no line takes
// the place of another: `first` (the system's record at index 0) or the
// first line with its name or uid first, then every other line in file
// order. The file is read once, a piece at a time, and each line's listing
// is put in one buffer, which is written once no line has been found to
// take the place of another: no entry is made, and comment and blank lines
// take no room.
file_listing list_account_file(int fd, const struct stat &opened, const account_entry &first, line_matching how);
