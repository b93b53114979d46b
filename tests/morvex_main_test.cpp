#include "morvex_fixture.h"
#include "child_process.h"
#include "processes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using std::filesystem::path;

// A session program in place of telnetdc that records what it was given
// into `records`, then does the handshake and sends one line of output.
std::string recording_session_program(const path &records)
{
    return "#!/bin/sh\n"
           "rec='" + records.string() + "'\n"
           "printf '%s\\n' \"$#\" \"$1\" \"$2\" \"$3\" > \"$rec/args\"\n"
           "tr '\\0' '\\n' < /proc/$$/environ > \"$rec/environ\"\n"
           "s0=$(readlink /proc/$$/fd/0) s1=$(readlink /proc/$$/fd/1) s2=$(readlink /proc/$$/fd/2)\n"
           "printf '%s\\n' \"$s0\" \"$s1\" \"$s2\" > \"$rec/std\"\n"
           "readlink /proc/$$/fd/$1 > \"$rec/socket\"\n"
           "ls -l /proc/$$/fd > \"$rec/fds\"\n"
           // IAC DO TERMINAL-TYPE, IAC SB TERMINAL-TYPE SEND IAC SE
           "printf '\\377\\375\\030\\377\\372\\030\\001\\377\\360' >&$1\n"
           "dd bs=64 count=1 <&$1 2>/dev/null | od -An -tx1 | tr -s ' \\n' '  ' > \"$rec/reply\"\n"
           // Ten bytes of acknowledgement, then the session's output.
           "printf '\\377\\373\\001\\377\\373\\003\\377\\361\\377\\361' >&$1\n"
           "printf 'SESSION-OUTPUT\\n' >&$1\n";
}

// A command processor in place of COMSPEC that records its arguments and
// environment, then exits with status 3.
std::string recording_command_processor(const path &records)
{
    return "#!/bin/sh\n"
           "rec='" + records.string() + "'\n"
           "printf '%s|' \"$0\" \"$#\" \"$@\" > \"$rec/args\"\n"
           "tr '\\0' '\\n' < /proc/$$/environ > \"$rec/environ\"\n"
           "exit 3\n";
}

program_run bridge_run(const morvex_fixture &fixture, std::vector<std::string> env,
                       std::vector<std::string> args = {})
{
    return {.path = MORVEX_BINARY, .args = std::move(args), .env = std::move(env),
            .cwd = fixture.work().string()};
}

// Runs the bridge with `configuration` as its file and the recording session
// program as telnetdc, which records into `records` (made here).
program_result run_recorded(const morvex_fixture &fixture, const path &records,
                            const std::string &configuration)
{
    std::filesystem::create_directory(records);
    write_script(fixture.bin() / "telnetdc", recording_session_program(records));
    write_file(fixture.etc() / "morvex_config", configuration);
    return run_program(bridge_run(fixture, fixture.environment()));
}

} // namespace

// MORVEX.LOGIN, or MORVEX_LOGIN for shells that drop dotted names, marks the
// inside of a session: either defined, even empty, the bridge ends at once
// with 0 in both modes, starting and printing nothing.
TEST(morvex_main, login_guard_ends_at_once)
{
    for (const char *guard : {"MORVEX.LOGIN=", "MORVEX.LOGIN=1", "MORVEX_LOGIN=", "MORVEX_LOGIN=1"}) {
        for (bool command_mode : {false, true}) {
            SCOPED_TRACE(std::string(guard) + " command mode " + (command_mode ? "on" : "off"));
            morvex_fixture fixture;
            auto records = fixture.root / "rec";
            std::filesystem::create_directory(records);
            write_script(fixture.bin() / "telnetdc", recording_session_program(records));
            write_script(fixture.bin() / "cmd", recording_command_processor(records));
            auto env = fixture.environment();
            env.push_back(guard);
            env.push_back("COMSPEC=" + (fixture.bin() / "cmd").string());
            // A broken configuration would end the run with -1 if it were read.
            write_file(fixture.etc() / "morvex_config", "no-such-keyword x\n");
            auto result = run_program(bridge_run(fixture, env, command_mode ? std::vector<std::string>{"/c", "x"}
                                                                            : std::vector<std::string>{}));
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(std::filesystem::is_empty(records));
        }
    }
}

// --help, -h and --version as the one argument print on standard output and
// end with 0, starting nothing, inside a session too. Any other argument list
// is taken as always: a session, its arguments ignored.
TEST(morvex_main, help_and_version_only_as_the_one_argument)
{
    struct row {
        std::vector<std::string> args;
        const char *printed; // nullptr: a session runs
    } rows[] = {
        {{"--help"}, "usage"},
        {{"-h"}, "usage"},
        {{"--version"}, "version"},
        {{"--help", "x"}, nullptr},
        {{"-h", "-h"}, nullptr},
        {{"--version", "--help"}, nullptr},
        {{"--Help"}, nullptr},
        {{"-help"}, nullptr},
        {{"--vers"}, nullptr}, // no abbreviations
        {{"-v"}, nullptr},
    };
    for (const row &r : rows) {
        for (bool in_session : {false, true}) {
            SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : "") +
                         (in_session ? ", inside a session" : ""));
            morvex_fixture fixture;
            auto records = fixture.root / "rec";
            std::filesystem::create_directory(records);
            write_script(fixture.bin() / "telnetdc", recording_session_program(records));
            auto env = fixture.environment();
            if (in_session)
                env.push_back("MORVEX.LOGIN=1");
            auto result = run_program(bridge_run(fixture, env, r.args));
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, "");
            std::string printed = r.printed == nullptr ? "" : r.printed;
            if (printed == "version") {
                EXPECT_EQ(result.out, std::string("morvex ") + PROJECT_VERSION_TEXT + "\n");
            } else if (printed == "usage") {
                for (const char *part : {"Usage: morvex ", "morvex /c", "--version", "/etc/morvex_config", "ETC",
                                         "COMSPEC", "PATH", "MORVEX.LOGIN", "Exit status", "255", "127", "255 when\nCOMSPEC is not set",
                                         "See morvex(1).\n"})
                    EXPECT_NE(result.out.find(part), std::string::npos) << part;
            } else {
                EXPECT_EQ(result.out, in_session ? "" : "SESSION-OUTPUT\n");
            }
            EXPECT_EQ(std::filesystem::exists(records / "args"), printed.empty() && !in_session);
        }
    }
}

// A piped script runs in the session: its line feeds arrive as returns, the
// shell runs it, and the bridge ends with 0 when the session ends, whether
// standard input has ended or is still open.
TEST(morvex_main, piped_script_runs_in_the_session)
{
    for (bool keep_open : {false, true}) {
        SCOPED_TRACE(keep_open ? "standard input stays open" : "standard input ends");
        morvex_fixture fixture;
        auto run = fixture.bridge_run();
        run.input = "echo hello-$((6*7))\nexit\n";
        run.keep_input_open = keep_open;
        auto result = run_program(run);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_NE(result.out.find("hello-42\r\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

// The session program gets exactly the argument vector, the environment,
// the standard handles and the handshake that it is owed: the handle number
// of the one socket it holds, the init-script, the working directory;
// MORVEX.LOGIN=1 and MORVEX_LOGIN=1; /dev/null for a bridge without a
// terminal; the 10-byte terminal-type reply. Its acknowledgement never
// shows, its output does.
TEST(morvex_main, session_program_gets_arguments_environment_and_handshake)
{
    morvex_fixture fixture;
    auto records = fixture.root / "rec";
    auto result = run_recorded(fixture, records, "init-script \"cd /tmp; echo 'quoted'\"\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "SESSION-OUTPUT\n");
    EXPECT_EQ(result.err, "");

    auto args = read_file(records / "args");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(args, match, std::regex("3\n([0-9]+)\n(.*)\n(.*)\n"))) << args;
    EXPECT_EQ(match[2], "cd /tmp; echo 'quoted'");
    EXPECT_EQ(match[3], fixture.work().string());
    EXPECT_EQ(read_file(records / "socket").rfind("socket:", 0), 0u);

    auto environ_text = read_file(records / "environ");
    EXPECT_NE(environ_text.find("\nMORVEX.LOGIN=1\n"), std::string::npos) << environ_text;
    EXPECT_NE(environ_text.find("\nMORVEX_LOGIN=1\n"), std::string::npos) << environ_text;
    EXPECT_EQ(read_file(records / "std"), "/dev/null\n/dev/null\n/dev/null\n");

    // One socket and none of the bridge's own pipes (its saved handles).
    auto fds = read_file(records / "fds");
    std::size_t sockets = 0;
    for (std::size_t at = 0; (at = fds.find("socket:", at)) != std::string::npos; ++at)
        ++sockets;
    EXPECT_EQ(sockets, 1u) << fds;
    // Pipes that this test process holds itself came to the bridge from
    // outside; any other would be one of the bridge's own handles.
    std::set<std::string> own_pipes;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("pipe:", 0) == 0)
            own_pipes.insert(target);
    }
    std::regex pipe_pattern("pipe:\\[[0-9]+\\]");
    for (std::sregex_iterator at(fds.begin(), fds.end(), pipe_pattern), end; at != end; ++at)
        EXPECT_TRUE(own_pipes.count(at->str())) << fds;

    EXPECT_EQ(read_file(records / "reply"), " ff fa 18 00 61 6e 73 69 ff f0 ");
}

// A configured terminal type is what the reply names, ansi named too; the
// session program takes the whole reply in its first receive.
TEST(morvex_main, configured_terminal_type_is_the_reply)
{
    struct row {
        const char *configuration;
        const char *reply;
    } rows[] = {
        {"terminal-type ansi\n", " ff fa 18 00 61 6e 73 69 ff f0 "},
        {"terminal-type xterm-256color\n", " ff fa 18 00 78 74 65 72 6d 2d 32 35 36 63 6f 6c 6f 72 ff f0 "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.configuration);
        morvex_fixture fixture;
        auto records = fixture.root / "rec";
        auto result = run_recorded(fixture, records, r.configuration);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "SESSION-OUTPUT\n");
        EXPECT_EQ(read_file(records / "reply"), r.reply);
    }
}

// When telnetdc cannot be started the message names the whole command, an
// empty init-script as two double quotes, on the bridge's own standard error
// (its handles are back), and a second line says where telnetdc was looked
// for; the status is -1. "/C" and "/c" with more after it are bridge mode
// too. Control bytes of the init-script are shown escaped, never sent to the
// terminal raw.
TEST(morvex_main, start_failure_names_the_command)
{
    struct row {
        std::vector<std::string> args;
        std::string config;
        std::string shown_script;
    } rows[] = {
        {{}, "", "\"\""},
        {{"/C", "x"}, "", "\"\""},
        {{"/cx"}, "", "\"\""},
        {{}, "init-script \"a  b\"\n", "a  b"},
        // A title request and a byte above ASCII, as \xHH.
        {{}, "init-script \"\\e]2;T\\a\\xe9\"\n", "\\x1b]2;T\\x07\\xe9"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.config + (r.args.empty() ? "" : r.args[0]));
        morvex_fixture fixture;
        write_file(fixture.etc() / "morvex_config", r.config);
        // bin/ is empty: no telnetdc anywhere on PATH.
        auto env = fixture.environment();
        env[0] = "PATH=" + fixture.bin().string();
        auto result = run_program(bridge_run(fixture, env, r.args));
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(result.out, "");
        std::smatch handle;
        ASSERT_TRUE(std::regex_search(result.err, handle, std::regex("^Error running `telnetdc ([0-9]+) ")))
            << result.err;
        EXPECT_EQ(result.err, "Error running `telnetdc " + handle[1].str() + " " + r.shown_script + " " +
                                  fixture.work().string() + "' (No such file or directory)\n" +
                                  "telnetdc is looked for along PATH=" + fixture.bin().string() + "\n");
    }
}

// A configuration error ends the bridge with -1 before anything starts, a
// terminal type that cannot be named as well.
TEST(morvex_main, configuration_error_ends_the_bridge)
{
    struct row {
        const char *content;
        const char *message; // after "File PATH line "
    } rows[] = {
        {"no-such-keyword x\n", "1: unknown keyword `no-such-keyword'\n"},
        {"# fine\nterminal-type \"xterm 256\"\n", "2: invalid terminal type `xterm 256'\n"},
        // A title request is shown, not sent to the terminal.
        {"terminal-type \"\\e]2;TITLE\\a\"\n", "1: invalid terminal type `\\x1b]2;TITLE\\x07'\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.content);
        morvex_fixture fixture;
        write_script(fixture.bin() / "telnetdc", "#!/bin/sh\ntouch started\n");
        write_file(fixture.etc() / "morvex_config", r.content);
        auto result = run_program(bridge_run(fixture, fixture.environment()));
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(result.err, "File " + (fixture.etc() / "morvex_config").string() + " line " + r.message);
        EXPECT_FALSE(std::filesystem::exists(fixture.work() / "started"));
    }
}

// When the pipe's name is taken, the bridge makes an unnamed pair instead:
// no message, and the session program gets a connected socket by number and
// runs its session. The name holds the process id, so it is bound in the
// process that then becomes the bridge.
TEST(morvex_main, taken_socket_name_does_not_stop_the_bridge)
{
    morvex_fixture fixture;
    auto records = fixture.root / "rec";
    std::filesystem::create_directory(records);
    write_script(fixture.bin() / "telnetdc", recording_session_program(records));
    auto env = fixture.environment();
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    child_process bridge;
    ASSERT_TRUE(bridge.start_routine([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "\\socket\\morvex.%d", getpid());
        int taken = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return 120;
        if (chdir(fixture.work().c_str()) != 0)
            return 121;
        char *argv[] = {const_cast<char *>(MORVEX_BINARY), nullptr};
        execve(MORVEX_BINARY, argv, envp.data());
        return 127;
    }));
    bridge.close_input();
    auto result = bridge.wait_exit();
    const std::string &output = result.out, &messages = result.err;
    ASSERT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(messages, "");
    EXPECT_EQ(output, "SESSION-OUTPUT\n");
    EXPECT_EQ(read_file(records / "socket").rfind("socket:", 0), 0u);
    EXPECT_EQ(read_file(records / "reply"), " ff fa 18 00 61 6e 73 69 ff f0 ");
}

// "/c" runs COMSPEC with every argument from "/c" on, unchanged and in
// order, and ends with its status (3 here); neither MORVEX.LOGIN nor
// MORVEX_LOGIN is set for it.
TEST(morvex_main, command_mode_passes_the_arguments)
{
    morvex_fixture fixture;
    auto records = fixture.root / "rec";
    std::filesystem::create_directory(records);
    auto processor = fixture.bin() / "cmd";
    write_script(processor, recording_command_processor(records));
    auto env = fixture.environment();
    env.push_back("COMSPEC=" + processor.string());
    struct row {
        std::vector<std::string> args;
        std::string recorded;
    } rows[] = {
        {{"/c"}, "1|/c|"},
        {{"/c", "a b", "", "/c", "*"}, "5|/c|a b||/c|*|"},
    };
    for (const auto &r : rows) {
        auto result = run_program(bridge_run(fixture, env, r.args));
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(read_file(records / "args"), processor.string() + "|" + r.recorded);
        EXPECT_EQ(read_file(records / "environ").find("MORVEX"), std::string::npos);
    }
}

// "/c" ends as the command processor ended, as a shell reports it: its exit
// status, or 128 + N for signal N. One that cannot be started gets the
// start-failure message and 127 when there is no such file, 126 when it is
// there but cannot be run; PATH is not searched, so a bare name is no file.
// No COMSPEC at all is an error of its own with a message and -1.
TEST(morvex_main, command_mode_ends_with_the_command_processors_status)
{
    morvex_fixture fixture;
    auto shell = fixture.bin() / "cmd";
    write_script(shell, "#!/bin/sh\nshift\nexec /bin/sh -c \"$1\"\n");
    auto not_executable = fixture.root / "plain";
    write_file(not_executable, "echo never\n");
    auto missing = fixture.root / "no-such-program";
    struct row {
        std::string comspec;
        std::vector<std::string> args;
        int status;
        std::string message; // the reason in the start-failure message
    } rows[] = {
        {shell.string(), {"/c", "exit 5"}, 5, ""},
        {shell.string(), {"/c", "exit 0"}, 0, ""},
        {shell.string(), {"/c", "kill -USR1 $$"}, 128 + SIGUSR1, ""},        // ended by a signal
        {missing.string(), {"/c", "x", ""}, 127, "No such file or directory"},
        {"cmd", {"/c", "echo ran"}, 127, "No such file or directory"},      // no PATH search
        {(fixture.root / "plain" / "x").string(), {"/c"}, 127, "Not a directory"},
        {not_executable.string(), {"/c", "x"}, 126, "Permission denied"},
        {fixture.work().string(), {"/c", "x"}, 126, "Permission denied"}, // a directory
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.comspec + " " + r.args.back());
        auto env = fixture.environment();
        env.push_back("COMSPEC=" + r.comspec);
        auto result = run_program(bridge_run(fixture, env, r.args));
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_code, r.status);
        EXPECT_EQ(result.out, "");
        std::string command = r.comspec;
        for (const auto &arg : r.args)
            command += " " + (arg.empty() ? std::string("\"\"") : arg);
        EXPECT_EQ(result.err, r.message.empty() ? "" : "Error running `" + command + "' (" + r.message + ")\n");
    }

    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "COMSPEC empty" : "COMSPEC not set");
        auto none = fixture.environment();
        if (empty)
            none.push_back("COMSPEC=");
        auto result = run_program(bridge_run(fixture, none, {"/c", "x"}));
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(result.err, "COMSPEC is not set: there is no command processor to run\n");
    }

    // The command is shown as every message shows text: neither COMSPEC nor
    // an argument can move the cursor or retitle the terminal.
    auto env = fixture.environment();
    env.push_back("COMSPEC=" + missing.string() + "\x1b]2;T\a");
    auto result = run_program(bridge_run(fixture, env, {"/c", "a\\b"}));
    EXPECT_EQ(result.err, "Error running `" + missing.string() +
                              "\\x1b]2;T\\x07 /c a\\\\b' (No such file or directory)\n");
}

// The orphans that "/c" adopts as a child subreaper are reaped as they end:
// no zombie is left while the command processor runs on, and none of their
// ends ends the bridge before the command processor's own.
TEST(morvex_main, command_mode_reaps_adopted_orphans)
{
    morvex_fixture fixture;
    auto shell = fixture.bin() / "cmd";
    write_script(shell, "#!/bin/sh\nshift\nexec /bin/sh -c \"$1\"\n");
    auto env = fixture.environment();
    env.push_back("COMSPEC=" + shell.string());
    // Each (sleep &) leaves an orphan that ends at once. The bridge's
    // children ($PPID) other than the command processor are counted from
    // /proc until none is left, or until a bound (stretched by
    // failure_bound) when the bridge lets zombies stay; the last count shows.
    const std::string tries = std::to_string(failure_bound(10000) / 50);
    auto result = run_program(bridge_run(
        fixture, env,
        {"/c", "for i in $(seq 40); do (sleep 0.01 &); done; t=0;"
               " while n=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v p=$PPID -v s=$$ '$4 == p && $1 != s' | wc -l);"
               " [ \"$n\" -gt 0 ] && [ $t -lt " + tries + " ]; do t=$((t+1)); sleep 0.05; done;"
               " echo \"$n\"; exit 7"}));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.out, "0\n");
    EXPECT_EQ(result.err, "");
}

// A signal ignored when "/c" starts stays ignored for the command processor
// (nohup; `trap "" SIG` before `exec`): the signal sent to the whole process
// group leaves the command processor running, and the bridge ends with its
// status. SIGINT and SIGQUIT, which the bridge itself ignores while it waits,
// reach the command processor at their default action otherwise, and the
// bridge then ends by the signal that ended the command processor.
TEST(morvex_main, command_mode_keeps_signals_ignored_at_start)
{
    struct row {
        const char *ignored; // the shell's trap before it becomes the bridge
        int sent;            // to the process group
        int status;          // the bridge's exit status, or
        int ended_by;        // the signal that ended it
        bool survived;       // the command processor ran on
    } rows[] = {
        {"HUP", SIGHUP, 0, 0, true},
        {"TERM", SIGTERM, 0, 0, true},
        {"INT", SIGINT, 0, 0, true},
        {"HUP", SIGINT, -1, SIGINT, false},
        {"HUP", SIGQUIT, -1, SIGQUIT, false},
    };
    // SIGQUIT would dump a core, which only litters.
    rlimit saved_core{};
    getrlimit(RLIMIT_CORE, &saved_core);
    rlimit no_core{0, saved_core.rlim_max};
    setrlimit(RLIMIT_CORE, &no_core);
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.ignored) + " ignored, " + strsignal(r.sent) + " sent");
        morvex_fixture fixture;
        auto processor = fixture.bin() / "cmd";
        write_script(processor, "#!/bin/sh\necho ready\nread line\necho \"survived-$line\"\n");
        program_run run = fixture.bridge_run();
        run.env.push_back("COMSPEC=" + processor.string());
        run.path = "/bin/sh";
        run.args = {"-c", std::string("trap '' ") + r.ignored + "; exec \"$0\" /c", MORVEX_BINARY};
        child_process bridge;
        ASSERT_TRUE(bridge.start(run));
        ASSERT_TRUE(bridge.wait_for("ready\n")) << bridge.output() << bridge.errors();
        // The group is the bridge's own: child_process gives it a session.
        ASSERT_EQ(kill(-bridge.pid(), r.sent), 0);
        (void)bridge.write("go\n");
        auto result = bridge.wait_exit();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, r.ended_by);
        EXPECT_EQ(result.exit_code, r.status);
        EXPECT_EQ(result.out.find("survived-go") != std::string::npos, r.survived) << result.out;
    }
    setrlimit(RLIMIT_CORE, &saved_core);
}

// Started with SIGCHLD ignored (what a daemon, or Python's signal(SIGCHLD,
// SIG_IGN), leaves to the programs it executes), "/c" still ends with the
// command processor's status, and at once: not with 255 from a wait that the
// system's own reaping left without a child, and not only once an orphan of
// the command processor has ended. The command processor gets SIGCHLD at its
// default action, so that its own waits for its children work.
TEST(morvex_main, command_mode_with_sigchld_ignored_at_start)
{
    morvex_fixture fixture;
    // Runs "/c" ARGS with COMSPEC as given, from a launcher that ignores
    // SIGCHLD and then executes the bridge.
    auto run_with_sigchld_ignored = [&](const std::string &comspec, std::vector<std::string> words) {
        auto env = fixture.environment();
        env.push_back("COMSPEC=" + comspec);
        words.insert(words.begin(), MORVEX_BINARY);
        std::vector<char *> argv, envp;
        for (auto &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        for (auto &entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        child_process bridge;
        EXPECT_TRUE(bridge.start_routine([&] {
            std::signal(SIGCHLD, SIG_IGN);
            execve(MORVEX_BINARY, argv.data(), envp.data());
            return 127;
        }));
        return bridge.wait_exit();
    };

    auto shell = fixture.bin() / "cmd";
    write_script(shell, "#!/bin/sh\nshift\nexec /bin/sh -c \"$1\"\n");
    auto orphan_record = fixture.root / "orphan";
    struct row {
        const char *why;
        std::string command;
        std::string out;
    } rows[] = {
        {"a plain exit", "echo ran; exit 3", "ran\n"},
        // Its sleep lasts beyond the deadline of the run.
        {"an orphan left behind",
         "(sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + orphan_record.string() + "'); exit 3", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        auto result = run_with_sigchld_ignored(shell.string(), {"/c", r.command});
        if (pid_t orphan = std::atoi(read_file(orphan_record).c_str()); orphan > 0)
            kill(orphan, SIGKILL);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, r.out);
    }

    // grep as the command processor shows its own ignored signals; "/c" is
    // a missing file to it.
    auto result = run_with_sigchld_ignored("/bin/grep", {"/c", "-e", "^SigIgn", "/proc/self/status"});
    EXPECT_EQ(result.exit_code, 2);
    const std::string shown = "/proc/self/status:SigIgn:\t";
    ASSERT_EQ(result.out.rfind(shown, 0), 0u) << result.out;
    unsigned long long ignored = std::stoull(result.out.substr(shown.size()), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u) << result.out;
}

// A command processor that SIGQUIT ended ends the bridge by SIGQUIT, which
// a waiting shell reports as 131, but without a core dump: the bridge did not
// crash, and a limit that lets crashes dump (ulimit -c unlimited) must not
// leave a core of it.
TEST(morvex_main, quit_is_passed_on_without_a_core)
{
    morvex_fixture fixture;
    auto processor = fixture.bin() / "cmd";
    write_script(processor, "#!/bin/sh\nulimit -c 0\nkill -QUIT $$\n");
    auto env = fixture.environment();
    env.push_back("COMSPEC=" + processor.string());
    std::vector<char *> envp;
    for (auto &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char program[] = MORVEX_BINARY, command_mode[] = "/c";
    char *argv[] = {program, command_mode, nullptr};
    const std::string work = fixture.work().string();

    pid_t bridge = fork();
    ASSERT_GE(bridge, 0);
    if (bridge == 0) {
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
        setrlimit(RLIMIT_CORE, &core);
        if (chdir(work.c_str()) == 0)
            execve(program, argv, envp.data());
        _exit(127);
    }
    int status = 0;
    bool ended = wait_until([&] { return waitpid(bridge, &status, WNOHANG) == bridge; });
    if (!ended) {
        kill(bridge, SIGKILL);
        waitpid(bridge, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGQUIT);
    EXPECT_FALSE(WCOREDUMP(status));
    EXPECT_TRUE(directory_names(work).empty());
}

// Only the session program's end ends the bridge: a background job that
// the shell which `exec`ed the bridge left it ends (and is reaped) while the
// session runs on, and a SIGCHLD from outside changes nothing; what is piped
// in afterwards still runs in the session and shows.
TEST(morvex_main, other_children_of_the_bridge_end_nothing)
{
    for (bool from_outside : {false, true}) {
        SCOPED_TRACE(from_outside ? "SIGCHLD from outside" : "a background job of the shell ends");
        morvex_fixture fixture;
        auto go = fixture.root / "go";
        // The job is the shell's child, then the bridge's: it ends once the
        // test lets it, while the session runs.
        program_run run = fixture.bridge_after("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done & ");
        child_process bridge;
        ASSERT_TRUE(bridge.start(run));
        ASSERT_TRUE(bridge.wait_for("$ ")) << bridge.output() << bridge.errors();
        pid_t job = child_named(bridge.pid(), "sh");
        ASSERT_GT(job, 0);
        if (from_outside) {
            ASSERT_EQ(kill(bridge.pid(), SIGCHLD), 0);
        } else {
            write_file(go, "");
            EXPECT_TRUE(wait_until([job] { return stat_field(job, 3).empty(); })) << "the job was not reaped";
        }
        ASSERT_TRUE(bridge.write("echo late-$((6*7))\n"));
        EXPECT_TRUE(bridge.wait_for("late-42\r\n")) << bridge.output();
        // The job holds the bridge's output open until it ends.
        write_file(go, "");
        ASSERT_TRUE(bridge.write("exit\n"));
        auto result = bridge.wait_exit();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0);
    }
}

// A configuration path that is no regular file is never read: a symbolic
// link to an endless device, a FIFO that no one writes (whose open would
// wait), a directory. Each gives the warning with its reason and the bridge
// goes on without a configuration. A huge file with an error on its first
// line ends at that line. Every run ends well within a bound that only a hang
// would pass, and holds no more than a few buffers of the file.
TEST(morvex_main, configuration_paths_that_are_not_read_whole)
{
    struct row {
        const char *kind;
        int status;
        std::string warning; // after the path; empty: the error of line 1
    } rows[] = {
        {"link to /dev/urandom", 0, " (not a regular file)"},
        {"FIFO without a writer", 0, " (not a regular file)"},
        {"directory", 0, " (Is a directory)"},
        {"100 MB, bad first line", 255, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.kind);
        morvex_fixture fixture;
        auto config = fixture.etc() / "morvex_config";
        std::filesystem::remove(config);
        std::string kind = r.kind;
        if (kind.starts_with("link"))
            std::filesystem::create_symlink("/dev/urandom", config);
        else if (kind.starts_with("FIFO"))
            ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
        else if (kind.starts_with("directory"))
            std::filesystem::create_directory(config);
        else {
            write_file(config, "xyz\n");
            std::filesystem::resize_file(config, 100 * 1000 * 1000);
        }
        // A session program that ends at once: the session is empty.
        write_script(fixture.bin() / "telnetdc", "#!/bin/sh\nexit 0\n");

        // The bridge runs as the child of a routine that reports its peak
        // memory (the largest resident size of its waited-for children).
        auto env = fixture.environment();
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        child_process runner;
        ASSERT_TRUE(runner.start_routine([&] {
            pid_t bridge = fork();
            if (bridge == 0) {
                char *argv[] = {const_cast<char *>(MORVEX_BINARY), nullptr};
                execve(MORVEX_BINARY, argv, envp.data());
                _exit(127);
            }
            int status = 0;
            if (bridge < 0 || waitpid(bridge, &status, 0) != bridge || !WIFEXITED(status))
                return 120;
            rusage usage{};
            getrusage(RUSAGE_CHILDREN, &usage);
            std::printf("%ld\n", usage.ru_maxrss);
            std::fflush(stdout);
            return WEXITSTATUS(status);
        }));
        runner.close_input();
        auto result = runner.wait_exit(10000);
        EXPECT_FALSE(result.timed_out) << "the bridge hung";
        if (result.timed_out)
            continue;
        EXPECT_EQ(result.exit_code, r.status);
        std::string expected = r.warning.empty()
                                   ? "File " + config.string() + " line 1: unknown keyword `xyz'\n"
                                   : "WARNING: cannot read configuration file " + config.string() + r.warning + "\n";
        EXPECT_EQ(result.err, expected);
        // Kilobytes. The sanitizers' own memory would hide the bound.
        if (sanitizer_environment().empty()) {
            EXPECT_LT(std::atol(result.out.c_str()), 32 * 1024) << "peak resident size, KB";
        }
    }
}
