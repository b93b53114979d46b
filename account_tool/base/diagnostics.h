#pragma once

// How `user` reports a failure: one line on standard error that starts with
// the program's name.

// The last component of argv[0]; every diagnostic starts with it.
extern const char *program_name;

// Writes program_name, ": " and the formatted message to standard error. The
// format carries its own trailing newline. Never ends the program.
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// While it lives, every diagnostic names the place in the input it is about
// after the program's name ("user: line 3: ..."), so a command routine's own
// message tells which line of a batch failed. One at a time.
class diagnostic_context {
public:
    explicit diagnostic_context(const char *where);
    ~diagnostic_context();
    diagnostic_context(const diagnostic_context &) = delete;
    diagnostic_context &operator=(const diagnostic_context &) = delete;
};
