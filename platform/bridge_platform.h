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
// terminal cannot be read (end of input or an error). Waits for a key also
// when the terminal was left non-blocking.
int read_keystroke();

// Puts the terminal on standard input into raw mode now, as the first
// read_keystroke would; read_keystroke then finds it raw. For the bridge,
// before its relay starts, so that the relay's end (which restores) cannot
// come before the input thread's first keystroke read makes the terminal raw.
// False when standard input is no terminal or the terminal was already
// restored for good.
bool enter_raw_mode();

// Async-signal-safe: if read_keystroke changed the terminal, puts back the
// settings it saved; otherwise does nothing. Safe to call more than once, and
// from any thread: from then on read_keystroke leaves the terminal as it is,
// so a keystroke read racing with the end of the program cannot make it raw
// again.
void restore_terminal() noexcept;

// Async-signal-safe, for a stop of the process (SIGTSTP, SIGTTIN, SIGTTOU):
// if the terminal is raw, puts back the settings that read_keystroke saved,
// as restore_terminal does, but only until resume_raw_mode. True when it
// changed the terminal.
bool suspend_raw_mode() noexcept;

// Async-signal-safe, for SIGCONT: when the terminal was made raw and not
// restored for good (suspended for a stop, or raw still: a shell may have put
// its own settings back while the process was stopped), and the process is
// in the terminal's foreground (or the terminal does not control it, so has
// no foreground for it to be out of), applies raw mode again. In the background it
// leaves the terminal alone: the next read there stops the process again
// (SIGTTIN), and its SIGCONT comes back here. True when it applied raw mode.
bool resume_raw_mode() noexcept;

// ---------------------------------------------------------------------------
// Programs and process trees (bridge_process.cpp)
// ---------------------------------------------------------------------------

#include <sys/types.h>

// open_missing_standard_handles comes from the platform unit that both
// programs share (the bridge points those numbers at the console before the
// session starts).
#include "signal_policy.h"

// Opens the console device: the controlling terminal /dev/tty, or /dev/null
// when there is none, so that a started program never shares the caller's
// own standard handles. `flags` is O_RDONLY or O_WRONLY; the handle is
// close-on-exec. Returns the handle, or -1 when neither can be opened.
int open_console_device(int flags) noexcept;

// Starts the program argv[0], found along PATH, with the process's
// environment, as the leader of a new session in the background, without
// waiting for it. Of the close-on-exec handles only `inherited_handle`
// (when >= 0) reaches the program, under the same number; the caller's flag
// on it is not changed. The program starts with the signal mask that this
// process had at start-up and every signal at its default action. Returns the
// process id, or the negated error number when the program cannot be found
// or started.
[[nodiscard]] pid_t start_new_session(char *const argv[], int inherited_handle = -1) noexcept;

// Starts the program at the path argv[0] (no search along PATH) as a child in
// the caller's own session and process group, so that it can still read the
// terminal, without waiting; the environment and mask as for
// start_new_session. Every signal starts at its default action but those
// that were ignored when this process started (SIGHUP under nohup), which
// stay ignored, whatever the caller's actions now; SIGCHLD, which would make
// the program's own waits for its children fail, starts at its default
// always. Returns the process id, or the negated error number.
[[nodiscard]] pid_t start_child(char *const argv[]) noexcept;

// Waits until the child `pid` has ended, retrying when a signal interrupts
// the wait. Returns its wait status, or -1 when there is no such child (a
// `pid` of 0 or below included: that is a failed start, never "any child").
int wait_for_child(pid_t pid) noexcept;

// Waits as wait_for_child, and meanwhile reaps every other child of the
// caller that ends: for a child subreaper, whose adopted orphans would
// otherwise stay zombies and use up its process limit. Only the end of `pid`
// ends the wait. Returns the wait status of `pid`, or -1 when there is no
// such child.
int wait_for_child_reaping_others(pid_t pid) noexcept;

// Async-signal-safe, never waits: reaps every child of the caller that has
// ended, but `kept`, which stays a zombie (so that its id cannot be reused
// while the caller may still signal it). True when `kept` has ended. Once it
// has, other ended children may be left unreaped. For a `kept` of 0 or below
// every ended child is reaped and the result is false.
bool reap_ended_children_except(pid_t kept) noexcept;

// The status by which a shell reports a child that ended with the wait status
// `wait_status`: its exit status, or 128 + N when signal N ended it.
int shell_status(int wait_status) noexcept;

// The signal that ended a child with the wait status `wait_status`, or 0 when
// it exited.
int signal_that_ended(int wait_status) noexcept;

// Async-signal-safe: sends `signal_number` (SIGTERM unless given) to `pid`
// and to every process that descends from it, found through the parent links
// in /proc; what ignores or handles that signal lives on. The tree is
// gathered before the first signal, so that a child whose parent ends first
// is not lost. Does nothing for an id of 0 or below, which kill(2) would read
// as a whole process group or every process. Returns the number of processes
// signalled.
int end_process_tree(pid_t pid, int signal_number = SIGTERM) noexcept;

// Async-signal-safe: as end_process_tree, and also sends `signal_number` to
// every other process that descends from the caller. For a caller that is a
// child subreaper these are the orphans that the tree left behind:
// re-parented to the caller, they are no descendants of `pid` any more. The
// caller itself is never signalled, and nothing is for an id of 0 or below.
int end_process_tree_with_orphans(pid_t pid, int signal_number = SIGTERM) noexcept;

// Makes the caller a child subreaper (PR_SET_CHILD_SUBREAPER): a process
// that descends from it and whose parent ends is re-parented to the caller,
// not to init, so it stays a descendant that end_process_tree_with_orphans
// finds. Inherited by no child. False when the system refuses.
bool become_child_subreaper() noexcept;

// Ends the process by `signal_number` as end_as_signal does, but never with a
// core dump (no core file, nothing for a crash collector either): for a
// process that passes on how its child ended (SIGQUIT, whose default action
// dumps core) and has not itself crashed.
[[noreturn]] void end_as_signal_without_core(int signal_number) noexcept;
