#pragma once

// The whole of `user`: parses the command line, runs the command and returns
// the exit status (0, 1, 2, 3 or -1). main only returns what this returns.
int user_main(int argc, char **argv);

// The last component of argv[0]; every diagnostic starts with it.
extern const char *program_name;

// Writes program_name, ": " and the formatted message to standard error. The
// format carries its own trailing newline. Never ends the program.
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// What SIGINT and SIGQUIT (our Ctrl+Break) do, called from the run's signal
// cleanup: puts the terminal back, removes the temporary file of a save in
// progress, writes "^C" and "terminated by SIGINT" (or "SIGBREAK") to
// standard error and ends the run with status 2. Async-signal-safe; never
// returns.
[[noreturn]] void on_interrupt(int signal_number) noexcept;
