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

// What list_account_file holds of the file between reading it and
// listing it.
enum class listing_hold {
    by_size,     // the listing where that costs at most half the file again, else notes
    held,        // the listing: the file is read once
    notes_only,  // how each line is listed: the file is read twice
};

// Lists the regular file open on `fd` (`opened` its status when opened)
// as list_users lists the table the load makes of it, when no line takes
// the place of another: `first` (the system's record at index 0) or the
// first line with its name or uid first, then every other line in file
// order. The file is read a piece at a time, and whether no line takes
// the place of another is known only at its end: the listing is held until
// then, or the file is read a second time to list it, as `hold` says. No
// entry is made.
file_listing list_account_file(int fd, const struct stat &opened, const account_entry &first, line_matching how,
                               listing_hold hold = listing_hold::by_size);
