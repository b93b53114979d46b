#pragma once

// The listing's fast path: a listing of a file in which no line takes the
// place of another is written straight from the file's lines, with no
// table made of them. Only the load uses it.

#include "account_line.h"
#include "account_table.h"

#include <cstddef>

// Whether the lines of [text, text + size) (`accounts` of them) leave
// line_place nothing to choose: no two share a name, or under name_or_uid
// a uid. Then every line is appended but the first with `first`'s name or
// uid, which takes the place of `first`, the system's record at index 0:
// `first_line` gets where it starts, or nullptr when there is none.
bool lines_stand_alone(const char *text, std::size_t size, std::size_t accounts, const account_entry &first,
                       line_matching how, const char *&first_line);

// Lists the lines of [text, text + size) as list_users lists the table the
// load makes of them, when lines_stand_alone found that no line takes the
// place of another: `first` or `first_line` first, then every other line
// in file order. No entry is made. The text is changed where it lies (a
// usual line's drive letters are turned back in place) and not used again.
void list_lines(char *text, std::size_t size, const account_entry &first, const char *first_line);
