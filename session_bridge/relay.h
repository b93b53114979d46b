#pragma once

#include "socket_pipe.h"

#include <atomic>
#include <string>
#include <string_view>
#include <sys/types.h>

// The relay phase: the terminal-type handshake with the session program, then
// the session carried both ways between the socket pipe and the bridge's
// standard input and output until the session program ends.

struct code_page_conversion;

// The conversion between the session's code page and the terminal's
// characters; nullptr unless a charset is configured, and then the relay
// converts nothing and calls no iconv.
extern code_page_conversion *session_code_page;

// Builds session_code_page for the configured charset (nothing without
// one), with the terminal's set from the locale. False after writing why
// it cannot be done to standard error: the bridge must not go on.
[[nodiscard]] bool open_session_code_page();

// Set to 1 by on_child_ended; nothing clears it. Both relay directions stop
// on it.
extern std::atomic<unsigned char> child_ended;

// The SIGCHLD handler: stores 1 in child_ended once the session program that
// relay_phase watches has ended, and reaps every other child of the bridge
// that has ended (one that a shell left it when it `exec`ed the bridge): those
// end nothing. The session program itself is left a zombie, so that its id
// stays ours while the bridge lives. A SIGCHLD for which no child ended (sent
// from outside) changes nothing.
void on_child_ended(int signal_number);

// The reply to the session program's terminal-type question: IAC SB
// TERMINAL-TYPE IS `type` IAC SE, where `type` is a valid_terminal_type, or
// empty for the fixed 10-byte reply that names "ansi".
[[nodiscard]] std::string terminal_type_reply(std::string_view type);

// How many bytes at the head of `bytes` are whole telnet commands: IAC and
// a command byte (240 to 249), IAC WILL/WONT/DO/DONT and an option, or IAC
// SB ... IAC SE (IAC IAC inside it). Stops before anything else: data (IAC
// IAC among it), or a command that `bytes` holds only in part.
[[nodiscard]] std::size_t telnet_commands_length(std::string_view bytes);

// Runs the whole relay phase on an open pipe whose client_handle the session
// program `session` (a child of the bridge) uses; returns when the session is
// over. It
// - installs on_child_ended for SIGCHLD, watching `session` (stops of a
//   child do not count), and looks once at once for a session program or
//   other children that ended before;
//   and ignores SIGPIPE while relaying, so that a failed write to standard
//   output is only a failed write;
// - receives the session program's opening (at most 12 bytes), sends the
//   terminal-type reply (terminal_type, or the 10 bytes naming "ansi"),
//   receives its answer (at most 10); each receive takes only whole telnet
//   commands (telnet_commands_length), so that the session's output, however
//   soon it follows, is left for output_relay;
// - starts input_relay on a thread of its own (a stack of 16384 bytes beside
//   its relay buffer, or the system's minimum when larger), never joined;
// - runs output_relay on the calling thread.
// Must be called on the main thread while no other thread runs that leaves
// SIGCHLD unblocked, so that SIGCHLD reaches this thread. On return the
// calling thread's signal mask and the SIGPIPE action are what they were;
// the SIGCHLD handler stays.
void relay_phase(socket_pipe &pipe, pid_t session);

// Standard input (fd 0) or the keyboard to the session program, through the
// line-feed rule (piped input only), the code page and input_table. Returns at the end of
// input, on a read error or a failed send, or when child_ended is set; a
// non-blocking standard input that has nothing yet is waited for.
// Blocks SIGCHLD in its own thread.
void input_relay(socket_pipe &pipe);

// The session program to standard output (fd 1), through the escape filter,
// output_table and the code page, one write per receive, all of it written (waiting for
// room when standard output is non-blocking and full). Returns at the
// end of the stream or a receive error, or, once child_ended is set, after
// every byte that the session program had already sent has been written.
// Expects SIGCHLD blocked in the calling thread (relay_phase does that); it
// lets the signal in only while it waits for the socket.
void output_relay(socket_pipe &pipe);
