#pragma once

// How `user` reports a failure: one line on standard error that starts with
// the program's name.

// The last component of argv[0]; every diagnostic starts with it.
extern const char *program_name;

// Writes program_name, ": " and the formatted message to standard error. The
// format carries its own trailing newline. Never ends the program.
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
