#include "flood_stream.h"
#include "morvex_fixture.h"
#include "processes.h"
#include "child_process.h"
#include "socket_pipe.h"
#include "terminal_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// How much the flood sends each way: 200 MiB, or 16 MiB where the
// sanitizers make every byte slow.
constexpr unsigned long long flood_bytes = (sanitized ? 16ULL : 200ULL) << 20;

int milliseconds_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The fault session program first on PATH as telnetdc, doing `mode`; what it
// reports goes to report().
struct fault_session_tree {
    morvex_fixture fixture;
    explicit fault_session_tree(const std::string &mode, unsigned long long bytes = 0) : mode(mode), bytes(bytes)
    {
        fs::create_symlink(FAULT_SESSION_BINARY, fixture.bin() / "telnetdc");
    }
    program_run bridge_run() const
    {
        program_run run{.path = MORVEX_BINARY, .env = fixture.environment(), .cwd = fixture.work().string()};
        run.env.push_back("MORVEX_TEST_SESSION=" + mode);
        run.env.push_back("MORVEX_TEST_BYTES=" + std::to_string(bytes));
        run.env.push_back("MORVEX_TEST_REPORT=" + report().string());
        return run;
    }
    fs::path report() const { return fixture.root / "report"; }
    std::string mode;
    unsigned long long bytes;
};

// The connector, run as the unprivileged user 65534 with no groups: another
// local user than the bridge's.
program_run connector_run(pid_t bridge, const char *how)
{
    return {.path = setpriv_path(),
            .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", FOREIGN_CONNECTOR_BINARY,
                     std::to_string(bridge), how},
            .env = base_environment()};
}

} // namespace

// The session program floods the bridge with output while the bridge's
// standard input floods in, both at once: nothing stalls, and every byte
// arrives, in order, both ways. Output carries every byte value but ESC (so
// the escape filter leaves it alone); input carries every value, its line
// feeds arriving as returns.
TEST(morvex_reliability, floods_both_ways_at_once)
{
    fault_session_tree tree("flood", flood_bytes);
    child_process bridge;
    ASSERT_TRUE(bridge.start(tree.bridge_run()));

    flood_stream input(flood_input_seed), expected_output(flood_output_seed);
    flood_checksum expected_output_sum, output_sum;
    unsigned long long written = 0, read_count = 0;
    long long output_mismatch = -1;
    bridge.stream_output([&](const char *bytes, std::size_t count) {
        const auto *buffer = reinterpret_cast<const unsigned char *>(bytes);
        for (std::size_t i = 0; i < count; ++i) {
            unsigned char expected = read_count + i < flood_bytes ? flood_output_byte(expected_output) : 0;
            if (output_mismatch < 0 && (read_count + i >= flood_bytes || buffer[i] != expected))
                output_mismatch = static_cast<long long>(read_count + i);
            expected_output_sum.add(&expected, 1);
        }
        output_sum.add(buffer, count);
        read_count += count;
    });
    // The output is read while each piece of input waits to be taken.
    auto deadline = clock_type::now() + std::chrono::milliseconds(failure_bound(100000));
    std::string piece;
    while (written < flood_bytes) {
        piece.clear();
        while (piece.size() < 65536 && written + piece.size() < flood_bytes)
            piece += static_cast<char>(input.next());
        if (!bridge.write(piece, milliseconds_left(deadline)))
            break;
        written += piece.size();
    }
    bridge.close_input();
    auto result = bridge.wait_exit(std::max(milliseconds_left(deadline), 10000));
    EXPECT_EQ(written, flood_bytes) << "stalled after " << written << " bytes in, " << read_count << " bytes out";
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");

    EXPECT_EQ(read_count, flood_bytes);
    EXPECT_EQ(output_mismatch, -1) << "the first byte out of place";
    EXPECT_EQ(output_sum.value, expected_output_sum.value);

    // What the session program received, as it counted and checked it.
    flood_stream sent(flood_input_seed);
    flood_checksum expected_input_sum;
    for (unsigned long long i = 0; i < flood_bytes; ++i) {
        unsigned char byte = flood_input_as_received(sent.next());
        expected_input_sum.add(&byte, 1);
    }
    char expected_report[160];
    std::snprintf(expected_report, sizeof expected_report, "sent %llu received %llu mismatch -1 checksum %016llx\n",
                  flood_bytes, flood_bytes, static_cast<unsigned long long>(expected_input_sum.value));
    EXPECT_EQ(read_file(tree.report()), expected_report);
}

// A session program that dies at any step, before the handshake, in the
// middle of it or while relaying (also leaving a child that holds the
// connection open): the bridge delivers what it had sent, ends with 0,
// never hangs, and on a terminal puts the terminal back. Its standard input
// is a terminal, or a pipe that stays open.
TEST(morvex_reliability, session_program_dies_at_each_step)
{
    struct row {
        const char *mode;
        bool last_words; // sends a line of output before it dies
    } rows[] = {
        {"die-at-once", false},
        {"die-after-request", false},
        {"die-after-reply", false},
        {"die-while-relaying", true},
        {"die-leaving-a-child", true},
    };
    const std::string last_words = "last words before dying\r\n";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        {
            SCOPED_TRACE("on a terminal");
            fault_session_tree tree(r.mode);
            child_process terminal;
            ASSERT_TRUE(terminal.start(tree.bridge_run(), on_terminal));
            auto result = terminal.wait_exit(15000);
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.exit_code, 0) << result.out;
            EXPECT_EQ(result.out.find(last_words) != std::string::npos, r.last_words) << result.out;
            expect_terminal_as_it_was(terminal);
            if (std::string(r.mode) == "die-leaving-a-child") {
                pid_t child = std::atoi(read_file(tree.report()).c_str());
                ASSERT_GT(child, 0);
                EXPECT_TRUE(ends_soon(child)) << "the child ends once the bridge's end is closed";
            }
        }
        {
            SCOPED_TRACE("on pipes, standard input open");
            fault_session_tree tree(r.mode);
            auto run = tree.bridge_run();
            run.keep_input_open = true;
            run.timeout_ms = 15000;
            auto result = run_program(run);
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.out, r.last_words ? last_words : "");
            EXPECT_EQ(result.err, "");
        }
    }
}

// A session program that sends a lot and dies at once after its last send,
// also while a child of its own keeps the connection open: every byte it
// sent reaches standard output, in order, and the bridge ends with 0.
TEST(morvex_reliability, everything_sent_before_dying_is_delivered)
{
    constexpr unsigned long long bytes = 8ULL << 20;
    flood_stream stream(flood_output_seed);
    std::string expected;
    for (unsigned long long i = 0; i < bytes; ++i)
        expected += static_cast<char>(flood_output_byte(stream));
    for (bool child : {false, true}) {
        SCOPED_TRACE(child ? "a child holds the connection" : "alone");
        fault_session_tree tree("die-after-output", bytes);
        auto run = tree.bridge_run();
        run.env.push_back(std::string("MORVEX_TEST_CHILD=") + (child ? "1" : "0"));
        run.keep_input_open = true;
        run.timeout_ms = 30000;
        auto result = run_program(run);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.size(), expected.size());
        EXPECT_TRUE(result.out == expected) << "the first byte out of place: "
                                            << std::mismatch(result.out.begin(), result.out.end(), expected.begin(),
                                                             expected.end()).first - result.out.begin();
        if (child) {
            pid_t pid = std::atoi(read_file(tree.report()).c_str());
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(ends_soon(pid));
        }
    }
}

// Every signal whose default action ends a process, sent to the bridge from
// outside, ends it as that signal does, after it has put the terminal back.
// In bridge mode the session (telnetdc and the shell it started) ends with
// the bridge's end of the connection. In "/c" mode SIGTERM and SIGHUP end the
// command processor's tree first (all of it: morvex_pty.sigterm_ends_the_
// command_processor_tree); after the other signals the command processor
// ends by the hang-up of the terminal whose session leader the bridge was.
// SIGINT and SIGQUIT end no "/c" bridge: the command processor decides.
TEST(morvex_reliability, ending_signals_in_both_modes)
{
    // SIGQUIT would dump a core, which only litters.
    rlimit saved_core{};
    getrlimit(RLIMIT_CORE, &saved_core);
    rlimit no_core{0, saved_core.rlim_max};
    setrlimit(RLIMIT_CORE, &no_core);

    const int signals[] = {
        SIGTERM, // the usual request to end; its own handler in "/c" mode
        SIGHUP,  // the terminal went away
        SIGINT,  // from outside: Ctrl+C itself reaches the session as a byte
        SIGQUIT, // ends with a core dump by default
        SIGUSR1, // ends by default, though rarely thought of
        SIGALRM, // a stray timer
    };
    const std::string sleep_duration = "307." + std::to_string(getpid());
    for (bool command_mode : {false, true}) {
        for (int signal_number : signals) {
            // The command processor's to decide on in "/c" mode
            // (morvex_pty.command_processor_decides_on_the_terminal_keys).
            if (command_mode && (signal_number == SIGINT || signal_number == SIGQUIT))
                continue;
            SCOPED_TRACE(std::string(command_mode ? "/c, " : "bridge mode, ") + strsignal(signal_number));
            morvex_fixture fixture;
            program_run run = fixture.bridge_run();
            if (command_mode) {
                auto processor = fixture.bin() / "cmd";
                write_script(processor, "#!/bin/sh\necho ready\nexec sleep " + sleep_duration + "\n");
                run.args = {"/c"};
                run.env.push_back("COMSPEC=" + processor.string());
            }
            child_process terminal;
            ASSERT_TRUE(terminal.start(run, on_terminal));
            std::vector<pid_t> session;
            if (command_mode) {
                ASSERT_TRUE(terminal.wait_for("ready")) << terminal.output();
                session.push_back(child_named(terminal.pid(), "sleep"));
            } else {
                ASSERT_TRUE(terminal.wait_for("$ ")) << terminal.output();
                session.push_back(child_named(terminal.pid(), "telnetdc"));
                session.push_back(child_named(session.back(), "sh"));
                EXPECT_EQ(terminal.attributes().c_lflag & (ECHO | ICANON | ISIG), 0u) << "not raw";
            }
            for (pid_t pid : session)
                ASSERT_GT(pid, 0);

            ASSERT_EQ(kill(terminal.pid(), signal_number), 0);
            auto result = terminal.wait_exit();
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.signal, signal_number);
            expect_terminal_as_it_was(terminal);
            for (pid_t pid : session)
                EXPECT_TRUE(ends_soon(pid)) << pid;
        }
    }
    setrlimit(RLIMIT_CORE, &saved_core);
}

// A bridge started with SIGHUP ignored (under nohup) keeps ignoring it: a
// hang-up signal neither ends it nor its session.
TEST(morvex_reliability, hang_up_ignored_at_start_stays_ignored)
{
    morvex_fixture fixture;
    child_process terminal;
    // The shell ignores SIGHUP, then becomes the bridge, which inherits that.
    ASSERT_TRUE(terminal.start(fixture.bridge_after("trap '' HUP;"), on_terminal));
    ASSERT_TRUE(terminal.wait_for("$ ")) << terminal.output();
    ASSERT_EQ(kill(terminal.pid(), SIGHUP), 0);
    std::size_t before = terminal.output().size();
    terminal.write("echo still-$((6*7))\r");
    EXPECT_TRUE(terminal.wait_for("still-42\r\n", 10000, before)) << terminal.output();
    terminal.write("exit\r");
    auto result = terminal.wait_exit();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    expect_terminal_as_it_was(terminal);
}

// Another local user connects to the bridge's socket name while the pipe is
// being opened, ahead of the bridge's own connection: that connection is
// refused (closed unread), and the bridge's own pipe opens and carries
// bytes both ways all the same.
TEST(morvex_reliability, other_user_is_refused_during_open)
{
    if (geteuid() != 0 || setpriv_path().empty())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    socket_pipe pipe;
    child_process connector;
    bool connected = false;
    ASSERT_TRUE(pipe.open([&] {
        if (connector.start(connector_run(getpid(), "once")))
            connected = connector.wait_for("ready\nconnected\n", 10000);
    }));
    ASSERT_TRUE(connected) << connector.output();
    EXPECT_EQ(connector.output(), "uid 65534 ready\nconnected\n");

    connector.close_input();
    auto refused = connector.wait_exit(15000);
    EXPECT_EQ(refused.exit_code, 0) << refused.err;
    EXPECT_EQ(refused.out, "uid 65534 ready\nconnected\nclosed\n");

    ASSERT_EQ(pipe.write("to the session", 14), 14);
    char buffer[32] = {};
    ASSERT_EQ(recv(pipe.client_handle, buffer, sizeof buffer, 0), 14);
    EXPECT_STREQ(buffer, "to the session");
    ASSERT_EQ(send(pipe.client_handle, "back", 4, 0), 4);
    ASSERT_EQ(pipe.read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "back");
}

// The same against the built bridge: another user's process connects to
// its socket name again and again from before the bridge starts until it
// has ended. Whether or not it gets in during the bridge's open, it is never
// handed the session, and the session runs as it should.
TEST(morvex_reliability, other_user_never_gets_the_session)
{
    if (geteuid() != 0 || setpriv_path().empty())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    morvex_fixture fixture;
    child_process bridge;
    ASSERT_TRUE(bridge.start(fixture.bridge_run(), {.held = true}));
    ASSERT_TRUE(bridge.write("echo session-$((6*7))\nexit\n"));
    bridge.close_input();

    child_process connector;
    ASSERT_TRUE(connector.start(connector_run(bridge.pid(), "spin")));
    ASSERT_TRUE(connector.wait_for("ready\n", 10000)) << connector.output();
    bridge.release();
    auto result = bridge.wait_exit(20000);
    connector.close_input();
    auto attempt = connector.wait_exit(15000);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("session-42\r\n"), std::string::npos) << result.out;
    EXPECT_TRUE(attempt.out == "uid 65534 ready\nnever connected\n" ||
                attempt.out == "uid 65534 ready\nconnected\nclosed\n")
        << attempt.out;
    RecordProperty("connector", attempt.out.find("connected\nclosed") != std::string::npos ? "got in, refused"
                                                                                           : "never got in");
}

// The bridge ends (a signal from outside) while its piped input waits for a
// session that does not read it: telnetdc, the shell and its job end with
// the bridge's end of the connection, at once; nothing spins on.
TEST(morvex_reliability, session_ends_with_the_bridge_while_input_waits)
{
    for (int signal_number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        morvex_fixture fixture;
        child_process bridge;
        ASSERT_TRUE(bridge.start(fixture.bridge_run()));
        ASSERT_TRUE(bridge.write("stty raw; sleep 300\n"));
        pid_t telnetdc = child_named(bridge.pid(), "telnetdc");
        ASSERT_GT(telnetdc, 0);
        pid_t shell = child_named(telnetdc, "sh");
        ASSERT_GT(shell, 0);
        pid_t sleeper = child_named(shell, "sleep");
        ASSERT_GT(sleeper, 0);
        // Input until the bridge takes no more within a while: the session's
        // terminal, telnetdc, the socket and the bridge's pipe are full.
        const std::string chunk(65536, 'x');
        unsigned long long written = 0;
        while (written < (64ULL << 20) && bridge.write(chunk, 500))
            written += chunk.size();
        ASSERT_LT(written, 64ULL << 20) << "the input never backed up";

        ASSERT_EQ(kill(bridge.pid(), signal_number), 0);
        auto result = bridge.wait_exit();
        EXPECT_EQ(result.signal, signal_number);
        EXPECT_TRUE(ends_soon(telnetdc)) << "telnetdc outlives the bridge";
        EXPECT_TRUE(ends_soon(shell));
        EXPECT_TRUE(ends_soon(sleeper));
    }
}

// Standard output is a non-blocking pipe, read slowly: every byte that the
// session sent reaches it, in order, and the bridge ends with 0.
TEST(morvex_reliability, non_blocking_output_loses_nothing)
{
    constexpr unsigned long long bytes = 2ULL << 20;
    fault_session_tree tree("die-after-output", bytes);
    auto run = tree.bridge_run();
    child_process bridge;
    ASSERT_TRUE(bridge.start_routine([&] {
        int flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0 || fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0)
            return 30;
        std::vector<char *> env;
        for (auto &variable : run.env)
            env.push_back(variable.data());
        env.push_back(nullptr);
        if (chdir(run.cwd.c_str()) != 0)
            return 31;
        char *argv[] = {const_cast<char *>(MORVEX_BINARY), nullptr};
        execve(MORVEX_BINARY, argv, env.data());
        return 32;
    }));
    flood_stream expected(flood_output_seed);
    unsigned long long received = 0;
    long long mismatch = -1;
    bridge.stream_output([&](const char *chunk, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++received)
            if (mismatch < 0 && (received >= bytes || static_cast<unsigned char>(chunk[i]) != flood_output_byte(expected)))
                mismatch = static_cast<long long>(received);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    auto result = bridge.wait_exit(30000);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(mismatch, -1) << "the first byte out of place";
}
