#include "child_process.h"
#include "configuration.h"
#include "processes.h"
#include "scratch_files.h"
#include "shown_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

const std::string request = "\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0"s;
const std::string ansi_reply = "\xff\xfa\x18\x00" "ansi\xff\xf0"s;
const std::string acknowledgement = "\xff\xfb\x01\xff\xfb\x03\xff\xf1\xff\xf1"s;

// Plays the bridge: holds one end of a socket pair and runs telnetdc on the
// other end, handed over by its number, with pipes as its standard handles
// (no terminal, as under CI).
class telnetdc_peer {
public:
    // `small_buffer` gives telnetdc's end the smallest send buffer, so that
    // output backs up into the pseudo-terminal.
    // `extra_env` joins telnetdc's environment.
    telnetdc_peer(const std::string &init_script, const std::string &directory, bool small_buffer = false,
                  bool with_shell = true, const std::vector<std::string> &extra_env = {})
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return;
        }
        if (small_buffer) {
            int size = 1;
            setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        program_run run{.path = TELNETDC_BINARY, .argv0 = "telnetdc",
                        .args = {std::to_string(ends[1]), init_script, directory},
                        .env = {"PATH=/usr/bin:/bin", "PS1=$ ", "HOME=" + directory}};
        if (with_shell)
            run.env.push_back("SHELL=/bin/sh");
        run.env.insert(run.env.end(), extra_env.begin(), extra_env.end());
        (void)process.start(run, {.passed_descriptor = ends[1]});
        close(ends[1]);
        socket_ = ends[0];
    }

    ~telnetdc_peer()
    {
        if (socket_ >= 0)
            close(socket_);
    }

    // One receive of at most `limit` bytes, waiting up to the deadline
    // (stretched by failure_bound).
    std::string receive(std::size_t limit, int timeout_ms = 10000)
    {
        pollfd ready{socket_, POLLIN, 0};
        if (poll(&ready, 1, failure_bound(timeout_ms)) <= 0)
            return {};
        std::string data(limit, '\0');
        ssize_t n = recv(socket_, data.data(), limit, 0);
        data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n == 0)
            closed_ = true;
        return data;
    }

    // Exactly `count` bytes, or fewer at a deadline or the end of stream.
    std::string receive_exactly(std::size_t count)
    {
        std::string data;
        auto deadline = clock_type::now() + std::chrono::milliseconds(failure_bound(10000));
        while (data.size() < count && !closed_ && clock_type::now() < deadline)
            data += receive(count - data.size(), 100);
        return data;
    }

    // Receives until `text` has arrived; everything received so far is kept.
    bool wait_for(const std::string &text, int timeout_ms = 10000)
    {
        auto deadline = clock_type::now() + std::chrono::milliseconds(failure_bound(timeout_ms));
        while (received.find(text) == std::string::npos) {
            if (closed_ || clock_type::now() >= deadline)
                return false;
            received += receive(65536, 50);
        }
        return true;
    }

    // Everything up to the end of stream.
    void receive_to_end(int timeout_ms = 10000)
    {
        auto deadline = clock_type::now() + std::chrono::milliseconds(failure_bound(timeout_ms));
        while (!closed_ && clock_type::now() < deadline)
            received += receive(65536, 50);
    }

    bool send(const std::string &bytes)
    {
        return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The request, the reply, the acknowledgement.
    void handshake(const std::string &reply = ansi_reply)
    {
        EXPECT_EQ(receive_exactly(request.size()), request);
        send(reply);
        EXPECT_EQ(receive_exactly(acknowledgement.size()), acknowledgement);
    }

    // The exit status, or -1 on a timeout or a signal.
    int wait_exit(int timeout_ms = 10000)
    {
        auto result = process.wait_exit(timeout_ms);
        return result.timed_out || result.signal != 0 ? -1 : result.exit_code;
    }

    pid_t pid() const { return process.pid(); }

    void close_socket()
    {
        close(socket_);
        socket_ = -1;
    }

    bool closed() const { return closed_; }

    int socket() const { return socket_; }

    // How many bytes wait in the socket, not yet received.
    int unread() const
    {
        int count = 0;
        return ioctl(socket_, FIONREAD, &count) == 0 ? count : -1;
    }

    std::string received;

private:
    child_process process;
    int socket_ = -1;
    bool closed_ = false;
};

} // namespace

// The request fits the bridge's first receive, and one receive of at most
// 10 bytes after the reply takes the whole acknowledgement and nothing of the
// session's output: that is what the bridge's second receive does.
TEST(telnetdc, handshake_bytes_are_exact)
{
    scratch_dir dir;
    telnetdc_peer peer("", dir.path);
    EXPECT_EQ(peer.receive_exactly(request.size()), request);
    ASSERT_TRUE(peer.send(ansi_reply));
    EXPECT_EQ(peer.receive(10), acknowledgement);
    EXPECT_TRUE(peer.wait_for("$ "));
    peer.send("exit\r");
    EXPECT_EQ(peer.wait_exit(), 0);
}

// The reply names TERM for the session; what does not parse gives "ansi".
TEST(telnetdc, terminal_type_from_the_reply)
{
    struct row {
        std::string reply;
        std::string term;
    } rows[] = {
        {ansi_reply, "ansi"},
        // Exactly as named: terminfo's names are case-sensitive (Eterm is
        // one, eterm none).
        {"\xff\xfa\x18\x00" "Eterm\xff\xf0"s, "Eterm"},
        {"\xff\xfa\x18\x00" "VT100\xff\xf0"s, "VT100"},
        // A name that is no plain terminal name never reaches TERM.
        {"\xff\xfa\x18\x00" "../../x y\xff\xf0"s, "ansi"},
        // Another option's subnegotiation is no terminal type.
        {"\xff\xfa\x1f\x00" "vt100\xff\xf0"s, "ansi"},
        // SEND instead of IS.
        {"\xff\xfa\x18\x01" "vt100\xff\xf0"s, "ansi"},
        {"\xff\xfa\x18\x00\xff\xf0"s, "ansi"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.term + " from a reply of " + std::to_string(r.reply.size()) + " bytes");
        scratch_dir dir;
        telnetdc_peer peer("", dir.path);
        peer.handshake(r.reply);
        peer.send("echo T=$TERM.\r");
        EXPECT_TRUE(peer.wait_for("T=" + r.term + ".\r\n")) << peer.received;
        peer.send("exit\r");
        EXPECT_EQ(peer.wait_exit(), 0);
    }
}

// A reply that comes late (a bridge stopped before it answered, and
// continued long after) still names the session's TERM: the shell starts
// only after it, so nothing of the exchange reaches the shell as input, and
// the acknowledgement comes whole before the session's first output.
TEST(telnetdc, late_reply_names_the_terminal_and_stays_out_of_the_session)
{
    scratch_dir dir;
    telnetdc_peer peer("", dir.path);
    EXPECT_EQ(peer.receive_exactly(request.size()), request);
    // Longer than any wait for a reply that a session program could give up
    // after and still be of use.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    ASSERT_TRUE(peer.send("\xff\xfa\x18\x00" "vt220\xff\xf0"s));
    EXPECT_EQ(peer.receive_exactly(acknowledgement.size()), acknowledgement);
    EXPECT_TRUE(peer.wait_for("$ ")) << peer.received;
    EXPECT_EQ(peer.received.substr(0, 2), "$ ");
    peer.send("echo T=$TERM.\r");
    EXPECT_TRUE(peer.wait_for("T=vt220.\r\n")) << peer.received;
    EXPECT_EQ(peer.received.find("vt220echo"), std::string::npos) << peer.received;
    peer.send("exit\r");
    EXPECT_EQ(peer.wait_exit(), 0);
}

// A peer that sends input with no reply before it skips the exchange: the
// session gets TERM=ansi at once and that input is its first.
TEST(telnetdc, input_instead_of_a_reply_is_the_first_input)
{
    scratch_dir dir;
    telnetdc_peer peer("", dir.path);
    EXPECT_EQ(peer.receive_exactly(request.size()), request);
    peer.send("echo T=$TERM.\r");
    EXPECT_EQ(peer.receive_exactly(acknowledgement.size()), acknowledgement);
    EXPECT_TRUE(peer.wait_for("T=ansi.\r\n")) << peer.received;
    peer.send("exit\r");
    EXPECT_EQ(peer.wait_exit(), 0);
}

// A reply longer than any terminal type is dropped whole, up to its IAC SE
// however far that is, and the session gets TERM=ansi: no byte of it reaches
// the shell, whose first input is what follows the IAC SE. 251 name bytes
// fill the reply buffer up to the IAC, so that only the SE is left over.
TEST(telnetdc, overlong_reply_is_dropped_whole)
{
    const std::string start = "\xff\xfa\x18\x00"s, end = "\xff\xf0"s;
    const std::string after = "echo T=$TERM.\r";
    struct row {
        const char *why;
        std::vector<std::string> sends;
    } rows[] = {
        {"251 bytes: the SE alone beyond the buffer", {start + std::string(251, 'x') + end + after}},
        {"250 bytes: the whole reply fills the buffer", {start + std::string(250, 'x') + end + after}},
        {"300 bytes", {start + std::string(300, 'x') + end + after}},
        // IAC IAC is a data byte, so IAC IAC SE ends nothing; the end comes
        // in a later send, split between its IAC and its SE.
        {"5000 bytes in pieces", {start + std::string(2000, 'x'), "\xff\xff\xf0" + std::string(2997, 'y'),
                                  "\xff", "\xf0" + after}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        telnetdc_peer peer("", dir.path);
        EXPECT_EQ(peer.receive_exactly(request.size()), request);
        for (const auto &piece : r.sends)
            ASSERT_TRUE(peer.send(piece));
        EXPECT_EQ(peer.receive_exactly(acknowledgement.size()), acknowledgement);
        EXPECT_TRUE(peer.wait_for("T=ansi.\r\n")) << peer.received;
        EXPECT_EQ(peer.received.find_first_of("xy\xff\xf0"s), std::string::npos) << peer.received;
        peer.send("exit\r");
        EXPECT_EQ(peer.wait_exit(), 0);
    }
}

// Bytes that follow the reply in the same send are the session's first input.
TEST(telnetdc, input_after_the_reply_reaches_the_shell)
{
    scratch_dir dir;
    telnetdc_peer peer("", dir.path);
    EXPECT_EQ(peer.receive_exactly(request.size()), request);
    peer.send(ansi_reply + "echo early-$((3*3))\r");
    EXPECT_TRUE(peer.wait_for("early-9")) << peer.received;
    peer.send("exit\r");
    EXPECT_EQ(peer.wait_exit(), 0);
}

// The shell starts in the directory of the third argument; the shell's exit
// status is telnetdc's, and the connection ends with it.
TEST(telnetdc, starts_in_the_directory_and_ends_with_the_shell_status)
{
    scratch_dir dir;
    std::filesystem::create_directory(dir / "start here");
    telnetdc_peer peer("", dir / "start here");
    peer.handshake();
    peer.send("pwd\r");
    EXPECT_TRUE(peer.wait_for((dir / "start here").string() + "\r\n")) << peer.received;
    peer.send("exit 7\r");
    EXPECT_EQ(peer.wait_exit(), 7);
    peer.receive_to_end();
    EXPECT_TRUE(peer.closed());
}

// The init-script runs first, in the shell that becomes the session's, so
// what it exports stays; its text is never part of a command line, so quotes
// in it are its own, and a broken script still leaves a working session.
TEST(telnetdc, runs_the_init_script_first)
{
    struct row {
        std::string script;
        std::string expected;
    } rows[] = {
        {"X=\"it's \\\"quoted\\\"\"; export X; echo init-ran", "V=it's \"quoted\"."},
        {"cd /; X=$(pwd)moved; export X", "V=/moved."},
        {"echo unbalanced 'quote", "V=."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.script);
        scratch_dir dir;
        telnetdc_peer peer(r.script, dir.path);
        peer.handshake();
        peer.send("echo V=$X.\r");
        EXPECT_TRUE(peer.wait_for(r.expected + "\r\n")) << peer.received;
        peer.send("exit\r");
        EXPECT_EQ(peer.wait_exit(), 0);
    }
}

// After an init-script the shell gets MORVEX.LOGIN as telnetdc had it, the
// value unchanged, although the /bin/sh that ran the script keeps no dotted
// names; telnetdc that had none gives none. The shell's own environment shows
// it, whatever the shell passes on.
TEST(telnetdc, init_script_keeps_the_login_variable)
{
    struct row {
        std::vector<std::string> env;
        std::string expected;
    } rows[] = {
        {{"MORVEX.LOGIN=1"}, "[MORVEX.LOGIN=1]"},
        // Set, even empty, is what the guard looks for.
        {{"MORVEX.LOGIN="}, "[MORVEX.LOGIN=]"},
        // The value is an argument too, never part of the command.
        {{"MORVEX.LOGIN=a \"$b\"; c"}, "[MORVEX.LOGIN=a \"$b\"; c]"},
        // Started without it (not by the bridge), the session is no bridged one.
        {{}, "[]"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.expected);
        scratch_dir dir;
        telnetdc_peer peer("set -- changed; export X=set", dir.path, false, true, r.env);
        peer.handshake();
        peer.send("echo \"[$(tr '\\0' '\\n' < /proc/$$/environ | grep '^MORVEX[.]LOGIN=')]$X\"\r");
        EXPECT_TRUE(peer.wait_for(r.expected + "set\r\n")) << peer.received;
        peer.send("exit\r");
        EXPECT_EQ(peer.wait_exit(), 0);
    }
}

// Output that the shell writes right before it ends is delivered whole
// before the connection closes, also what still waits in the terminal when
// the shell's end is noticed (the small socket buffer makes it back up). A
// background job that keeps the terminal open does not hold the session.
TEST(telnetdc, delivers_all_output_before_ending)
{
    scratch_dir dir;
    telnetdc_peer peer("", dir.path, true);
    peer.handshake();
    pid_t shell = child_named(peer.pid(), "sh");
    ASSERT_GT(shell, 0);
    // Far more than telnetdc, the socket and the terminal hold together, so
    // that the writer is still there to be found, however late the look.
    peer.send("sleep 5 & head -c 200000 /dev/zero | tr '\\0' '\\101'; exit 3\r");
    // Nothing is read until the output has backed up: the socket holds what
    // it can, and tr sleeps on the full terminal.
    pid_t writer = child_named(shell, "tr");
    ASSERT_GT(writer, 0);
    EXPECT_TRUE(wait_until([&] {
        std::string state = stat_field(writer, 3);
        return peer.unread() > 0 && state == "S";
    }));
    peer.receive_to_end();
    EXPECT_TRUE(peer.closed());
    EXPECT_EQ(peer.wait_exit(), 3);
    auto count = std::count(peer.received.begin(), peer.received.end(), 'A');
    EXPECT_EQ(count, 200000);
}

// Without SHELL the session runs the account's login shell, and SHELL
// names it there.
TEST(telnetdc, without_shell_runs_the_login_shell)
{
    passwd *account = getpwuid(getuid());
    if (account == nullptr || account->pw_shell == nullptr || access(account->pw_shell, X_OK) != 0 ||
        std::string(account->pw_shell).find("nologin") != std::string::npos ||
        std::string(account->pw_shell).find("false") != std::string::npos)
        GTEST_SKIP() << "the account has no usable login shell";
    scratch_dir dir;
    telnetdc_peer peer("", dir.path, false, false);
    peer.handshake();
    peer.send("echo \"SH=$SHELL.\"\r");
    EXPECT_TRUE(peer.wait_for(std::string("SH=") + account->pw_shell + ".\r\n")) << peer.received;
    peer.send("exit\r");
    EXPECT_EQ(peer.wait_exit(), 0);
}

// The shell holds no socket: the connection stays telnetdc's alone.
TEST(telnetdc, socket_does_not_reach_the_shell)
{
    scratch_dir dir;
    telnetdc_peer peer("", dir.path);
    peer.handshake();
    peer.send("echo N=$(ls -l /proc/$$/fd | grep -c socket:)\r");
    EXPECT_TRUE(peer.wait_for("N=0\r\n")) << peer.received;
    peer.send("exit\r");
    EXPECT_EQ(peer.wait_exit(), 0);
}

// When the other end hangs up, the session is hung up too: telnetdc ends
// and so does the shell.
TEST(telnetdc, peer_hang_up_ends_the_session)
{
    scratch_dir dir;
    telnetdc_peer peer("", dir.path);
    peer.handshake();
    // The typed line comes back as echo; only the output has ".E" at a line end.
    peer.send("echo $$ | sed 's/^/PID=/;s/$/.E/'\r");
    ASSERT_TRUE(peer.wait_for(".E\r\n")) << peer.received;
    auto at = peer.received.rfind("PID=");
    ASSERT_NE(at, std::string::npos) << peer.received;
    pid_t shell = std::atoi(peer.received.c_str() + at + 4);
    ASSERT_GT(shell, 0);
    peer.close_socket();
    EXPECT_EQ(peer.wait_exit(), 1);
    EXPECT_TRUE(ends_soon(shell));
}

// telnetdc's messages show what they name (the start directory, the shell,
// the socket argument) by the rule of morvex's own messages: control bytes
// escaped, so that a directory name can neither retitle the terminal nor
// move its cursor.
TEST(telnetdc, messages_show_control_bytes_escaped)
{
    std::string every_byte;
    for (int byte = 1; byte < 256; ++byte)
        every_byte += static_cast<char>(byte);
    const std::string title = "\x1b]2;TITLE-HACKED\a";
    scratch_dir dir;
    struct row {
        const char *why;
        std::string directory;
        std::string shell; // SHELL
        std::string expected;
    } rows[] = {
        {"a start directory that cannot be entered", dir.path + "/none" + every_byte, "/bin/sh",
         "telnetdc: cannot enter " + shown_text(dir.path + "/none" + every_byte) + ": No such file or directory"},
        {"a shell that cannot be run", dir.path, dir.path + "/sh" + title,
         "telnetdc: cannot run " + shown_text(dir.path + "/sh" + title) + ": No such file or directory"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        telnetdc_peer peer("", r.directory, false, false, {"SHELL=" + r.shell});
        peer.handshake();
        if (r.shell == "/bin/sh")
            peer.send("exit\r");
        peer.receive_to_end();
        EXPECT_NE(peer.received.find(r.expected + "\r\n"), std::string::npos) << peer.received;
        EXPECT_EQ(peer.received.find('\x1b'), std::string::npos) << peer.received;
        peer.wait_exit();
    }

    auto result = run_program({.path = TELNETDC_BINARY, .args = {"7" + title, "", "/"}, .env = base_environment(),
                               .keep_input_open = true});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "telnetdc: " + shown_text("7" + title) + ": not the number of a stream socket\n");
}

// --help or -h alone prints the usage, --version alone the version, on
// standard output with status 0; output that cannot be written is a
// failure.
TEST(telnetdc, help_and_version)
{
    struct row {
        std::string option;
        std::string starts;
    } rows[] = {
        {"--help", "usage: telnetdc SOCKET INIT-SCRIPT DIRECTORY\n"},
        {"-h", "usage: telnetdc SOCKET INIT-SCRIPT DIRECTORY\n"},
        {"--version", "telnetdc 0.2.1\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.option);
        auto result = run_program({.path = TELNETDC_BINARY, .args = {r.option}, .env = base_environment()});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out.rfind(r.starts, 0), 0u) << result.out;
        EXPECT_EQ(result.err, "");
        auto full = run_program({.path = "/bin/sh",
                                 .args = {"-c", "exec \"$0\" \"$1\" >/dev/full", TELNETDC_BINARY, r.option},
                                 .env = base_environment()});
        EXPECT_EQ(full.exit_code, 1);
    }
    auto help = run_program({.path = TELNETDC_BINARY, .args = {"-h"}, .env = base_environment()});
    EXPECT_NE(help.out.find("See telnetdc(1) and morvex(1).\n"), std::string::npos) << help.out;
}

// A wrong argument vector is refused with a message and status 2.
TEST(telnetdc, refuses_bad_arguments)
{
    struct row {
        std::vector<std::string> args;
        const char *why;
    } rows[] = {
        {{}, "no arguments"},
        {{"5", ""}, "two arguments"},
        {{"abc", "", "/"}, "not a number"},
        {{"-1", "", "/"}, "negative"},
        {{"3x", "", "/"}, "trailing text"},
        {{"99", "", "/"}, "not open"},
        {{"0", "", "/"}, "standard input is a pipe, not a socket"},
        // The options count only alone.
        {{"--help", "x"}, "help with another argument"},
        {{"-h", "", "/"}, "an option in a session's place"},
        {{"--HELP"}, "no option of telnetdc"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        auto result = run_program({.path = TELNETDC_BINARY, .args = r.args, .env = base_environment(),
                                   .keep_input_open = true});
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find("telnetdc"), std::string::npos);
    }
}

// The other end hangs up while input waits for a session that does not read
// it (raw mode, a sleeping foreground job, the terminal's input full and
// more held by telnetdc): telnetdc drops what waits, ends, and the session
// with it, instead of waiting to deliver it first.
TEST(telnetdc, hang_up_ends_the_session_while_input_waits)
{
    scratch_dir dir;
    telnetdc_peer peer("", dir.path);
    peer.handshake();
    ASSERT_TRUE(peer.wait_for("$ ")) << peer.received;
    pid_t shell = child_named(peer.pid(), "sh");
    ASSERT_GT(shell, 0);
    peer.send("stty raw; sleep 300\r");
    pid_t sleeper = child_named(shell, "sleep");
    ASSERT_GT(sleeper, 0);
    // Input until nothing more is taken: the terminal, telnetdc and the
    // socket are full.
    const std::string chunk(65536, 'x');
    EXPECT_TRUE(wait_until([&] {
        return ::send(peer.socket(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
               errno == EAGAIN;
    }));
    peer.close_socket();
    EXPECT_EQ(peer.wait_exit(), 1);
    EXPECT_TRUE(ends_soon(sleeper));
}
