#pragma once

// The system operations that `user` asks for by intention. Only this layer
// touches termios, locks and file replacement; the program never includes
// <termios.h> or calls rename(2) itself.

#include <string>

// ---------------------------------------------------------------------------
// Password entry (password_entry.cpp)
// ---------------------------------------------------------------------------

enum class password_status {
    ok,            // a line was read; `password` holds it without its end
    end_of_input,  // the input ended before a line end (Ctrl+D, closed stdin)
    error,         // the terminal or standard input could not be read
};

// Shows `prompt` and reads one line without echo: on /dev/tty when it can be
// opened, else from standard input with the prompt on standard error. The
// terminal is put back exactly as it was on every way out.
[[nodiscard]] password_status read_password_without_echo(const std::string &prompt,
                                                         std::string &password);

// Async-signal-safe: if a password entry has echo turned off right now,
// turns it back on from the saved settings. For the program's own interrupt
// handler, which then ends the run.
void restore_terminal_from_signal() noexcept;

// ---------------------------------------------------------------------------
// The account file's neighbourhood (account_files.cpp)
// ---------------------------------------------------------------------------
