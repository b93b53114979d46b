#pragma once

// What every program of this project does at start about signals and its
// standard handles. The one piece of the platform layer that both programs
// use, so that a signal ends `user` and `morvex` the same way.

#include <csignal>

// ---------------------------------------------------------------------------
// Ending signals (signal_policy.cpp)
// ---------------------------------------------------------------------------

// What a program must undo before a signal ends it: restore a terminal,
// remove a temporary file, end a child. Runs in a signal handler, so it may
// do only async-signal-safe work. It may end the process itself (_exit), for
// a signal that the program ends with its own message and status.
using ending_signal_cleanup = void (*)(int signal_number) noexcept;

// For every signal whose default action ends the process (the real-time
// signals included) installs a handler that calls `cleanup` once and then
// ends the process as that signal does by default (end_as_signal). While the
// handler runs, every signal it handles is blocked; when two threads take
// such a signal at once, the second waits for the first to end the process.
//
// Left alone: a signal in `excluded` (one that the caller handles itself),
// and every signal whose action is not the default when this is called. So
// a signal ignored at the start of the run stays ignored (SIGHUP under
// nohup), and a handler that a sanitizer's runtime installed before main
// (SIGSEGV, SIGBUS, SIGFPE under AddressSanitizer) keeps its report.
//
// Meant to be called once, early in main. Returns false when a handler could
// not be installed (sigaction failed); the handlers installed stay.
[[nodiscard]] bool install_ending_signal_policy(ending_signal_cleanup cleanup,
                                                const sigset_t *excluded = nullptr) noexcept;

// The signals on which install_ending_signal_policy installed its handler;
// empty before it ran. For a caller that keeps them blocked outside a wait
// (ppoll, pselect), so that none arrives between a check and the wait.
sigset_t ending_signal_set() noexcept;

// Async-signal-safe: ends the process as `signal_number` ends it by default:
// gives it its default action back, unblocks it and raises it. When the
// signal's default action does not end the process (or it cannot be
// delivered), exits with status 128 + `signal_number`, as a shell reports a
// process ended by that signal.
[[noreturn]] void end_as_signal(int signal_number) noexcept;

// ---------------------------------------------------------------------------
// Stop and continue (signal_policy.cpp)
// ---------------------------------------------------------------------------

// What a program must undo before it stops (give its terminal back), and
// redo once it is continued. Run in signal handlers: async-signal-safe work
// only.
using stop_signal_cleanup = void (*)(int signal_number) noexcept;
using continue_signal_redo = void (*)() noexcept;

// For each of SIGTSTP, SIGTTIN and SIGTTOU whose action is the default when
// this is called (one ignored at the start stays ignored), installs a handler
// that calls `before_stop` and then stops the process as that signal does by
// default, so that a job-control shell reports the stop as usual. Installs a
// SIGCONT handler that calls `after_continue` whenever the process is
// continued, after a stop by SIGSTOP too (and on a SIGCONT that continues
// nothing). While either handler runs, the stop signals and SIGCONT wait.
// False when a handler could not be installed.
[[nodiscard]] bool install_stop_signal_policy(stop_signal_cleanup before_stop,
                                              continue_signal_redo after_continue) noexcept;

// ---------------------------------------------------------------------------
// Standard handles (signal_policy.cpp)
// ---------------------------------------------------------------------------

// Puts /dev/null on each of the standard handles 0, 1 and 2 that is closed,
// so that no file or socket opened later takes one of their numbers and
// receives what the program writes as its output or its messages.
void open_missing_standard_handles() noexcept;
