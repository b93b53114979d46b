#include "relay.h"

#include "bridge_platform.h"
#include "code_page.h"
#include "configuration.h"
#include "escape_filter.h"
#include "shown_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <cstdio>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

std::atomic<unsigned char> child_ended{0};

code_page_conversion *session_code_page = nullptr;

bool open_session_code_page()
{
    if (charset.empty())
        return true;
    const std::string terminal = terminal_codeset();
    std::string error;
    static std::unique_ptr<code_page_conversion> opened;
    opened = open_code_page(charset, terminal, error);
    if (!opened) {
        std::fprintf(stderr, "Cannot convert between %s and the terminal: %s\n", shown_text(charset).c_str(),
                     shown_text(error).c_str());
        return false;
    }
    session_code_page = opened.get();
    return true;
}

static_assert(std::atomic<unsigned char>::is_always_lock_free,
              "the signal handler stores into child_ended");

namespace {

// The session program whose end ends the relay; 0 until relay_phase runs.
std::atomic<pid_t> watched_session{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read by the SIGCHLD handler");

} // namespace

void on_child_ended(int)
{
    // SIGCHLD says only that some child changed: a shell that `exec`ed the
    // bridge may have left it background jobs, and a signal can come from
    // anyone. Only the session program's own end is the end of the session.
    int saved_errno = errno;
    if (reap_ended_children_except(watched_session.load()))
        child_ended.store(1, std::memory_order_relaxed);
    errno = saved_errno;
}

namespace {

// How much one receive or one read of piped input may take. Large, so that a
// flood costs few system calls: the chunks are not observable (the escape
// filter keeps its state across receives), and 64 KiB is what a full pipe
// holds.
constexpr std::size_t relay_buffer_size = 65536;
// The input thread's stack: its buffer, and 16384 bytes for the rest.
constexpr std::size_t input_stack_size = 16384 + relay_buffer_size;

// The table when it changes a byte, nullptr when it is the identity, so that
// a relay without a configured translation does not look up every byte.
const translation_table *translation(const translation_table &table)
{
    return table == identity_table() ? nullptr : &table;
}

bool child_has_ended()
{
    return child_ended.load(std::memory_order_relaxed) != 0;
}

// The calling thread's signal mask with SIGCHLD let in: the mask for waits.
sigset_t mask_for_waiting()
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, SIGCHLD);
    return mask;
}

// One receive, waiting for the socket with SIGCHLD let in only during the
// wait, so that a session program that ends while we wait cannot leave us
// blocked: the signal is either pending before ppoll (which then returns
// EINTR at once) or interrupts it. Once child_ended is set nothing is waited
// for any more: what the session program had sent is still received, then
// the result is -1 (nothing left).
int receive(socket_pipe &pipe, char *buffer, int length, const sigset_t &wait_mask)
{
    for (;;) {
        bool ended = child_has_ended();
        const timespec no_wait{0, 0};
        pollfd ready{pipe.server_handle, POLLIN, 0};
        int result = ppoll(&ready, 1, ended ? &no_wait : nullptr, &wait_mask);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return -1;
        // Readable (or hung up, or in error): this receive does not wait.
        int count;
        do
            count = pipe.read(buffer, length);
        while (count < 0 && errno == EINTR);
        return count;
    }
}

// Waits until `fd` is ready for `events`. A non-blocking descriptor (its
// flag belongs to the open file, which other programs may share and set)
// fails with EAGAIN where a blocking one would wait: this is that wait. False
// when the descriptor cannot be waited for; an interruption is no failure,
// the caller simply tries again.
bool wait_until_ready(int fd, short events)
{
    pollfd ready{fd, events, 0};
    int result = poll(&ready, 1, -1);
    return result > 0 || (result < 0 && errno == EINTR);
}

bool would_block(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Puts all `count` bytes out through `write_once`, one write(2)-like call on
// `fd` that may take fewer; retried on EINTR, and after a wait for room when
// the descriptor is non-blocking and full. False when a call fails or takes
// nothing: the other end is gone.
template <typename write_function>
bool write_all(int fd, write_function write_once, const void *bytes, std::size_t count)
{
    const char *at = static_cast<const char *>(bytes);
    while (count > 0) {
        ssize_t written = write_once(at, count);
        if (written < 0 && (errno == EINTR || (would_block(errno) && wait_until_ready(fd, POLLOUT))))
            continue;
        if (written <= 0)
            return false;
        at += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

// Sends all `count` bytes; false when the session program's end is gone.
bool send_all(socket_pipe &pipe, const void *bytes, std::size_t count)
{
    return write_all(
        pipe.server_handle,
        [&pipe](const char *at, std::size_t left) {
            return pipe.write(at, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
        },
        bytes, count);
}

// Writes all `count` bytes to standard output. A failed write is given up
// silently: the relay goes on receiving, so the session is not stalled by its
// output. A full output is no failure: the write waits for room, as a
// blocking one does, and no byte is dropped.
void write_to_output(const void *bytes, std::size_t count)
{
    (void)write_all(
        STDOUT_FILENO, [](const char *at, std::size_t left) { return ::write(STDOUT_FILENO, at, left); }, bytes,
        count);
}

// The session's bytes as the terminal's characters, in slices so that the
// converted bytes fit a fixed buffer; each write ends at a whole character.
void write_converted(session_to_terminal &code_page, const unsigned char *bytes, std::size_t count)
{
    if (code_page.unchanged(bytes, count)) {
        write_to_output(bytes, count);
        return;
    }
    constexpr std::size_t slice = relay_buffer_size / session_to_terminal::longest;
    static unsigned char converted[relay_buffer_size + session_to_terminal::longest];
    for (std::size_t done = 0; done < count; done += slice) {
        std::size_t length = code_page.convert(bytes + done, std::min(slice, count - done), converted);
        write_to_output(converted, length);
    }
}

// The input thread's converted bytes: each terminal byte gives at most one
// session byte, and a character begun in the read before at most one more.
unsigned char input_converted[relay_buffer_size + 1];

// One read of piped input, waiting for it when standard input is
// non-blocking and has nothing yet: no input yet is not its end.
ssize_t read_input(void *buffer, std::size_t size)
{
    ssize_t count;
    do
        count = ::read(STDIN_FILENO, buffer, size);
    while (count < 0 && (errno == EINTR || (would_block(errno) && wait_until_ready(STDIN_FILENO, POLLIN))));
    return count;
}

void *input_thread(void *argument)
{
    input_relay(*static_cast<socket_pipe *>(argument));
    return nullptr;
}

void start_input_thread(socket_pipe &pipe)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    std::size_t stack_size = input_stack_size;
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum > 0)
        stack_size = std::max(stack_size, static_cast<std::size_t>(minimum));
    pthread_attr_setstacksize(&attributes, stack_size);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Without the thread the bridge still relays the session's output.
    pthread_t thread;
    pthread_create(&thread, &attributes, input_thread, &pipe);
    pthread_attr_destroy(&attributes);
}

} // namespace

void input_relay(socket_pipe &pipe)
{
    // SIGCHLD belongs to the main thread, which waits for it.
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child_signal, nullptr);

    if (child_has_ended())
        return;
    const translation_table *table = translation(input_table);
    terminal_to_session *code_page = session_code_page != nullptr ? &session_code_page->input : nullptr;
    unsigned char buffer[relay_buffer_size];
    for (;;) {
        ssize_t count;
        // Asked anew each time: standard input may be redirected meanwhile.
        if (isatty(STDIN_FILENO)) {
            int key = read_keystroke();
            // A terminal that cannot be read any more (hung up) ends the
            // input direction instead of sending a byte 255 forever.
            if (key < 0)
                return;
            buffer[0] = static_cast<unsigned char>(key);
            count = 1;
        } else {
            count = read_input(buffer, sizeof buffer);
            if (count > 0)
                line_feeds_to_returns(buffer, static_cast<std::size_t>(count));
        }
        if (count <= 0) {
            // A character begun and never ended is still one character.
            unsigned char last;
            if (code_page != nullptr && code_page->finish(&last) > 0) {
                if (table != nullptr)
                    translate_bytes(&last, 1, *table);
                (void)send_all(pipe, &last, 1);
            }
            return;
        }
        unsigned char *bytes = buffer;
        auto length = static_cast<std::size_t>(count);
        if (code_page != nullptr && !code_page->unchanged(bytes, length)) {
            bytes = input_converted;
            length = code_page->convert(buffer, length, bytes);
        }
        if (table != nullptr)
            translate_bytes(bytes, length, *table);
        if (!send_all(pipe, bytes, length))
            return;
        if (child_has_ended())
            return;
    }
}

void output_relay(socket_pipe &pipe)
{
    const sigset_t wait_mask = mask_for_waiting();
    const translation_table *table = translation(output_table);
    session_to_terminal *code_page = session_code_page != nullptr ? &session_code_page->output : nullptr;
    unsigned char buffer[relay_buffer_size];
    filter_state state = filter_text;
    for (;;) {
        int count = receive(pipe, reinterpret_cast<char *>(buffer), sizeof buffer, wait_mask);
        if (count <= 0)
            return;
        if (table != nullptr)
            state = filter_and_translate(buffer, static_cast<std::size_t>(count), state, *table);
        else
            state = run_escape_filter(buffer, static_cast<std::size_t>(count), state);
        if (code_page != nullptr)
            write_converted(*code_page, buffer, static_cast<std::size_t>(count));
        else
            write_to_output(buffer, static_cast<std::size_t>(count));
    }
}

std::string terminal_type_reply(std::string_view type)
{
    // IAC SB TERMINAL-TYPE IS, the name, IAC SE; no terminating NUL.
    std::string reply = "\xff\xfa\x18";
    reply += '\0';
    reply += type.empty() ? "ansi" : type;
    reply += "\xff\xf0";
    return reply;
}

std::size_t telnet_commands_length(std::string_view bytes)
{
    constexpr unsigned char iac = 255, sb = 250, se = 240, will = 251;
    auto at_byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t taken = 0;
    while (taken + 1 < bytes.size() && at_byte(taken) == iac) {
        unsigned char command = at_byte(taken + 1);
        // IAC IAC is the data byte 255: the commands end there.
        if (command == iac)
            break;
        std::size_t end = 0;
        if (command >= will) {
            end = taken + 3;
        } else if (command == sb) {
            for (std::size_t i = taken + 2; i + 1 < bytes.size(); ++i) {
                if (at_byte(i) != iac)
                    continue;
                if (at_byte(i + 1) == se) {
                    end = i + 2;
                    break;
                }
                ++i;
            }
        } else if (command >= se) {
            end = taken + 2;
        }
        if (end == 0 || end > bytes.size())
            break;
        taken = end;
    }
    return taken;
}

namespace {

// One step of the negotiation: takes the telnet commands at the head of
// what the session program sent, at most `limit` bytes, and nothing after
// them. The session program may send its output right behind its part of
// the exchange (one that stopped waiting for a late reply does), and a
// receive that took bytes by count would lose the head of that output.
void take_telnet_commands(socket_pipe &pipe, int limit, const sigset_t &wait_mask)
{
    char head[12];
    limit = std::min(limit, static_cast<int>(sizeof head));
    // A receive of no bytes takes nothing: it only waits, as every receive
    // does, until something came or the session program ended.
    if (receive(pipe, head, 0, wait_mask) < 0)
        return;
    int peeked;
    do
        peeked = pipe.peek(head, limit);
    while (peeked < 0 && errno == EINTR);
    if (peeked <= 0)
        return;
    auto taken = static_cast<int>(telnet_commands_length(std::string_view(head, static_cast<std::size_t>(peeked))));
    // Nothing else reads the socket yet: the bytes peeked are still there.
    if (taken > 0)
        while (pipe.read(head, taken) < 0 && errno == EINTR) {
        }
}

} // namespace

void relay_phase(socket_pipe &pipe, pid_t session)
{
    // Stops of a child are no end of it.
    watched_session.store(session);
    struct sigaction child_action {};
    child_action.sa_handler = on_child_ended;
    sigemptyset(&child_action.sa_mask);
    child_action.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &child_action, nullptr);

    // A failed write to standard output is only a failed write.
    struct sigaction ignore_action {};
    ignore_action.sa_handler = SIG_IGN;
    sigemptyset(&ignore_action.sa_mask);
    struct sigaction saved_pipe_action {};
    sigaction(SIGPIPE, &ignore_action, &saved_pipe_action);

    // SIGCHLD is let in only while waiting for the socket (see receive). The
    // input thread inherits the blocked signal.
    sigset_t child_signal;
    sigset_t saved_mask;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child_signal, &saved_mask);
    const sigset_t wait_mask = mask_for_waiting();
    // A child that ended before the handler was there sent its SIGCHLD to
    // nobody: a session program that has ended already is seen now rather
    // than only at the end of its stream, and a stray child is reaped.
    on_child_ended(SIGCHLD);

    // The whole telnet negotiation: the session program asks for the
    // terminal type, we answer (ansi unless configured), it acknowledges.
    // Only the commands are taken, nothing is answered but the question, and
    // every result is ignored.
    take_telnet_commands(pipe, 12, wait_mask);
    const std::string reply = terminal_type_reply(terminal_type);
    send_all(pipe, reply.data(), reply.size());
    take_telnet_commands(pipe, 10, wait_mask);

    start_input_thread(pipe);
    output_relay(pipe);

    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGPIPE, &saved_pipe_action, nullptr);
}
