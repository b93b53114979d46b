#include "morvex_fixture.h"
#include "child_process.h"
#include "processes.h"
#include "terminal_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Raw as a telnet client's terminal: no echo, no line editing, no signal keys.
void expect_raw(const termios &settings)
{
    EXPECT_EQ(settings.c_lflag & (ECHO | ICANON | ISIG), 0u);
}

// Starts the bridge on a terminal with the built telnetdc first on PATH and
// waits for the session's first prompt.
bool start_session(child_process &terminal, const morvex_fixture &fixture, const child_options &options = on_terminal)
{
    return terminal.start(fixture.bridge_run(), options) && terminal.wait_for("$ ");
}

// Types `stty size` until the session says `expected` ("ROWS COLUMNS"), or
// a deadline passes: a resize travels out of band, so a first try may still
// find the old size. Each try is waited for to its prompt, so that no answer
// is taken for the next try's.
bool session_reports_size(child_process &terminal, const std::string &expected)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(failure_bound(10000));
    while (clock_type::now() < deadline) {
        std::size_t before = terminal.output().size();
        if (!terminal.write("stty size\r"))
            return false;
        // The echoed command holds no prompt: "$ " comes after its output.
        if (!terminal.wait_for("$ ", 10000, before))
            return false;
        if (terminal.output().find("\r\n" + expected + "\r\n", before) != std::string::npos)
            return true;
    }
    return false;
}

// Types `exit` and expects the shell, the session and the bridge to end
// with 0 within the harness's deadline. Returns the run, for further checks.
program_result exit_session(child_process &terminal)
{
    terminal.write("exit\r");
    auto result = terminal.wait_exit();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    return result;
}

// Whether a process runs whose command line is exactly `command_line` (its
// arguments separated by NUL bytes).
bool process_running(const std::string &command_line)
{
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        if (std::atoi(entry.path().filename().c_str()) <= 0)
            continue;
        if (read_file(entry.path() / "cmdline") == command_line)
            return true;
    }
    return false;
}

// On the way out of a test, kills every process whose command line is
// exactly one of `command_lines`: what a failed test would leave behind.
struct leftover_killer {
    std::vector<std::string> command_lines;
    ~leftover_killer() { kill_them(); }
    void kill_them() const
    {
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            pid_t pid = std::atoi(entry.path().filename().c_str());
            if (pid <= 0)
                continue;
            auto command_line = read_file(entry.path() / "cmdline");
            for (const auto &wanted : command_lines)
                if (command_line == wanted)
                    kill(pid, SIGKILL);
        }
    }
};

// A duration for `sleep` that no other run's sleep has (it ends in this
// process's id) and that outlasts any wait for a prompt (failure_bound of
// ten seconds): a sleep that an interrupt must end.
std::string interruptible_duration()
{
    return std::to_string(2 * failure_bound(10000) / 1000 + 30) + "." + std::to_string(getpid());
}

} // namespace

// A person types a command and sees its output; "exit" ends the session and
// the bridge with 0; the terminal is raw during the session and exactly as
// before afterwards.
TEST(morvex_pty, session_runs_and_terminal_is_restored)
{
    morvex_fixture fixture;
    child_process terminal;
    ASSERT_TRUE(start_session(terminal, fixture)) << terminal.output();
    expect_raw(terminal.attributes());
    terminal.write("echo hi\r");
    EXPECT_TRUE(terminal.wait_for("echo hi\r\nhi\r\n")) << terminal.output();
    exit_session(terminal);
    expect_terminal_as_it_was(terminal);
}

// Ctrl+C reaches the session as byte 3 and interrupts what runs there; the
// bridge goes on.
TEST(morvex_pty, ctrl_c_interrupts_the_session_command_not_the_bridge)
{
    morvex_fixture fixture;
    child_process terminal;
    ASSERT_TRUE(start_session(terminal, fixture)) << terminal.output();
    // A duration of its own, so that no other run's sleep is taken for ours,
    // and longer than the wait for the prompt may take, so that only the
    // interrupt can end it in time.
    const std::string duration = interruptible_duration();
    const std::string sleeper = "sleep" + std::string(1, '\0') + duration + std::string(1, '\0');
    leftover_killer cleanup{{sleeper}};
    terminal.write("sleep " + duration + "\r");
    ASSERT_TRUE(wait_until([&] { return process_running(sleeper); }));
    std::size_t before = terminal.output().size();
    terminal.write("\x03");
    EXPECT_TRUE(terminal.wait_for("$ ", 10000, before)) << terminal.output();
    terminal.write("echo alive-$((2+3))\r");
    EXPECT_TRUE(terminal.wait_for("alive-5\r\n")) << terminal.output();
    terminal.write("exit\r");
    auto result = terminal.wait_exit();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(process_running(sleeper));
}

// The session program's standard handles are the console device: the
// bridge's terminal, not its own standard handles.
TEST(morvex_pty, session_program_handles_are_the_console)
{
    morvex_fixture fixture;
    auto records = fixture.root / "rec";
    std::filesystem::create_directory(records);
    write_script(fixture.bin() / "telnetdc",
                                 "#!/bin/sh\n"
                                 "s0=$(readlink /proc/$$/fd/0) s1=$(readlink /proc/$$/fd/1) s2=$(readlink /proc/$$/fd/2)\n"
                                 "printf '%s\\n' \"$s0\" \"$s1\" \"$s2\" > '" + records.string() + "/std'\n");
    child_process terminal;
    ASSERT_TRUE(terminal.start({.path = MORVEX_BINARY, .env = fixture.environment(), .cwd = fixture.work().string()}, on_terminal));
    auto result = terminal.wait_exit();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(records / "std"), "/dev/tty\n/dev/tty\n/dev/tty\n");
}

// In command mode the command processor reads the terminal (it stays in the
// foreground) and the bridge ends with its status.
TEST(morvex_pty, command_processor_reads_the_terminal)
{
    morvex_fixture fixture;
    auto processor = fixture.bin() / "cmd";
    write_script(processor, "#!/bin/sh\nprintf 'ready\\n'\nread line\necho \"got:$line\"\nexit 4\n");
    auto env = fixture.environment();
    env.push_back("COMSPEC=" + processor.string());
    child_process terminal;
    ASSERT_TRUE(terminal.start({.path = MORVEX_BINARY, .args = {"/c"}, .env = env, .cwd = fixture.work().string()}, on_terminal));
    ASSERT_TRUE(terminal.wait_for("ready")) << terminal.output();
    terminal.write("typed\r");
    EXPECT_TRUE(terminal.wait_for("got:typed")) << terminal.output();
    auto result = terminal.wait_exit();
    EXPECT_EQ(result.exit_code, 4);
}

// The configured terminal type becomes the session's TERM, exactly as named
// (terminfo's names are case-sensitive), so that its programs use the outer
// terminal's features: 256 colours, and PageDown (ESC [ 6 ~, which the ansi
// entry lacks) pages in less. Without the keyword the session gets ansi, as
// always.
TEST(morvex_pty, configured_terminal_type_reaches_the_session)
{
    struct row {
        const char *configuration;
        const char *shown; // TERM and `tput colors` in the session
    } rows[] = {
        {"terminal-type \"xterm-256color\"\n", "T=xterm-256color C=256"},
        {"terminal-type Eterm\n", "T=Eterm C=8"},
        {"", "T=ansi C=8"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.shown);
        morvex_fixture fixture;
        write_file(fixture.etc() / "morvex_config", r.configuration);
        child_process terminal;
        ASSERT_TRUE(start_session(terminal, fixture)) << terminal.output();
        terminal.write("echo \"T=$TERM C=$(tput colors)\"\r");
        EXPECT_TRUE(terminal.wait_for(std::string(r.shown) + "\r\n")) << terminal.output();
        if (std::string(r.shown).find("256") != std::string::npos) {
            terminal.write("seq -f 'L%g' 200 > lines; LESSHISTFILE=- less lines\r");
            ASSERT_TRUE(terminal.wait_for("L23")) << terminal.output();
            std::size_t before = terminal.output().size();
            terminal.write("\x1b[6~");
            EXPECT_TRUE(terminal.wait_for("L40", 10000, before)) << terminal.output().substr(before);
            terminal.write("q");
        }
        exit_session(terminal);
    }
}

// The session's request to switch line wrap on reaches the terminal as one
// to switch it off; so that the person's terminal does not keep wrap off
// after the session, the bridge sends one wrap-on request as it ends, by
// "exit" or by an ending signal, when its output is a terminal and a request
// was rewritten. Never otherwise: not into a pipe, not after a session that
// asked for nothing.
TEST(morvex_pty, wrap_is_switched_back_on_at_the_end)
{
    const std::string wrap_on = "\x1b[?7h", wrap_off = "\x1b[?7l";
    struct row {
        const char *scenario;
        bool request;      // the session asks for wrap on
        int signal_number; // 0: the session ends by "exit"
        child_io io;
        int expected;      // wrap-on requests that reach the output
    } rows[] = {
        {"exit after a request", true, 0, child_io::terminal, 1},
        {"SIGTERM after a request", true, SIGTERM, child_io::terminal, 1},
        {"SIGHUP after a request", true, SIGHUP, child_io::terminal, 1},
        {"exit without a request", false, 0, child_io::terminal, 0},
        {"SIGTERM without a request", false, SIGTERM, child_io::terminal, 0},
        {"output into a pipe", true, 0, child_io::terminal_input, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.scenario);
        morvex_fixture fixture;
        child_process terminal;
        ASSERT_TRUE(start_session(terminal, fixture, {.io = r.io})) << terminal.output();
        // Twice, so that the end still sends only one.
        terminal.write(r.request ? "printf '\\033[?7h\\033[?7h'; echo done-$((1+1))\r" : "echo done-$((1+1))\r");
        ASSERT_TRUE(terminal.wait_for("done-2\r\n")) << terminal.output();
        if (r.signal_number == 0)
            terminal.write("exit\r");
        else
            kill(terminal.pid(), r.signal_number);
        auto result = terminal.wait_exit();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, r.signal_number);
        const std::string &output = terminal.output();
        std::size_t count = 0;
        for (std::size_t at = 0; (at = output.find(wrap_on, at)) != std::string::npos; ++at)
            ++count;
        EXPECT_EQ(count, static_cast<std::size_t>(r.expected)) << output;
        if (r.expected > 0) {
            EXPECT_TRUE(output.ends_with(wrap_on)) << output;
        }
        EXPECT_EQ(output.find(wrap_off) != std::string::npos, r.request) << output;
    }
}

// SIGTERM in command mode ends the command processor and everything it
// started, background jobs in groups of their own included, then the
// bridge by SIGTERM; a hang-up (SIGHUP) does the same.
TEST(morvex_pty, sigterm_ends_the_command_processor_tree)
{
    for (int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        morvex_fixture fixture;
        auto records = fixture.root / "rec";
        std::filesystem::create_directory(records);
        auto processor = fixture.bin() / "cmd";
        write_script(processor, "#!/bin/sh\n"
                                                "sleep 300 & a=$!\n"
                                                "setsid sleep 301 & b=$!\n"
                                                "echo \"$$ $a $b\" > '" + records.string() + "/ids.tmp'\n"
                                                "mv '" + records.string() + "/ids.tmp' '" + records.string() + "/ids'\n"
                                                "wait\n");
        auto env = fixture.environment();
        env.push_back("COMSPEC=" + processor.string());
        child_process terminal;
        ASSERT_TRUE(terminal.start({.path = MORVEX_BINARY, .args = {"/c"}, .env = env, .cwd = fixture.work().string()}, on_terminal));
        wait_until([&] { return std::filesystem::exists(records / "ids"); });
        std::istringstream ids(read_file(records / "ids"));
        pid_t shell = 0, job = 0, detached = 0;
        ASSERT_TRUE(ids >> shell >> job >> detached);
        // The detached job may not have made its session yet; either way it is
        // the processor's child.
        kill(terminal.pid(), signal_number);
        auto result = terminal.wait_exit();
        EXPECT_EQ(result.signal, signal_number);
        for (pid_t pid : {shell, job, detached}) {
            SCOPED_TRACE(pid);
            EXPECT_TRUE(ends_soon(pid));
        }
    }
}

// A hang-up of a "/c" bridge (its window closed, or SIGHUP) reaches the
// command processor's tree as a hang-up, as it would under `sh -c`: a job
// under nohup lives on, the rest of the tree ends, and the bridge ends by
// SIGHUP. SIGTERM reaches the tree as SIGTERM, which nohup does not keep off.
TEST(morvex_pty, command_mode_passes_a_hang_up_on_as_a_hang_up)
{
    struct row {
        const char *why;
        int sent; // to the bridge; 0: its terminal is closed
        int ended_by;
        bool nohup_job_lives;
    } rows[] = {
        {"the terminal closed", 0, SIGHUP, true},
        {"SIGHUP", SIGHUP, SIGHUP, true},
        {"SIGTERM", SIGTERM, SIGTERM, false},
    };
    const std::string tag = std::to_string(getpid());
    const std::string nohup_command = "sleep" + std::string(1, '\0') + "213." + tag + std::string(1, '\0');
    const std::string waited_command = "sleep" + std::string(1, '\0') + "103." + tag + std::string(1, '\0');
    leftover_killer cleanup{{nohup_command, waited_command}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        morvex_fixture fixture;
        auto processor = fixture.bin() / "cmd";
        write_script(processor, "#!/bin/sh\n"
                                "nohup sleep 213." + tag + " >/dev/null 2>&1 &\n"
                                "sleep 103." + tag + "\n");
        auto env = fixture.environment();
        env.push_back("COMSPEC=" + processor.string());
        child_process terminal;
        ASSERT_TRUE(terminal.start({.path = MORVEX_BINARY, .args = {"/c"}, .env = env, .cwd = fixture.work().string()},
                                   on_terminal));
        // nohup has made SIGHUP ignored once it is sleep.
        ASSERT_TRUE(wait_until([&] { return process_running(nohup_command) && process_running(waited_command); }));
        if (r.sent == 0)
            terminal.close_input();
        else
            ASSERT_EQ(kill(terminal.pid(), r.sent), 0);
        auto result = terminal.wait_exit();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, r.ended_by);
        EXPECT_TRUE(wait_until([&] { return !process_running(waited_command); }));
        // The bridge sent the tree its signal before it ended; one that is
        // ignored is gone at once.
        if (r.nohup_job_lives)
            EXPECT_TRUE(process_running(nohup_command));
        else
            EXPECT_TRUE(wait_until([&] { return !process_running(nohup_command); }));
        cleanup.kill_them();
        ASSERT_TRUE(wait_until([&] { return !process_running(nohup_command); }));
    }
}

// While the command processor of "/c" runs, the terminal's interrupt and
// quit keys are the command processor's to decide on, as for any command
// that a shell waits for: one that traps them runs on and the bridge ends
// with its status; one that does not ends by them, and so does the bridge,
// as a shell would. Sent to the bridge alone from outside, they end nothing.
TEST(morvex_pty, command_processor_decides_on_the_terminal_keys)
{
    struct row {
        const char *why;
        const char *trap;  // the command processor's
        const char *keys;  // typed, or "" when `sent` goes to the bridge
        int sent;
        int status;        // the bridge's exit status, or
        int ended_by;      // the signal that ended it
        bool ran_on;
    } rows[] = {
        {"Ctrl+C, trapped", "trap 'echo caught' INT", "\x03", 0, 0, 0, true},
        {"Ctrl+\\, trapped", "trap 'echo caught' QUIT", "\x1c", 0, 0, 0, true},
        {"Ctrl+C, not trapped", ":", "\x03", 0, -1, SIGINT, false},
        {"Ctrl+\\, not trapped", ":", "\x1c", 0, -1, SIGQUIT, false},
        {"SIGINT to the bridge", ":", "", SIGINT, 0, 0, true},
        {"SIGQUIT to the bridge", ":", "", SIGQUIT, 0, 0, true},
    };
    // SIGQUIT would dump the command processor's core, which only litters.
    rlimit saved_core{};
    getrlimit(RLIMIT_CORE, &saved_core);
    rlimit no_core{0, saved_core.rlim_max};
    setrlimit(RLIMIT_CORE, &no_core);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        morvex_fixture fixture;
        auto processor = fixture.bin() / "cmd";
        write_script(processor, std::string("#!/bin/sh\n") + r.trap +
                                    "\necho ready\nread line\nread line\necho \"ran-on-$line\"\n");
        auto env = fixture.environment();
        env.push_back("COMSPEC=" + processor.string());
        child_process terminal;
        ASSERT_TRUE(terminal.start({.path = MORVEX_BINARY, .args = {"/c"}, .env = env, .cwd = fixture.work().string()},
                                   on_terminal));
        ASSERT_TRUE(terminal.wait_for("ready")) << terminal.output();
        if (r.sent != 0) {
            ASSERT_EQ(kill(terminal.pid(), r.sent), 0);
        } else {
            ASSERT_TRUE(terminal.write(r.keys));
        }
        if (r.ran_on && r.sent == 0) {
            EXPECT_TRUE(terminal.wait_for("caught")) << terminal.output();
        }
        // Two lines: a trapped key may or may not end the first read.
        (void)terminal.write("one\r");
        (void)terminal.write("two\r");
        auto result = terminal.wait_exit();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, r.ended_by);
        EXPECT_EQ(result.exit_code, r.status);
        EXPECT_EQ(result.out.find("ran-on-") != std::string::npos, r.ran_on) << result.out;
    }
    setrlimit(RLIMIT_CORE, &saved_core);
}

// Ctrl+C stops a loop of "/c" bridges under an interactive bash, as it stops
// a loop of `sh -c`: the command processor dies of SIGINT and the bridge
// ends by SIGINT too, so bash sees the key rather than a command that
// handled it and went on. For a single bridge the shell reports 130.
TEST(morvex_pty, ctrl_c_stops_a_shell_loop_of_command_mode)
{
    morvex_fixture fixture;
    auto processor = fixture.bin() / "cmd";
    write_script(processor, "#!/bin/sh\nshift\nexec /bin/sh -c \"$1\"\n");
    // A duration of its own, so that no other test's sleep is taken for ours.
    const std::string duration = "29.6" + std::to_string(getpid());
    const std::string sleep_command = "sleep" + std::string(1, '\0') + duration + std::string(1, '\0');
    leftover_killer cleanup{{sleep_command}};
    program_run shell{.path = "/bin/bash", .env = fixture.environment(), .cwd = fixture.work().string()};
    shell.args = {"--norc", "--noprofile", "--noediting", "-i"};
    std::erase(shell.env, std::string("PS1=$ "));
    shell.env.push_back("PS1=outer> ");
    shell.env.push_back("COMSPEC=" + processor.string());
    child_process terminal;
    ASSERT_TRUE(terminal.start(shell, on_terminal));
    ASSERT_TRUE(terminal.wait_for("outer> ")) << terminal.output();

    std::size_t from = terminal.output().size();
    ASSERT_TRUE(terminal.write(std::string("for i in 1 2 3; do ") + MORVEX_BINARY + " /c 'sleep " + duration +
                               "'; echo \"iter-$i-rc-$?\"; done\r"));
    ASSERT_TRUE(wait_until([&] { return process_running(sleep_command); }));
    ASSERT_TRUE(terminal.write("\x03"));
    // Well before the next iteration's sleep would end.
    ASSERT_TRUE(terminal.wait_for("outer> ", 10000, from)) << terminal.output().substr(from);
    EXPECT_EQ(terminal.output().find("iter-1-", from), std::string::npos) << terminal.output().substr(from);

    from = terminal.output().size();
    ASSERT_TRUE(terminal.write(std::string(MORVEX_BINARY) + " /c 'sleep " + duration + "'\r"));
    ASSERT_TRUE(wait_until([&] { return process_running(sleep_command); }));
    ASSERT_TRUE(terminal.write("\x03"));
    ASSERT_TRUE(terminal.wait_for("outer> ", 10000, from)) << terminal.output().substr(from);
    from = terminal.output().size();
    ASSERT_TRUE(terminal.write("echo \"status-$?\"\r"));
    EXPECT_TRUE(terminal.wait_for("\r\nstatus-130\r\n", 10000, from)) << terminal.output().substr(from);
    ASSERT_TRUE(terminal.write("exit\r"));
    EXPECT_FALSE(terminal.wait_exit().timed_out);
}

// A `morvex` typed inside a session ends at once with 0 and starts no second
// session program, whatever the person's shell and whether an init-script
// ran first through /bin/sh: dash passes on no variable whose name holds a
// dot, so programs started from it see the guard by its portable name.
TEST(morvex_pty, nested_bridge_ends_at_once_under_each_shell)
{
    struct row {
        const char *shell;
        bool init_script;
        std::string seen;
    } rows[] = {
        {"/bin/bash", false, "MORVEX.LOGIN=1 MORVEX_LOGIN=1 "},
        // The script runs in /bin/sh (dash here) before bash takes over.
        {"/bin/bash", true, "MORVEX.LOGIN=1 MORVEX_LOGIN=1 "},
        {"/bin/dash", false, "MORVEX_LOGIN=1 "},
        {"/bin/dash", true, "MORVEX_LOGIN=1 "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.shell) + (r.init_script ? " after an init-script" : " alone"));
        if (access(r.shell, X_OK) != 0)
            GTEST_SKIP() << r.shell << " is not installed (scripts/install-deps installs it)";
        morvex_fixture fixture;
        auto started = fixture.root / "started";
        // bash, not sh: dash would drop MORVEX.LOGIN on its way to telnetdc.
        write_script(fixture.bin() / "telnetdc", "#!/bin/bash\necho >> '" + started.string() +
                                                                     "'\nexec '" TELNETDC_BINARY "' \"$@\"\n");
        std::filesystem::create_symlink(MORVEX_BINARY, fixture.bin() / "morvex");
        if (r.init_script) {
            // `set --` shows that what the script does to its positional
            // parameters cannot reach the session's variables.
            write_file(fixture.etc() / "morvex_config",
                                       "init-script \"set -- changed; export GREETING=from-init\"\n");
        }
        auto env = fixture.environment();
        for (auto &variable : env) {
            if (variable.rfind("SHELL=", 0) == 0)
                variable = std::string("SHELL=") + r.shell;
        }
        child_process terminal;
        ASSERT_TRUE(terminal.start({.path = MORVEX_BINARY, .env = env, .cwd = fixture.work().string()}, on_terminal));
        // bash's prompt comes from /etc/bash.bashrc: wait for output, never
        // for a prompt. The typed lines split each marker in two, so only
        // the output holds it whole.
        terminal.write("echo \"<\"\"$(env | grep '^MORVEX' | sort | tr '\\n' ' ')\"\">\"\r");
        EXPECT_TRUE(terminal.wait_for("<" + r.seen + ">\r\n")) << terminal.output();
        terminal.write("echo \"G=$GREETING.\"\r");
        EXPECT_TRUE(terminal.wait_for(r.init_script ? "G=from-init.\r\n" : "G=.\r\n")) << terminal.output();
        terminal.write("morvex; echo \"nested=$?\"\r");
        bool nested_ended = terminal.wait_for("nested=0\r\n");
        EXPECT_TRUE(nested_ended) << terminal.output();
        EXPECT_EQ(read_file(started), "\n") << "one session program, not two";
        if (!nested_ended)
            continue; // a second session holds the terminal; the destructor ends it
        exit_session(terminal);
    }
}

// Another process holds the bridge's socket name before the bridge starts
// (abstract names have no owner, and process ids are predictable): the
// session still runs end to end, over a pair that has no name.
TEST(morvex_pty, taken_socket_name_cannot_stop_the_session)
{
    morvex_fixture fixture;
    child_process terminal;
    // The shell waits for a line, then becomes the bridge under its own id.
    ASSERT_TRUE(terminal.start(fixture.bridge_after("read -r go &&"), on_terminal));
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "\\socket\\morvex.%d", static_cast<int>(terminal.pid()));
    int squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(squatter, 0);
    ASSERT_EQ(bind(squatter, reinterpret_cast<const sockaddr *>(&name), sizeof name), 0) << std::strerror(errno);
    ASSERT_EQ(listen(squatter, 1), 0);

    terminal.write("go\r");
    ASSERT_TRUE(terminal.wait_for("$ ")) << terminal.output();
    terminal.write("echo taken-$((6*7))\r");
    EXPECT_TRUE(terminal.wait_for("taken-42\r\n")) << terminal.output();
    auto result = exit_session(terminal);
    EXPECT_EQ(result.out.find("Cannot open socket pipe!"), std::string::npos) << result.out;
    expect_terminal_as_it_was(terminal);
    EXPECT_LT(accept(squatter, nullptr, nullptr), 0) << "the squatter got a connection";
    close(squatter);
}

// A job that the command processor's tree starts and leaves, re-parented
// when its parent ends, is ended by SIGTERM too, as is the command processor
// that sleeps meanwhile. The bridge runs under a shell that stays, as from a
// person's shell: were the bridge the terminal's session leader, its end
// would hang up the job anyway.
TEST(morvex_pty, sigterm_in_command_mode_ends_orphans_too)
{
    morvex_fixture fixture;
    // Durations of their own, so that no other test's sleep is taken for ours.
    std::string tag = std::to_string(getpid());
    std::string orphan_duration = "305." + tag, sleeper_duration = "306." + tag;
    auto bridge_record = fixture.root / "bridge";
    auto processor = fixture.bin() / "cmd";
    write_script(processor, "#!/bin/sh\n"
                                            "echo $PPID > '" + bridge_record.string() + "'\n"
                                            "(sleep " + orphan_duration + " &)\n"
                                            "echo ready\n"
                                            "sleep " + sleeper_duration + "\n");
    const std::string orphan_command = "sleep" + std::string(1, '\0') + orphan_duration + std::string(1, '\0');
    const std::string sleeper_command = "sleep" + std::string(1, '\0') + sleeper_duration + std::string(1, '\0');
    leftover_killer cleanup{{orphan_command, sleeper_command}};
    auto env = fixture.environment();
    env.push_back("COMSPEC=" + processor.string());
    child_process terminal;
    ASSERT_TRUE(terminal.start({.path = "/bin/sh",
                                .args = {"-c", "\"$0\" /c; echo \"bridge-status-$?\"; read -r line", MORVEX_BINARY},
                                .env = env,
                                .cwd = fixture.work().string()}, on_terminal));
    ASSERT_TRUE(terminal.wait_for("ready")) << terminal.output();
    wait_until([&] { return process_running(orphan_command) && process_running(sleeper_command); });
    ASSERT_TRUE(process_running(orphan_command));
    ASSERT_TRUE(process_running(sleeper_command));
    pid_t bridge = std::atoi(read_file(bridge_record).c_str());
    ASSERT_GT(bridge, 0);

    kill(bridge, SIGTERM);
    EXPECT_TRUE(terminal.wait_for("bridge-status-" + std::to_string(128 + SIGTERM))) << terminal.output();
    wait_until([&] { return !process_running(orphan_command) && !process_running(sleeper_command); });
    EXPECT_FALSE(process_running(orphan_command)) << "the orphan survived";
    EXPECT_FALSE(process_running(sleeper_command));
}

// The session's terminal has the size of the bridge's terminal at the start
// and after a resize, so that full-screen programs draw for the window that
// a person sees.
TEST(morvex_pty, window_size_follows_the_terminal)
{
    morvex_fixture fixture;
    child_process terminal;
    ASSERT_TRUE(start_session(terminal, fixture, {.io = child_io::terminal, .rows = 24, .columns = 200}))
        << terminal.output();
    EXPECT_TRUE(session_reports_size(terminal, "24 200")) << terminal.output();
    ASSERT_TRUE(terminal.set_window_size(33, 91));
    EXPECT_TRUE(session_reports_size(terminal, "33 91")) << terminal.output();
    exit_session(terminal);
    expect_terminal_as_it_was(terminal);
}

// Resizes while the session floods the terminal with output: every byte
// arrives once and in order, and the session ends up with the last size.
TEST(morvex_pty, resizes_during_a_flood_lose_nothing)
{
    morvex_fixture fixture;
    child_process terminal;
    ASSERT_TRUE(start_session(terminal, fixture)) << terminal.output();
    constexpr int lines = 150000;
    const std::string command = "seq 1 " + std::to_string(lines) + "; echo flood-$((1+1))-done";
    const std::size_t start = terminal.output().size();
    terminal.write(command + "\r");

    struct resize {
        int after_line; // the size changes once this line has shown
        unsigned short rows, columns;
    } resizes[] = {{20000, 40, 120}, {60000, 30, 100}, {100000, 50, 132}, {140000, 33, 91}};
    std::size_t from = start;
    for (const auto &r : resizes) {
        SCOPED_TRACE(r.after_line);
        std::string marker = "\r\n" + std::to_string(r.after_line) + "\r\n";
        ASSERT_TRUE(terminal.wait_for(marker, 30000, from));
        from = terminal.output().find(marker, from);
        ASSERT_TRUE(terminal.set_window_size(r.rows, r.columns));
    }
    ASSERT_TRUE(terminal.wait_for("\r\nflood-2-done\r\n", 30000, from));

    std::string expected = command + "\r\n";
    for (int line = 1; line <= lines; ++line)
        expected += std::to_string(line) + "\r\n";
    expected += "flood-2-done\r\n";
    std::string arrived = terminal.output().substr(start, expected.size());
    EXPECT_TRUE(arrived == expected) << "the first byte out of place: "
                                     << std::mismatch(arrived.begin(), arrived.end(), expected.begin()).first -
                                            arrived.begin();
    EXPECT_TRUE(session_reports_size(terminal, "33 91")) << terminal.output().substr(start + expected.size());
    exit_session(terminal);
}

// A bridge stopped under a job-control shell (from outside: Ctrl+Z itself
// reaches the session as a byte) gives the terminal back while it is
// stopped, the shell's cooked settings; `fg` makes it raw again and tells the
// session the size, which may have changed meanwhile: a typed line shows
// once, Ctrl+C reaches the session. Continued in the background (`bg`), it
// leaves the terminal to the shell until it is brought back. Started with `&`,
// it is stopped (SIGTTOU) as it makes the terminal raw, before the exchange:
// `fg` makes it raw all the same.
TEST(morvex_pty, stop_and_continue_under_a_job_control_shell)
{
    struct row {
        const char *why;
        int signal_number; // 0: started with `&`
        bool background;   // bg first: its read of the terminal stops it again
    } rows[] = {
        {"started with &", 0, false},
        {"SIGTSTP", SIGTSTP, false},
        {"SIGTTIN", SIGTTIN, false},
        {"SIGTTOU", SIGTTOU, false},
        {"SIGSTOP, which cannot be caught", SIGSTOP, false},
        {"SIGTSTP, bg, then fg", SIGTSTP, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        morvex_fixture fixture;
        program_run shell{.path = "/bin/bash", .env = fixture.environment(morvex_fixture::telnetdc_directory()),
                          .cwd = fixture.work().string()};
        shell.args = {"--norc", "--noprofile", "--noediting", "-i"};
        std::erase(shell.env, std::string("PS1=$ "));
        shell.env.push_back("PS1=outer> ");
        child_process terminal;
        ASSERT_TRUE(terminal.start(shell, on_terminal));
        ASSERT_TRUE(terminal.wait_for("outer> ")) << terminal.output();
        const termios cooked = terminal.attributes();
        std::size_t from = terminal.output().size();
        // The session's prompt is "$ ", which the echoed command must not show.
        const bool with_ampersand = r.signal_number == 0;
        ASSERT_TRUE(terminal.write(std::string("PS1=\\$\\  ") + MORVEX_BINARY + (with_ampersand ? " &\r" : "\r")));
        ASSERT_TRUE(terminal.wait_for(with_ampersand ? "outer> " : "$ ", 10000, from)) << terminal.output();
        pid_t bridge = child_named(terminal.pid(), "morvex");
        ASSERT_GT(bridge, 0);
        auto stopped = [bridge] { return wait_until([bridge] { return stat_field(bridge, 3) == "T"; }); };
        if (!with_ampersand) {
            expect_raw(terminal.attributes());
            from = terminal.output().size();
            ASSERT_EQ(kill(bridge, r.signal_number), 0);
            ASSERT_TRUE(terminal.wait_for("outer> ", 10000, from)) << terminal.output();
        }
        ASSERT_TRUE(stopped());
        from = terminal.output().size();
        ASSERT_TRUE(terminal.write("stty -a\r"));
        ASSERT_TRUE(terminal.wait_for("outer> ", 10000, from)) << terminal.output();
        std::string settings = terminal.output().substr(from);
        ASSERT_NE(settings.find("icanon"), std::string::npos) << settings;
        for (const char *off : {"-isig", "-icanon", "-echo "})
            EXPECT_EQ(settings.find(off), std::string::npos) << off << ": " << settings;
        EXPECT_EQ(terminal.attributes().c_lflag, cooked.c_lflag);
        if (r.background) {
            from = terminal.output().size();
            ASSERT_TRUE(terminal.write("bg\r"));
            ASSERT_TRUE(terminal.wait_for("outer> ", 10000, from)) << terminal.output();
            ASSERT_TRUE(stopped()) << "not stopped again by its read";
            EXPECT_EQ(terminal.attributes().c_lflag, cooked.c_lflag) << "taken raw from the background";
        }
        ASSERT_TRUE(terminal.set_window_size(31, 101));

        ASSERT_TRUE(terminal.write("fg\r"));
        EXPECT_TRUE(wait_until([&] { return (terminal.attributes().c_lflag & (ECHO | ICANON | ISIG)) == 0; }))
            << "not raw again";
        EXPECT_TRUE(session_reports_size(terminal, "31 101")) << terminal.output();
        from = terminal.output().size();
        ASSERT_TRUE(terminal.write("echo once-$((6*7))\r"));
        ASSERT_TRUE(terminal.wait_for("once-42\r\n", 10000, from)) << terminal.output();
        const std::string shown = terminal.output().substr(from);
        EXPECT_EQ(shown.find("echo once"), shown.rfind("echo once")) << "echoed twice: " << shown;

        const std::string duration = interruptible_duration();
        const std::string sleeper = "sleep" + std::string(1, '\0') + duration + std::string(1, '\0');
        leftover_killer cleanup{{sleeper}};
        ASSERT_TRUE(terminal.write("sleep " + duration + "\r"));
        ASSERT_TRUE(wait_until([&] { return process_running(sleeper); }));
        from = terminal.output().size();
        ASSERT_TRUE(terminal.write("\x03"));
        EXPECT_TRUE(terminal.wait_for("$ ", 10000, from)) << terminal.output();
        EXPECT_NE(stat_field(bridge, 3), "") << "Ctrl+C ended the bridge";

        from = terminal.output().size();
        ASSERT_TRUE(terminal.write("exit\r"));
        ASSERT_TRUE(terminal.wait_for("outer> ", 10000, from)) << terminal.output();
        EXPECT_EQ(terminal.attributes().c_lflag, cooked.c_lflag);
        ASSERT_TRUE(terminal.write("exit\r"));
        EXPECT_FALSE(terminal.wait_exit().timed_out);
    }
}

// A stop that lands inside the bridge's first switch of the terminal to raw
// mode (held there by a preloaded tcsetattr, before or after the real call),
// then `bg`, then `fg`: once in the foreground again the terminal is raw, a
// typed line shows once; while the shell has the terminal it is the shell's.
// A SIGSTOP, which nothing blocks, followed by `bg` while the switch is held
// must not leave the terminal raw under the shell's prompt.
TEST(morvex_pty, stop_inside_the_switch_to_raw_mode)
{
    struct row {
        const char *why;
        const char *at;   // where the switch is held: before or after tcsetattr
        int signal_number;
        bool bg_while_held;
    } rows[] = {
        {"SIGTSTP after the switch", "after", SIGTSTP, false},
        {"SIGTSTP before the switch", "before", SIGTSTP, false},
        {"SIGSTOP and bg before the switch", "before", SIGSTOP, true},
        {"SIGSTOP and bg after the switch", "after", SIGSTOP, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        morvex_fixture fixture;
        const auto gate = fixture.root / "gate";
        std::filesystem::create_directory(gate);
        program_run shell{.path = "/bin/bash", .env = fixture.environment(morvex_fixture::telnetdc_directory()),
                          .cwd = fixture.work().string()};
        shell.args = {"--norc", "--noprofile", "--noediting", "-i"};
        std::erase(shell.env, std::string("PS1=$ "));
        shell.env.push_back("PS1=outer> ");
        shell.env.push_back("TERMINAL_SWITCH_GATE=" + gate.string());
        shell.env.push_back(std::string("TERMINAL_SWITCH_GATE_AT=") + r.at);
        // The sanitizer's runtime wants to be loaded first; the gate is.
        for (auto &entry : shell.env)
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
                entry += ":verify_asan_link_order=0";
        child_process terminal;
        ASSERT_TRUE(terminal.start(shell, on_terminal));
        ASSERT_TRUE(terminal.wait_for("outer> ")) << terminal.output();
        const termios cooked = terminal.attributes();
        auto is_raw = [&] { return (terminal.attributes().c_lflag & (ECHO | ICANON | ISIG)) == 0; };
        auto prompt_after = [&](const std::string &typed) {
            std::size_t from = terminal.output().size();
            return terminal.write(typed) && terminal.wait_for("outer> ", 10000, from);
        };

        ASSERT_TRUE(terminal.write(std::string("PS1=\\$\\  LD_PRELOAD=") + TERMINAL_SWITCH_GATE_LIBRARY + " " +
                                   MORVEX_BINARY + "\r"));
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(gate / "inside"); }));
        pid_t bridge = child_named(terminal.pid(), "morvex");
        ASSERT_GT(bridge, 0);
        auto stopped = [bridge] { return stat_field(bridge, 3) == "T"; };
        // Stopped at once, or the stop waits until the switch is done.
        auto stop_pending = [bridge] {
            std::string status = read_file("/proc/" + std::to_string(bridge) + "/status");
            auto shared = status.find("ShdPnd:");
            return shared != std::string::npos &&
                   (std::stoull(status.substr(shared + 7), nullptr, 16) & (1ull << (SIGTSTP - 1))) != 0;
        };
        const std::size_t before_stop = terminal.output().size();
        ASSERT_EQ(kill(bridge, r.signal_number), 0);
        ASSERT_TRUE(wait_until([&] { return stopped() || stop_pending(); }));
        if (r.bg_while_held) {
            ASSERT_TRUE(stopped());
            ASSERT_TRUE(terminal.wait_for("outer> ", 10000, before_stop)) << terminal.output();
            // Continued in the background, where it goes on holding.
            ASSERT_TRUE(prompt_after("bg\r")) << terminal.output();
            write_file(gate / "go", "");
        } else {
            write_file(gate / "go", "");
            ASSERT_TRUE(wait_until(stopped));
            ASSERT_TRUE(terminal.wait_for("outer> ", 10000, before_stop)) << terminal.output();
            EXPECT_EQ(terminal.attributes().c_lflag, cooked.c_lflag);
            // The continue wakes it at once: a stop seen after the prompt is
            // a new one.
            ASSERT_TRUE(prompt_after("bg\r")) << terminal.output();
        }
        // In the background it is stopped again (its read of the terminal,
        // or its change of it), and leaves the terminal to the shell.
        ASSERT_TRUE(wait_until(stopped));
        EXPECT_EQ(terminal.attributes().c_lflag, cooked.c_lflag) << "raw under the shell";

        ASSERT_TRUE(terminal.write("fg\r"));
        EXPECT_TRUE(wait_until(is_raw)) << "not raw again";
        std::size_t from = terminal.output().size();
        ASSERT_TRUE(terminal.write("echo once-$((6*7))\r"));
        ASSERT_TRUE(terminal.wait_for("once-42\r\n", 10000, from)) << terminal.output();
        const std::string shown = terminal.output().substr(from);
        EXPECT_EQ(shown.find("echo once"), shown.rfind("echo once")) << "echoed twice: " << shown;
        EXPECT_TRUE(is_raw()) << "cooked after fg";

        ASSERT_TRUE(prompt_after("exit\r")) << terminal.output();
        EXPECT_EQ(terminal.attributes().c_lflag, cooked.c_lflag);
        ASSERT_TRUE(terminal.write("exit\r"));
        EXPECT_FALSE(terminal.wait_exit().timed_out);
    }
}

// A terminal that is not the bridge's controlling one (`setsid morvex <
// /dev/ttyS0`) has no foreground that the bridge could be out of: a stop
// gives it back, a continue takes it raw again, and the end restores it.
TEST(morvex_pty, stop_and_continue_on_a_terminal_that_does_not_control_the_bridge)
{
    morvex_fixture fixture;
    program_run run = fixture.bridge_run();
    run.path = "/usr/bin/setsid";
    run.args = {"-w", MORVEX_BINARY};
    child_process terminal;
    ASSERT_TRUE(terminal.start(run, on_terminal) && terminal.wait_for("$ ")) << terminal.output();
    pid_t bridge = child_named(terminal.pid(), "morvex");
    ASSERT_GT(bridge, 0);
    // In a session of its own it outlives the terminal: a failed test ends it.
    struct ender {
        pid_t pid;
        ~ender()
        {
            if (::testing::Test::HasFailure())
                kill(pid, SIGKILL);
        }
    } end_on_failure{bridge};
    // Its process group is orphaned: the system drops the stop itself, and
    // no SIGCONT follows. Waited for until the bridge has taken it.
    ASSERT_EQ(kill(bridge, SIGTSTP), 0);
    ASSERT_TRUE(wait_until([bridge] {
        std::string status = read_file("/proc/" + std::to_string(bridge) + "/status");
        auto shared = status.find("ShdPnd:");
        return shared != std::string::npos &&
               (std::stoull(status.substr(shared + 7), nullptr, 16) & (1ull << (SIGTSTP - 1))) == 0;
    }));
    terminal.write("echo still-$((6*7))\r");
    EXPECT_TRUE(terminal.wait_for("still-42\r\n")) << terminal.output();
    expect_raw(terminal.attributes());
    exit_session(terminal);
    expect_terminal_as_it_was(terminal);
}
