#pragma once

// The system operations that `morvex` asks for by intention. Only this layer
// touches termios, posix_spawn and process trees; the bridge never includes
// <termios.h> or <spawn.h> itself. Sockets are used directly by the bridge.

// ---------------------------------------------------------------------------
// The terminal (bridge_terminal.cpp)
// ---------------------------------------------------------------------------

// Reads one keystroke from the terminal on standard input, without echo. The
// first call saves the terminal's settings and puts it into raw mode (no
// echo, no line editing, no signal keys: Ctrl+C arrives as byte 3); it stays
// raw until restore_terminal. Returns the byte (0 to 255), or -1 when the
// terminal cannot be read (end of input or an error).
int read_keystroke();

// Async-signal-safe: if read_keystroke changed the terminal, puts back the
// settings it saved; otherwise does nothing. Safe to call more than once.
void restore_terminal() noexcept;

// ---------------------------------------------------------------------------
// Programs and process trees (bridge_process.cpp)
// ---------------------------------------------------------------------------
