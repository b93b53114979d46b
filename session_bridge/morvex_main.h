#pragma once

#include <atomic>
#include <sys/types.h>

// The whole of `morvex`: bridge mode or "/c" command mode; returns the exit
// status. main only returns what this returns.
int morvex_main(int argc, char **argv);

// Command mode: runs the command processor named by COMSPEC with the
// bridge's arguments from "/c" on, as a child in the bridge's own session and
// process group (so that it can still read the terminal), and waits for it.
// The bridge becomes a child subreaper first, so that what the command
// processor's tree leaves behind stays the bridge's descendant; it reaps each
// such orphan as it ends, while it waits for the command processor.
// Returns the command processor's status (128 + N when signal N ended it);
// one that SIGINT or SIGQUIT ended ends the bridge by that signal instead
// (without a core), unless the bridge started with that signal ignored. The
// command processor's wait sees its status whatever SIGCHLD action the bridge
// inherited.
// When it cannot be started: the start-failure message, and 127 when there is
// no such file, 126 when it cannot be run. -1 with a message when COMSPEC is
// not set or empty.
int run_command_processor(int argc, char **argv);

// The SIGTERM and SIGHUP handler of command mode: sends that signal to the
// command processor and every process that descends from it, the orphans
// that the bridge (a child subreaper in command mode) adopted from it
// included, then ends the bridge by it. A hang-up thus stays a hang-up: what
// ignores SIGHUP (under nohup) lives on. While the command processor runs,
// SIGINT and SIGQUIT are ignored by the bridge: they end nothing but what the
// command processor lets them end, and the bridge then ends as it ended.
void on_terminate(int signal_number);

// The command processor's process id, or the negated error number of its
// failed start; 0 until the start has returned. Read by on_terminate.
extern std::atomic<pid_t> command_processor_id;
