#include "child_process.h"
#include "processes.h"
#include "configuration.h"
#include "relay.h"
#include "socket_pipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// Each test runs the relay in a process of its own (child_ended, the signal
// handlers and the never-joined input thread would otherwise leak from one
// test into the next). In that process a thread plays the session program on
// client_handle; the test, in the parent, feeds the relay's standard input,
// reads its standard output, and reads what the session program reports.

namespace {

using namespace std::string_literals;

// What the stand-in telnetdc sends: IAC DO TERMINAL-TYPE, IAC SB
// TERMINAL-TYPE SEND IAC SE; and after the reply an acknowledgement of 10
// bytes (IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD, IAC NOP, IAC NOP).
const std::string opening = "\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0"s;
const std::string acknowledgement = "\xff\xfb\x01\xff\xfb\x03\xff\xf1\xff\xf1"s;
const std::string ansi_reply = "\xff\xfa\x18\x00"s "ansi\xff\xf0"s;

// The session program's side, inside the relay's process.
struct session_peer {
    int socket;
    int report;

    void send_bytes(const std::string &bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                _exit(40);
            done += static_cast<std::size_t>(n);
        }
    }

    // Exactly `size` bytes from the bridge; the process fails after a
    // 10-second deadline (stretched by failure_bound).
    std::string receive(std::size_t size) const
    {
        std::string bytes;
        while (bytes.size() < size) {
            pollfd ready{socket, POLLIN, 0};
            if (poll(&ready, 1, failure_bound(10000)) <= 0)
                _exit(41);
            char buffer[4096];
            ssize_t n = ::recv(socket, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
            if (n <= 0)
                _exit(42);
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    void tell(const std::string &text) const
    {
        if (::write(report, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            _exit(43);
    }

    // The telnetdc side of the negotiation; tells the reply it received.
    void handshake() const
    {
        send_bytes(opening);
        tell(receive(ansi_reply.size()));
        send_bytes(acknowledgement);
    }

    // End of stream for the bridge's receive.
    void end_stream() const { shutdown(socket, SHUT_WR); }

    // Lets the stand-in session program end: a child of the relay's process,
    // forked before the relay starts, which ends once a byte comes here.
    int release;

    // SIGCHLD, as when the session program ends. With `on_this_thread` the
    // signal is taken here, not on the relay's thread: child_ended is then
    // set while the relay may be busy elsewhere.
    void end_child(bool on_this_thread = false) const
    {
        if (on_this_thread) {
            sigset_t child_signal;
            sigemptyset(&child_signal);
            sigaddset(&child_signal, SIGCHLD);
            pthread_sigmask(SIG_UNBLOCK, &child_signal, nullptr);
        }
        if (::write(release, "x", 1) != 1)
            _exit(44);
        if (on_this_thread)
            wait_until([] { return child_ended.load() != 0; });
    }

    // Another child of the bridge ends (a background job that the shell
    // which `exec`ed the bridge left it), then SIGCHLD comes from outside
    // with no child ended; each is taken on the relay's thread. Returns once
    // the stray child was reaped: neither may end the relay.
    void end_stray_child() const
    {
        pid_t stray = fork();
        if (stray < 0)
            _exit(45);
        if (stray == 0)
            _exit(0);
        kill(getpid(), SIGCHLD);
        if (!wait_until([stray] { return kill(stray, 0) != 0; }))
            _exit(46);
    }
};

struct relay_setup {
    std::string from, to;                         // translation texts (both, or none)
    std::function<void(const session_peer &)> session; // on a thread of the relay's process
    std::function<void(socket_pipe &)> body;           // relay_phase watching the session child when empty
    bool terminal = false;                        // standard input is a pseudo-terminal
    bool non_blocking = false;                    // standard input and output are O_NONBLOCK
};

// The relay's process, seen from the test: its standard input (a pipe, or
// a pseudo-terminal), its standard output, and the session program's
// reports, which come on its standard error.
class relay_process {
public:
    explicit relay_process(const relay_setup &setup)
    {
        child_options options{.io = setup.terminal ? child_io::terminal_input : child_io::pipes};
        (void)process.start_routine([&] { return run_child(setup); }, options);
    }

    void type(const std::string &bytes) { ASSERT_TRUE(process.write(bytes)); }

    void close_input() { process.close_input(); }

    bool wait_output(const std::string &text) { return process.wait_for(text); }
    // Reads only the reports, leaving the output unread.
    bool wait_report(const std::string &text) { return process.wait_for_error(text); }

    // Reads everything until the process ends; its exit status, 128 and the
    // signal's number after a signal, or -1 after the deadline (the process
    // is then killed).
    int finish(int timeout_ms = 10000)
    {
        auto result = process.wait_exit(timeout_ms);
        output = slow_output + result.out;
        report = result.err;
        if (result.timed_out)
            return -1;
        return result.signal != 0 ? 128 + result.signal : result.exit_code;
    }

    int master() const { return process.terminal(); }

    // From now on the output is taken as a slow reader takes it, a pause
    // after every read, so that the relay finds its output full; finish()
    // still gathers all of it.
    void read_output_slowly()
    {
        process.stream_output([this](const char *bytes, std::size_t count) {
            slow_output.append(bytes, count);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    }

    std::string output;
    std::string report;

private:
    std::string slow_output;

    static int run_child(const relay_setup &setup)
    {
        std::string messages;
        if (!setup.from.empty() || !setup.to.empty())
            fill_translation_tables(setup.from, setup.to, input_table, output_table, messages);

        socket_pipe pipe;
        if (!pipe.open())
            return 31;

        // Forked while this process has one thread. It ends once released,
        // or at the latest with this process (the end of the release pipe).
        int release[2];
        if (pipe2(release, O_CLOEXEC) != 0)
            return 33;
        pid_t session_child = fork();
        if (session_child < 0)
            return 34;
        if (session_child == 0) {
            // Holding nothing that the test waits to see closed.
            for (int fd : {release[1], STDOUT_FILENO, STDERR_FILENO})
                close(fd);
            char byte;
            (void)::read(release[0], &byte, 1);
            _exit(0);
        }
        close(release[0]);

        // The session thread must not take SIGCHLD from the relay: in the
        // real bridge the session program is another process.
        sigset_t child_signal;
        sigset_t saved;
        sigemptyset(&child_signal);
        sigaddset(&child_signal, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &child_signal, &saved);
        session_peer peer{pipe.client_handle, STDERR_FILENO, release[1]};
        std::thread session([&] {
            if (setup.session)
                setup.session(peer);
        });
        session.detach();
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);

        if (setup.non_blocking)
            for (int fd : {STDIN_FILENO, STDOUT_FILENO})
                if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
                    return 32;

        if (setup.body)
            setup.body(pipe);
        else
            relay_phase(pipe, session_child);
        return 0;
    }

    child_process process;
};

} // namespace

// The negotiation: the bridge answers the opening with exactly the 10 bytes
// of "ansi", takes the acknowledgement, and relays what follows unchanged.
TEST(relay, handshake_bytes_exact)
{
    relay_process relay({.session = [](const session_peer &peer) {
        peer.handshake();
        peer.send_bytes("hello\r\n");
        peer.end_stream();
    }});
    EXPECT_EQ(relay.finish(), 0);
    EXPECT_EQ(relay.report, ansi_reply);
    EXPECT_EQ(relay.output, "hello\r\n");
}

// The terminal-type reply names the configured type; without one it is byte
// for byte the fixed reply naming "ansi".
TEST(relay, terminal_type_reply_names_the_configured_type)
{
    EXPECT_EQ(terminal_type_reply(""), ansi_reply);
    EXPECT_EQ(terminal_type_reply("").size(), 10u);
    EXPECT_EQ(terminal_type_reply("ansi"), ansi_reply);
    EXPECT_EQ(terminal_type_reply("xterm-256color"), "\xff\xfa\x18\x00"s "xterm-256color\xff\xf0"s);
}

// The bridge replies whatever the opening was, and each receive of the
// negotiation takes only whole telnet commands (at most 12 bytes, then at
// most 10): whatever follows them reaches standard output. A session program
// that sends its output right behind its part of the exchange (one that
// stopped waiting for a late reply) loses none of it.
TEST(relay, negotiation_takes_only_the_telnet_commands)
{
    struct row {
        const char *why;
        std::string before_reply; // sent before the reply is read
        std::string after_reply;  // sent after it
        std::string output;
    } rows[] = {
        {"the exchange and a prompt at once, as after a late reply", opening + acknowledgement + "PROMPT> ", "",
         "PROMPT> "},
        {"an acknowledgement longer than 10 bytes", opening, "\xff\xf1\xff\xf1\xff\xf1\xff\xf1\xff\xf1\xff\xf1x"s,
         "\xff\xf1x"s},
        {"no telnet at all", "?", "0123456789abc", "?0123456789abc"},
        {"IAC IAC is a data byte", opening, "\xff\xffx"s, "\xff\xffx"s},
        {"a subnegotiation that the 12 bytes cut", opening + "\xff\xfa\x18\x00vt100\xff\xf0"s, "",
         "\xff\xfa\x18\x00vt100\xff\xf0"s},
        {"commands of every length", opening, "\xff\xfa\x01\xff\xff\xff\xf0\xff\xfe\x01y"s, "y"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        relay_process relay({.session = [&r](const session_peer &peer) {
            peer.send_bytes(r.before_reply);
            peer.tell(peer.receive(ansi_reply.size()));
            peer.send_bytes(r.after_reply);
            peer.end_stream();
        }});
        EXPECT_EQ(relay.finish(), 0);
        EXPECT_EQ(relay.report, ansi_reply);
        EXPECT_EQ(relay.output, r.output);
    }
    EXPECT_EQ(telnet_commands_length(opening), opening.size());
    EXPECT_EQ(telnet_commands_length(opening.substr(0, 8)), 3u); // the subnegotiation not yet whole
    EXPECT_EQ(telnet_commands_length("\xff"s), 0u);
    EXPECT_EQ(telnet_commands_length("\xff\x10"s), 0u); // no command byte
}

// Piped input: LF becomes CR, so CR LF arrives as CR CR. The end of the
// piped input ends only the input direction: output goes on flowing.
TEST(relay, piped_input_and_its_end)
{
    relay_process relay({.session = [](const session_peer &peer) {
        peer.handshake();
        peer.tell(peer.receive(8));
        peer.send_bytes("after the input ended");
        peer.end_stream();
    }});
    relay.type("ab\ncd\r\n\n");
    relay.close_input();
    EXPECT_EQ(relay.finish(), 0);
    EXPECT_EQ(relay.report, ansi_reply + "ab\rcd\r\r\r");
    EXPECT_EQ(relay.output, "after the input ended");
}

// Both tables; the line-feed rule comes before input_table (a piped LF is
// looked up as CR); the escape filter comes before output_table; byte 255
// passes both ways as one byte.
TEST(relay, translation_both_ways)
{
    relay_process relay({
        .from = "ab!l",
        .to = "xy\rL",
        .session = [](const session_peer &peer) {
            peer.handshake();
            peer.tell(peer.receive(5));
            peer.send_bytes("abcl! \x1b[?7h \xff\xfb\x01");
            peer.end_stream();
        },
    });
    relay.type("xyz\n\xff");
    relay.close_input();
    EXPECT_EQ(relay.finish(), 0);
    EXPECT_EQ(relay.report, ansi_reply + "abz!\xff");
    EXPECT_EQ(relay.output, "xycL\r \x1b[?7L \xff\xfb\x01");
}

// A sequence split between two receives is still rewritten: the session
// sends the second half only after the first has reached standard output.
TEST(relay, escape_sequence_split_between_receives)
{
    relay_process relay({.session = [](const session_peer &peer) {
        peer.handshake();
        peer.send_bytes("<\x1b[?");
        peer.receive(1); // the test's go-ahead, once it saw the first half
        peer.send_bytes("7h>");
        peer.end_stream();
    }});
    ASSERT_TRUE(relay.wait_output("<\x1b[?"));
    relay.type("g");
    EXPECT_EQ(relay.finish(), 0);
    EXPECT_EQ(relay.output, "<\x1b[?7l>");
}

// The session program ends while much of its output still waits in the
// socket and the bridge is busy writing: child_ended ends the relay, yet
// every byte already sent reaches standard output. The bridge keeps
// client_handle open, so no end of stream would ever come. child_ended is
// set both ways: by a real child's end, and by the handler running on
// another thread while the relay is blocked in its write.
TEST(relay, child_end_delivers_pending_output)
{
    static const std::string lots = [] {
        std::string bytes;
        for (int i = 0; bytes.size() < 100000; ++i)
            bytes += "line " + std::to_string(i) + "\r\n";
        return bytes;
    }();
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "signal on another thread" : "signal on the relay's thread");
        relay_process relay({.session = [elsewhere](const session_peer &peer) {
            peer.handshake();
            peer.send_bytes(lots);
            peer.end_child(elsewhere);
            peer.tell("ended");
        }});
        // Read nothing until the session has ended: the bridge's writes fill
        // the output pipe and the rest stays in the socket.
        ASSERT_TRUE(relay.wait_report("ended"));
        EXPECT_EQ(relay.finish(), 0);
        EXPECT_EQ(relay.output.size(), lots.size());
        EXPECT_TRUE(relay.output == lots);
    }
}

// SIGCHLD while the bridge waits with nothing to read ends the relay at once:
// during the negotiation, and while relaying.
TEST(relay, child_end_while_waiting_ends_the_relay)
{
    {
        relay_process relay({.session = [](const session_peer &peer) { peer.end_child(); }});
        EXPECT_EQ(relay.finish(), 0);
        EXPECT_EQ(relay.output, "");
    }
    {
        relay_process relay({.session = [](const session_peer &peer) {
            peer.handshake();
            peer.send_bytes("bye");
            peer.receive(1); // the test saw "bye"
            peer.end_child();
        }});
        ASSERT_TRUE(relay.wait_output("bye"));
        relay.type("k");
        EXPECT_EQ(relay.finish(), 0);
        EXPECT_EQ(relay.output, "bye");
    }
}

// Only the session program's end ends the relay: another child of the
// bridge that ends, during the negotiation or while relaying, is reaped, and
// a SIGCHLD from outside is ignored; what the session sends afterwards still
// arrives, and what is typed still reaches it.
TEST(relay, other_children_end_nothing)
{
    relay_process relay({.session = [](const session_peer &peer) {
        peer.end_stray_child();
        peer.handshake();
        peer.send_bytes("before ");
        peer.end_stray_child();
        peer.tell("strays ended");
        peer.send_bytes("after, got " + peer.receive(1));
        peer.end_child();
    }});
    ASSERT_TRUE(relay.wait_report("strays ended"));
    relay.type("k");
    EXPECT_EQ(relay.finish(), 0);
    EXPECT_EQ(relay.output, "before after, got k");
}

// With child_ended already set, the input relay returns without reading or
// sending anything.
TEST(relay, input_relay_stops_at_once_after_child_end)
{
    relay_process relay({.body = [](socket_pipe &pipe) {
        child_ended = 1;
        input_relay(pipe);
        char byte;
        bool nothing_sent =
            ::recv(pipe.client_handle, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
        bool input_unread = ::read(STDIN_FILENO, &byte, 1) == 1 && byte == 'q';
        _exit(nothing_sent && input_unread ? 0 : 1);
    }});
    relay.type("q");
    EXPECT_EQ(relay.finish(), 0);
}

// At a terminal: each key is sent as it is typed, through input_table, with
// no line-feed rule; Ctrl+C and byte 255 are bytes like any other. The
// terminal is raw while relaying. A terminal left non-blocking is waited for
// as a blocking one: no key yet is not its end.
TEST(relay, keystrokes_from_a_terminal)
{
    for (bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
        relay_process relay({
            .from = "a",
            .to = "x",
            .session = [](const session_peer &peer) {
                peer.handshake();
                peer.tell(peer.receive(5));
                peer.end_stream();
            },
            .terminal = true,
            .non_blocking = non_blocking,
        });
        termios original{};
        ASSERT_EQ(tcgetattr(relay.master(), &original), 0);
        ASSERT_TRUE(original.c_lflag & ICANON);

        // The first key is read once the terminal is raw; keys typed before
        // that would meet the line discipline.
        termios now{};
        wait_until([&] { return tcgetattr(relay.master(), &now) != 0 || !(now.c_lflag & ICANON); });
        EXPECT_FALSE(now.c_lflag & (ICANON | ECHO | ISIG));

        relay.type("x\n\x03\xff\r");
        EXPECT_EQ(relay.finish(), 0);
        EXPECT_EQ(relay.report, ansi_reply + "a\n\x03\xff\r"s);
    }
}

// Standard input and output are non-blocking (as another program sharing
// them may leave them): a read that finds no input yet and a write that finds
// the output full wait and go on. Nothing is dropped either way, and the
// input is read in full although it comes only after the relay has started.
TEST(relay, non_blocking_standard_handles_lose_nothing)
{
    static const std::string lots = [] {
        std::string bytes;
        for (int i = 0; bytes.size() < (2 << 20); ++i)
            bytes += "line " + std::to_string(i) + "\r\n";
        return bytes;
    }();
    relay_process relay({
        .session = [](const session_peer &peer) {
            peer.handshake();
            peer.tell(peer.receive(6));
            peer.send_bytes(lots);
            peer.end_stream();
        },
        .non_blocking = true,
    });
    ASSERT_TRUE(relay.wait_report(ansi_reply));
    relay.type("typed\n");
    relay.read_output_slowly();
    EXPECT_EQ(relay.finish(30000), 0);
    EXPECT_EQ(relay.report, ansi_reply + "typed\r");
    EXPECT_EQ(relay.output.size(), lots.size());
    EXPECT_TRUE(relay.output == lots);
}
