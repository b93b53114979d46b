// telnetdc: the session program that `morvex` starts. It speaks just enough
// telnet on the socket it is handed to learn the terminal type, then runs the
// user's shell on a new pseudo-terminal and carries bytes between the two
// until the shell ends.
//
//     telnetdc SOCKET INIT-SCRIPT DIRECTORY
//     telnetdc --help | -h | --version

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "project_version.h"
#include "shown_text.h"
#include "unique_fd.h"

namespace {

constexpr unsigned char iac = 255, do_ = 253, will = 251, sb = 250, nop = 241, se = 240;
constexpr unsigned char option_echo = 1, option_suppress_go_ahead = 3, option_terminal_type = 24;
constexpr unsigned char terminal_type_is = 0, terminal_type_send = 1;

// IAC DO TERMINAL-TYPE, IAC SB TERMINAL-TYPE SEND IAC SE: 9 bytes, within the
// bridge's first receive of at most 12.
constexpr unsigned char terminal_type_request[] = {iac, do_, option_terminal_type,
                                                   iac, sb, option_terminal_type, terminal_type_send, iac, se};
static_assert(sizeof terminal_type_request == 9);

// Exactly what the bridge's second receive (at most 10 bytes) takes: any
// fewer and that receive would swallow the first bytes of the session.
constexpr unsigned char acknowledgement[] = {iac, will, option_echo, iac, will, option_suppress_go_ahead,
                                             iac, nop, iac, nop};
static_assert(sizeof acknowledgement == 10);

constexpr std::size_t max_drain = 1 << 20;

volatile sig_atomic_t shell_ended = 0;
volatile sig_atomic_t window_changed = 0;

void on_child_ended(int)
{
    shell_ended = 1;
}

// The bridge sends SIGWINCH when its terminal was resized: the relayed bytes
// stay untouched, so the size comes this way, out of band.
void on_window_changed(int)
{
    window_changed = 1;
}

// The size of the terminal that the bridge runs on (the console device is
// our standard output); false when there is none or it tells no size.
bool console_size(winsize &size)
{
    winsize current{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &current) != 0 || current.ws_row == 0 || current.ws_col == 0)
        return false;
    size = current;
    return true;
}

void fail(const char *what)
{
    std::fprintf(stderr, "telnetdc: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Sends everything on the socket, waiting for room when it is non-blocking.
bool write_all(int fd, const void *data, std::size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The terminal type from IAC SB TERMINAL-TYPE IS name IAC SE, exactly as
// named: it becomes TERM, and terminfo's names are case-sensitive (Eterm is
// no eterm). "ansi" for anything that does not parse or that is no plain
// name (it ends up in terminfo look-ups).
std::string terminal_type_from(const unsigned char *reply, std::size_t size)
{
    const std::string fallback = "ansi";
    if (size < 6 || reply[0] != iac || reply[1] != sb || reply[2] != option_terminal_type ||
        reply[3] != terminal_type_is || reply[size - 2] != iac || reply[size - 1] != se)
        return fallback;
    std::string name;
    for (std::size_t i = 4; i < size - 2; ++i) {
        unsigned char c = reply[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '+';
        if (!plain)
            return fallback;
        name += static_cast<char>(c);
    }
    if (name.empty() || name.size() > 64)
        return fallback;
    return name;
}

// One receive of at most `size` bytes into `into`, waiting for them: the
// socket may be non-blocking. Returns the number received, at least 1; the
// end of the connection or an error ends telnetdc.
std::size_t receive_some(int socket, unsigned char *into, std::size_t size)
{
    for (;;) {
        pollfd ready{socket, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        ssize_t n = recv(socket, into, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n == 0) {
            std::fprintf(stderr, "telnetdc: the peer closed the connection\n");
            std::exit(1);
        }
        if (n < 0)
            fail("recv");
        return static_cast<std::size_t>(n);
    }
}

// The index just after the IAC SE that ends a subnegotiation in `bytes`, or 0
// when it is not there. IAC IAC is a data byte 255, never the start of an
// end. `after_iac` carries an IAC that ended the bytes before into these.
std::size_t end_of_subnegotiation(const unsigned char *bytes, std::size_t size, bool &after_iac)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (after_iac) {
            after_iac = false;
            if (bytes[i] == se)
                return i + 1;
        } else if (bytes[i] == iac) {
            after_iac = true;
        }
    }
    return 0;
}

// Reads the reply to the request up to its IAC SE, however long it takes:
// the shell starts only after it, so that its TERM is the one named and no
// byte of the exchange can reach it as input. (A bridge stopped before it
// answered, by SIGTTOU or by hand, answers when it goes on.) Bytes that
// follow the reply in the same receive, or that come instead of a reply
// (a peer that skips the exchange), are the first input of the session and
// go to `rest`.
std::string read_terminal_type(int socket, std::string &rest)
{
    unsigned char buffer[256];
    std::size_t size = 0;
    bool after_iac = false;
    while (size < sizeof buffer) {
        std::size_t scanned = size;
        size += receive_some(socket, buffer + size, sizeof buffer - size);
        if (buffer[0] != iac) {
            rest.assign(reinterpret_cast<char *>(buffer), size);
            return "ansi";
        }
        if (std::size_t end = end_of_subnegotiation(buffer + scanned, size - scanned, after_iac); end > 0) {
            end += scanned;
            rest.assign(reinterpret_cast<char *>(buffer) + end, size - end);
            return terminal_type_from(buffer, end);
        }
    }
    // Longer than any terminal type: dropped whole up to its end, however
    // long, so that none of it reaches the shell; the session gets "ansi".
    for (;;) {
        std::size_t received = receive_some(socket, buffer, sizeof buffer);
        if (std::size_t end = end_of_subnegotiation(buffer, received, after_iac); end > 0) {
            rest.assign(reinterpret_cast<char *>(buffer) + end, received - end);
            return "ansi";
        }
    }
}

// $SHELL, else the login shell of the account, else /bin/sh.
std::string user_shell()
{
    const char *shell = std::getenv("SHELL");
    if (shell != nullptr && shell[0] != '\0')
        return shell;
    if (passwd *account = getpwuid(getuid()); account != nullptr && account->pw_shell != nullptr &&
                                              account->pw_shell[0] != '\0')
        return account->pw_shell;
    return "/bin/sh";
}

// In the child on the new terminal: never returns.
[[noreturn]] void run_shell(const std::string &terminal_type, const char *init_script, const char *directory)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::signal(SIGCHLD, SIG_DFL);

    std::string shell = user_shell();
    setenv("TERM", terminal_type.c_str(), 1);
    setenv("SHELL", shell.c_str(), 1);
    if (directory[0] != '\0' && chdir(directory) != 0)
        std::fprintf(stderr, "telnetdc: cannot enter %s: %s\n", shown_text(directory).c_str(), std::strerror(errno));

    const char *login = std::getenv("MORVEX.LOGIN");
    if (init_script[0] == '\0') {
        execl(shell.c_str(), shell.c_str(), static_cast<char *>(nullptr));
    } else if (login == nullptr) {
        // The script is an argument of a fixed command, never part of it; it
        // runs in the shell that then becomes the user's, so what it sets or
        // exports (and its directory) carries over. `command` keeps a syntax
        // error in the script from ending that shell before the session.
        execl("/bin/sh", "sh", "-c", "command eval \"$1\"\nexec \"$SHELL\"", "sh", init_script,
              static_cast<char *>(nullptr));
    } else {
        // As above, but /bin/sh may pass on no variable whose name holds a
        // dot (dash does not), so env(1) gives MORVEX.LOGIN back to the
        // user's shell: by its full path, since the script may change PATH.
        // The script runs in a function, where a `set --` of its own leaves
        // the value in $2 alone.
        execl("/bin/sh", "sh", "-c",
              "init_script() { command eval \"$1\"; }\n"
              "init_script \"$1\"\n"
              "exec /usr/bin/env \"MORVEX.LOGIN=$2\" \"$SHELL\"",
              "sh", init_script, login, static_cast<char *>(nullptr));
    }
    std::fprintf(stderr, "telnetdc: cannot run %s: %s\n", shown_text(shell).c_str(), std::strerror(errno));
    _exit(127);
}

int exit_status_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// The connection to the bridge, from the first argument: the number of an
// open stream socket, which this program owns from now on. None (and a
// message) when the argument names no such socket.
unique_fd connection_from_argument(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long number = std::strtol(text, &end, 10);
    int type = 0;
    socklen_t type_size = sizeof type;
    if (errno != 0 || end == text || *end != '\0' || number < 0 || number > INT_MAX ||
        getsockopt(static_cast<int>(number), SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM) {
        std::fprintf(stderr, "telnetdc: %s: not the number of a stream socket\n", shown_text(text).c_str());
        return unique_fd();
    }
    unique_fd socket(static_cast<int>(number));
    // The shell and whatever it starts must never hold the connection.
    if (fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0)
        fail("fcntl");
    return socket;
}

// The telnet exchange: asks for the terminal type, reads the reply and
// acknowledges it. Returns the terminal type; bytes that came behind the
// reply are the session's first input and go to `early_input`.
std::string negotiate_terminal_type(int socket, std::string &early_input)
{
    if (!write_all(socket, terminal_type_request, sizeof terminal_type_request))
        fail("send");
    std::string terminal_type = read_terminal_type(socket, early_input);
    if (!write_all(socket, acknowledgement, sizeof acknowledgement))
        fail("send");
    return terminal_type;
}

// Installs the handlers for SIGCHLD and SIGWINCH and keeps both signals
// blocked except inside ppoll, so that their arrival cannot fall between
// testing a flag and starting to wait. Returns the mask for those waits.
sigset_t catch_session_signals()
{
    sigset_t waited_signals, unblocked;
    sigemptyset(&waited_signals);
    sigaddset(&waited_signals, SIGCHLD);
    sigaddset(&waited_signals, SIGWINCH);
    if (sigprocmask(SIG_BLOCK, &waited_signals, &unblocked) != 0)
        fail("sigprocmask");
    sigdelset(&unblocked, SIGCHLD);
    sigdelset(&unblocked, SIGWINCH);
    struct sigaction action {};
    action.sa_handler = on_child_ended;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGCHLD, &action, nullptr) != 0)
        fail("sigaction");
    action.sa_handler = on_window_changed;
    if (sigaction(SIGWINCH, &action, nullptr) != 0)
        fail("sigaction");
    return unblocked;
}

// One side of the relay: the connection to the bridge or the session's
// terminal.
struct relay_end {
    int fd;
    // Written with send(MSG_NOSIGNAL): a bridge that has gone is an error to
    // handle, not a SIGPIPE.
    bool is_socket;
};

// One direction's bytes on their way: read in when empty, written out until
// empty, so neither side can stall the other.
struct pending {
    // Large, so that a flood costs few system calls.
    char data[65536];
    std::size_t start = 0, end = 0;
    bool empty() const { return start == end; }
};

// Moves what `from` has into `buffer`. False at the end of input or on an
// error (a pseudo-terminal reports EIO once the last slave handle closed).
bool fill(pending &buffer, relay_end from)
{
    ssize_t n = read(from.fd, buffer.data, sizeof buffer.data);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    buffer.start = 0;
    buffer.end = static_cast<std::size_t>(n);
    return true;
}

// Writes as much of `buffer` to `to` as it takes now. False on an error.
bool drain(pending &buffer, relay_end to)
{
    ssize_t n = to.is_socket ? send(to.fd, buffer.data + buffer.start, buffer.end - buffer.start, MSG_NOSIGNAL)
                             : write(to.fd, buffer.data + buffer.start, buffer.end - buffer.start);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    buffer.start += static_cast<std::size_t>(n);
    return true;
}

void set_non_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        fail("fcntl");
}

// A running session: the shell on its terminal, the connection to the
// bridge, and the bytes on their way between the two.
struct session {
    unique_fd socket;
    // The pseudo-terminal's master side.
    unique_fd terminal;
    pid_t shell = -1;
    // False once every holder of the terminal's slave side is gone.
    bool terminal_open = true;
    pending to_terminal, to_socket;

    relay_end bridge_end() const { return {.fd = socket.get(), .is_socket = true}; }
    relay_end terminal_end() const { return {.fd = terminal.get(), .is_socket = false}; }
};

// Starts the shell on a new pseudo-terminal of the bridge's terminal's size
// and makes both ends non-blocking. `early_input` is the shell's first input.
void start_shell(session &running, const std::string &terminal_type, const char *init_script,
                 const char *directory, const std::string &early_input)
{
    // The session starts with the size of the bridge's terminal. Read only
    // now that a resize is caught, so that none can fall in between.
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    console_size(size);

    int master = -1;
    running.shell = forkpty(&master, nullptr, nullptr, &size);
    if (running.shell < 0)
        fail("forkpty");
    if (running.shell == 0)
        run_shell(terminal_type, init_script, directory);
    running.terminal.reset(master);
    if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0)
        fail("fcntl");
    set_non_blocking(master);
    set_non_blocking(running.socket.get());

    std::size_t early = std::min(early_input.size(), sizeof running.to_terminal.data);
    std::memcpy(running.to_terminal.data, early_input.data(), early);
    running.to_terminal.end = early;
}

// Carries bytes both ways until the shell ends; `wait_mask` lets the caught
// signals in during the waits. True with the shell's wait status in `status`
// when it has ended; false when the bridge hung up.
bool relay_until_the_shell_ends(session &running, const sigset_t &wait_mask, int &status)
{
    pending &to_terminal = running.to_terminal;
    pending &to_socket = running.to_socket;
    const relay_end bridge = running.bridge_end();
    const relay_end terminal = running.terminal_end();
    for (;;) {
        if (shell_ended) {
            if (waitpid(running.shell, &status, WNOHANG) == running.shell)
                return true;
            shell_ended = 0;
        }
        if (window_changed) {
            window_changed = 0;
            // The kernel then sends the session's foreground job SIGWINCH.
            if (winsize size{}; console_size(size))
                ioctl(running.terminal.get(), TIOCSWINSZ, &size);
        }
        // An end is waited for only for what would be done with it now: a
        // hang-up is reported whatever is asked, and one that is not acted
        // on would wake every wait at once. The connection is the exception,
        // since its hang-up ends the session whatever waits.
        auto socket_events = static_cast<short>((to_terminal.empty() ? POLLIN : 0) |
                                                (to_socket.empty() ? 0 : POLLOUT));
        auto terminal_events = static_cast<short>((to_socket.empty() ? POLLIN : 0) |
                                                  (to_terminal.empty() ? 0 : POLLOUT));
        pollfd fds[2] = {{running.socket.get(), socket_events, 0},
                         {running.terminal_open && terminal_events != 0 ? running.terminal.get() : -1,
                          terminal_events, 0}};
        if (ppoll(fds, 2, nullptr, &wait_mask) < 0) {
            if (errno == EINTR)
                continue;
            fail("ppoll");
        }
        // The bridge is gone: the session ends now, and what still waits
        // for a terminal that nobody reads is dropped, or it would hold the
        // session (and this process) for as long as the shell lives. The
        // caller closes the session's terminal, which sends the shell SIGHUP.
        if (fds[0].revents & (POLLHUP | POLLERR))
            return false;
        if ((fds[0].revents & POLLIN) && !fill(to_terminal, bridge))
            return false;
        // Every holder of the terminal is gone; the shell's end follows.
        if (running.terminal_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && to_socket.empty() &&
            !fill(to_socket, terminal))
            running.terminal_open = false;
        // What is on its way is written at once, without first waiting for
        // room: a keystroke and its echo each cost one wait, not two. A side
        // without room takes nothing (EAGAIN), and the next wait asks for it.
        if (!to_socket.empty() && !drain(to_socket, bridge))
            return false;
        if (running.terminal_open && !to_terminal.empty() && !drain(to_terminal, terminal))
            running.terminal_open = false;
        if (to_terminal.start == to_terminal.end)
            to_terminal.start = to_terminal.end = 0;
        if (to_socket.start == to_socket.end)
            to_socket.start = to_socket.end = 0;
    }
}

// The shell has ended: what it wrote before is still in the terminal, and
// all of it goes out. Background jobs that keep writing do not hold the
// session open: the drain stops at what is there now, up to a bound.
void deliver_the_rest(session &running)
{
    const pending &to_socket = running.to_socket;
    bool delivered = write_all(running.socket.get(), to_socket.data + to_socket.start, to_socket.end - to_socket.start);
    std::size_t drained = 0;
    // The buffer is empty now: what was on its way has gone out.
    char *buffer = running.to_socket.data;
    while (delivered && running.terminal_open && drained < max_drain) {
        ssize_t n = read(running.terminal.get(), buffer, sizeof running.to_socket.data);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        drained += static_cast<std::size_t>(n);
        delivered = write_all(running.socket.get(), buffer, static_cast<std::size_t>(n));
    }
}

constexpr char usage_text[] =
    "usage: telnetdc SOCKET INIT-SCRIPT DIRECTORY\n"
    "       telnetdc --help | -h | --version\n"
    "\n"
    "The session program of the session bridge morvex, which starts it; not\n"
    "run by hand. On the stream socket numbered SOCKET it asks for the terminal\n"
    "type (TERM of the session), then runs the user's shell (SHELL, else the\n"
    "account's login shell, else /bin/sh) on a new pseudo-terminal in\n"
    "DIRECTORY, after INIT-SCRIPT when it is not empty, and carries the session\n"
    "over the socket until the shell ends.\n"
    "\n"
    "Exit status: the shell's (128 + N when signal N ended it); 1 when the\n"
    "session could not be set up or the other end hung up; 2 for wrong\n"
    "arguments.\n"
    "\n"
    "See telnetdc(1) and morvex(1).\n";

// Whether `text` is the only argument: an option alone is never a session's
// argument list, which has three.
bool only_argument(int argc, char **argv, const char *text)
{
    return argc == 2 && std::strcmp(argv[1], text) == 0;
}

// The status after printing help or the version: 1 when it could not be
// written whole (standard output closed or full).
int status_after_printing(int printed)
{
    return printed < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (only_argument(argc, argv, "--help") || only_argument(argc, argv, "-h"))
        return status_after_printing(std::fputs(usage_text, stdout));
    if (only_argument(argc, argv, "--version"))
        return status_after_printing(std::printf("telnetdc %s\n", project_version));
    if (argc != 4) {
        std::fprintf(stderr, "usage: telnetdc SOCKET INIT-SCRIPT DIRECTORY\n");
        return 2;
    }
    session running;
    running.socket = connection_from_argument(argv[1]);
    if (!running.socket)
        return 2;
    std::string early_input;
    std::string terminal_type = negotiate_terminal_type(running.socket.get(), early_input);
    const sigset_t wait_mask = catch_session_signals();
    start_shell(running, terminal_type, argv[2], argv[3], early_input);

    int status = 0;
    if (!relay_until_the_shell_ends(running, wait_mask, status))
        return 1;
    deliver_the_rest(running);
    return exit_status_of(status);
}
