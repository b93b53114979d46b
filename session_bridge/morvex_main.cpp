#include "morvex_main.h"

#include "bridge_platform.h"
#include "configuration.h"
#include "escape_filter.h"
#include "project_version.h"
#include "relay.h"
#include "shown_text.h"
#include "socket_pipe.h"
#include "unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

std::atomic<pid_t> command_processor_id{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read by a signal handler");

namespace {

constexpr const char usage_text[] =
    "Usage: morvex               relay a session of telnetdc over standard input and output\n"
    "       morvex /c [ARG...]   run the command processor named by COMSPEC with /c ARG...\n"
    "       morvex --help | -h | --version\n"
    "\n"
    "Configuration: $ETC/morvex_config, or /etc/morvex_config when ETC is not set\n"
    "  (init-script, terminal-type, translate-from, translate-to; see morvex_config(5)).\n"
    "\n"
    "Environment:\n"
    "  ETC                         the directory of morvex_config\n"
    "  COMSPEC                     the command processor of /c (a path; PATH is not searched)\n"
    "  PATH                        where telnetdc is found\n"
    "  SHELL                       the session's shell (read by telnetdc)\n"
    "  MORVEX.LOGIN, MORVEX_LOGIN  set inside a session: morvex then ends at once with 0\n"
    "\n"
    "Exit status: 0 when the session ended; 255 for an error in the configuration\n"
    "file or a session that could not be started; with /c, the command processor's\n"
    "status (128+N for signal N; 127 or 126 when it cannot be started; 255 when\n"
    "COMSPEC is not set).\n"
    "\n"
    "See morvex(1).\n";

// The session program's process id once it runs on a terminal; 0 before.
std::atomic<pid_t> session_program_id{0};

// A resize of the bridge's terminal goes to the session program out of band,
// so that the relayed bytes stay as they are: it sets its pseudo-terminal's
// size from the console device. The bridge never waits for the session
// program, so its id stays ours (a zombie at worst) while the bridge lives.
void on_window_changed(int)
{
    int saved_errno = errno;
    pid_t pid = session_program_id.load();
    if (pid > 0)
        kill(pid, SIGWINCH);
    errno = saved_errno;
}

void forward_window_changes(pid_t session)
{
    session_program_id.store(session);
    struct sigaction action {};
    action.sa_handler = on_window_changed;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

// Whether standard output is a terminal, asked once before the relay, so
// that a signal handler need not ask.
std::atomic<bool> output_is_terminal{false};

// Async-signal-safe: writes the whole of a short fixed text to the terminal.
template <std::size_t size> void write_to_terminal(const char (&text)[size]) noexcept
{
    int saved_errno = errno;
    while (write(STDOUT_FILENO, text, size - 1) < 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

// The escape filter keeps the session from switching the terminal's line
// wrap on, so the terminal may be left with wrap off: once the session is
// over it gets the request to switch it on, once. Async-signal-safe; true
// when it was sent.
bool give_wrap_back() noexcept
{
    if (output_is_terminal.load() && wrap_request_rewritten.exchange(false)) {
        write_to_terminal("\033[?7h");
        return true;
    }
    return false;
}

// Whether the wrap was given back for a stop, to be taken again once the
// session has the terminal back.
std::atomic<bool> wrap_given_for_stop{false};

// A stop (Ctrl+Z cannot be one: the key reaches the session as a byte; a
// stop comes from outside, or from reading the terminal in the background)
// gives the terminal back as the session's end does, so that the shell that
// takes it meanwhile finds it as it left it.
void on_stop(int) noexcept
{
    suspend_raw_mode();
    if (give_wrap_back())
        wrap_given_for_stop.store(true);
}

// Once continued in the foreground, the terminal is the session's again: raw,
// with the wrap as the session left it, and the session is told its size,
// which may have changed while the bridge was stopped.
void on_continue() noexcept
{
    if (resume_raw_mode() && wrap_given_for_stop.exchange(false)) {
        write_to_terminal("\033[?7l");
        wrap_request_rewritten.store(true);
    }
    on_window_changed(SIGWINCH);
}

// What a signal that ends the bridge undoes first: the terminal goes back to
// the settings it had, with its line wrap. The signal then ends the bridge,
// and with it the bridge's end of the connection, which ends the session
// program.
void on_ending_signal(int) noexcept
{
    restore_terminal();
    give_wrap_back();
}

// The command text of the start-failure message: the entries joined by
// blanks, an empty entry shown as two double quotes so that it stays
// visible. No length limit: an init-script of any length is shown whole.
std::string command_text(char *const argv[])
{
    std::string text;
    for (int i = 0; argv[i] != nullptr; ++i) {
        if (i > 0)
            text += ' ';
        text += argv[i][0] == '\0' ? "\"\"" : argv[i];
    }
    return text;
}

// The start-failure message, its command text shown as configuration
// messages show text (the init-script and the directory are any bytes). Not
// found or not startable, the name was looked for along PATH: a second line
// says so, with the directories it had.
void report_session_start_failure(char *const argv[], int error)
{
    std::fprintf(stderr, "Error running `%s' (%s)\n", shown_text(command_text(argv)).c_str(),
                 std::strerror(error));
    if (error != ENOENT && error != EACCES)
        return;
    const char *path = std::getenv("PATH");
    if (path == nullptr) {
        // The search then goes along the system's default path.
        char fallback[256] = "";
        confstr(_CS_PATH, fallback, sizeof fallback);
        std::fprintf(stderr, "%s is looked for along PATH, which is not set: %s\n", argv[0],
                     shown_text(fallback).c_str());
    } else
        std::fprintf(stderr, "%s is looked for along PATH=%s\n", argv[0], shown_text(path).c_str());
}

// The session program's start directory: the bridge's working directory,
// whatever its length; "." (the directory it inherits anyway) when that
// cannot be named, for example after it was removed.
std::string working_directory()
{
    char *path = getcwd(nullptr, 0);
    if (path == nullptr)
        return ".";
    std::string text = path;
    std::free(path);
    return text;
}

// Starts the session program with its standard handles on the console device
// and puts the bridge's own handles back whatever the result. On a terminal,
// resizes are passed on to it from then on. Returns its process id or the
// negated error number.
pid_t start_session_program(char *const argv[], int inherited_handle)
{
    // A resize while the session program starts waits, blocked, until it can
    // be passed on: the session program reads the size only once it catches
    // SIGWINCH, so it either reads the new size or is told of it.
    sigset_t window_signal, saved_mask;
    sigemptyset(&window_signal);
    sigaddset(&window_signal, SIGWINCH);
    sigprocmask(SIG_BLOCK, &window_signal, &saved_mask);

    unique_fd saved[3];
    for (int fd = 0; fd <= 2; ++fd)
        saved[fd].reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));

    if (unique_fd console(open_console_device(O_RDONLY)); console)
        dup2(console.get(), 0);
    if (unique_fd console(open_console_device(O_WRONLY)); console) {
        dup2(console.get(), 1);
        dup2(console.get(), 2);
    }

    pid_t pid = start_new_session(argv, inherited_handle);

    for (int fd = 0; fd <= 2; ++fd) {
        if (saved[fd])
            dup2(saved[fd].get(), fd);
    }
    if (pid > 0 && isatty(STDIN_FILENO))
        forward_window_changes(pid);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    return pid;
}

// As POSIX shells report a command that they cannot run: 127 when there is
// no such file, 126 when it is there but cannot be run (no permission, no
// executable format, a directory).
int start_failure_status(int error)
{
    return error == ENOENT || error == ENOTDIR ? 127 : 126;
}

} // namespace

void on_terminate(int signal_number)
{
    // Before the start has returned there is nothing to end; an id of 0 or
    // below must never reach kill(2), which would read it as a group. A
    // hang-up goes on as a hang-up, as the terminal would send it: what
    // ignores it (a job under nohup) lives on.
    pid_t pid = command_processor_id.load();
    if (pid > 0)
        end_process_tree_with_orphans(pid, signal_number);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

namespace {

// The signals of command mode that the bridge handles itself rather than
// through the ending-signal policy.
constexpr int tree_ending_signals[] = {SIGTERM, SIGHUP};
constexpr int terminal_keys_signals[] = {SIGINT, SIGQUIT};

bool ignored_now(int signal_number)
{
    struct sigaction action {};
    return sigaction(signal_number, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
           action.sa_handler == SIG_IGN;
}

} // namespace

int run_command_processor(int argc, char **argv)
{
    sigset_t own_handlers;
    sigemptyset(&own_handlers);
    for (int signal_number : tree_ending_signals)
        sigaddset(&own_handlers, signal_number);
    for (int signal_number : terminal_keys_signals)
        sigaddset(&own_handlers, signal_number);
    (void)install_ending_signal_policy(on_ending_signal, &own_handlers);

    // Ignored, SIGCHLD would make the system reap the command processor
    // itself, and the wait below would find no status but block until every
    // adopted orphan had ended.
    signal(SIGCHLD, SIG_DFL);

    const char *comspec = std::getenv("COMSPEC");
    if (comspec == nullptr || comspec[0] == '\0') {
        std::fputs("COMSPEC is not set: there is no command processor to run\n", stderr);
        return -1;
    }
    std::vector<char *> arguments;
    arguments.push_back(const_cast<char *>(comspec));
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);

    // SIGTERM and SIGHUP (a closed terminal) go to the command processor's
    // whole tree, then end the bridge. They wait while the start runs, so that
    // they always find the id of a started command processor and never leave
    // one behind. One that was ignored at the start stays ignored (nohup).
    sigset_t tree_signals, saved_mask;
    sigemptyset(&tree_signals);
    for (int signal_number : tree_ending_signals)
        sigaddset(&tree_signals, signal_number);
    sigprocmask(SIG_BLOCK, &tree_signals, &saved_mask);
    struct sigaction action {};
    action.sa_handler = on_terminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER;
    for (int signal_number : tree_ending_signals)
        if (!ignored_now(signal_number))
            sigaction(signal_number, &action, nullptr);
    // The terminal sends its interrupt and quit keys to the command
    // processor too, which decides what they do (a shell may trap them): the
    // bridge waits for it and passes on how it ended, as shells do for a
    // command they wait for. The command processor gets them at their
    // default action (start_child), unless they were ignored at the start.
    sigset_t keys_ignored_at_start;
    sigemptyset(&keys_ignored_at_start);
    for (int signal_number : terminal_keys_signals) {
        if (ignored_now(signal_number))
            sigaddset(&keys_ignored_at_start, signal_number);
        signal(signal_number, SIG_IGN);
    }

    // What the command processor's tree starts and leaves (a background job
    // whose parent has ended) is adopted here instead of by init, so that the
    // tree kill still finds it. Should the system refuse, the kill finds what
    // it always found.
    become_child_subreaper();
    pid_t started = start_child(arguments.data());
    command_processor_id.store(started);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);

    if (started < 0) {
        int error = -started;
        std::fprintf(stderr, "Error running `%s' (%s)\n",
                     shown_text(command_text(arguments.data())).c_str(), std::strerror(error));
        return start_failure_status(error);
    }
    // As a subreaper the bridge inherits the orphans of the command
    // processor's tree: each is reaped as it ends, or zombies would pile up
    // until forks fail. The command processor's own end ends the bridge.
    int status = wait_for_child_reaping_others(started);
    if (status < 0)
        return -1;
    // A command processor that the interrupt or quit key ended: the bridge
    // ends by that key's signal too, as a shell does, so that a shell that
    // waits for the bridge sees the key, not a command that handled it (bash
    // stops a loop then). Not when the signal was ignored at the start: the
    // bridge was told to live through it. Never with a core: the bridge did
    // not crash.
    int ended_by = signal_that_ended(status);
    for (int signal_number : terminal_keys_signals) {
        if (ended_by == signal_number && sigismember(&keys_ignored_at_start, signal_number) == 0) {
            std::fflush(nullptr);
            end_as_signal_without_core(signal_number);
        }
    }
    return shell_status(status);
}

int morvex_main(int argc, char **argv)
{
    // Only as the one argument: every other argument list is taken as it
    // always was. Before the session guard, since asking for help starts
    // nothing, inside a session too.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage_text, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : -1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("morvex %s\n", project_version);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : -1;
    }

    if (std::getenv("MORVEX.LOGIN") != nullptr || std::getenv("MORVEX_LOGIN") != nullptr)
        return 0;
    if (argc >= 2 && std::strcmp(argv[1], "/c") == 0)
        return run_command_processor(argc, argv);

    // Before anything can change the terminal: a signal that ends the bridge
    // puts it back first, whenever it comes.
    (void)install_ending_signal_policy(on_ending_signal);

    // A closed standard handle would let the socket pipe take its number,
    // which is pointed at the console below.
    open_missing_standard_handles();

    // The messages are out already; an error in the file ends the bridge
    // before anything starts.
    if (!read_configuration(configuration_path().c_str()) || !open_session_code_page())
        return -1;

    // The input thread is never joined: it may still use the pipe while the
    // process ends after this routine has returned, so the pipe outlives it.
    static socket_pipe pipe;
    if (!pipe.open()) {
        std::fputs("Cannot open socket pipe!\n", stderr);
        pipe.close();
        return -1;
    }

    std::string handle_text = std::to_string(pipe.client_handle);
    std::string directory = working_directory();
    char program_name[] = "telnetdc";
    char *const arguments[] = {program_name, handle_text.data(), init_script.data(), directory.data(), nullptr};

    // Some shells (dash) pass on no variable whose name holds a dot: the
    // second name reaches what runs under them.
    setenv("MORVEX.LOGIN", "1", 1);
    setenv("MORVEX_LOGIN", "1", 1);
    pid_t session = start_session_program(arguments, pipe.client_handle);
    if (session < 0) {
        report_session_start_failure(arguments, -session);
        pipe.close();
        return -1;
    }

    // The session program holds its end now. Without ours, its end (or
    // anything that ends it before the relay watches SIGCHLD) reaches the
    // relay as the end of the stream, so the bridge can never wait forever.
    close(pipe.client_handle);
    pipe.client_handle = -1;

    // Raw before the relay starts rather than at the input thread's first
    // keystroke, so that the restore at the session's end always comes after.
    output_is_terminal.store(isatty(STDOUT_FILENO) != 0);
    (void)install_stop_signal_policy(on_stop, on_continue);
    enter_raw_mode();
    relay_phase(pipe, session);
    pipe.close();
    restore_terminal();
    give_wrap_back();
    return 0;
}
