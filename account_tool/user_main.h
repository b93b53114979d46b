#pragma once

// The whole of `user`: parses the command line, runs the command and returns
// the exit status (0, 1, 2, 3 or -1). main only returns what this returns.
int user_main(int argc, char **argv);

// What SIGINT and SIGQUIT (our Ctrl+Break) do, called from the run's signal
// cleanup: puts the terminal back, removes the temporary file of a save in
// progress, writes "^C" and "terminated by SIGINT" (or "SIGBREAK") to
// standard error and ends the run with status 2. Async-signal-safe; never
// returns.
[[noreturn]] void on_interrupt(int signal_number) noexcept;
