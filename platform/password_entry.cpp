#include "account_platform.h"

#include <array>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

// What the signal handlers need to put the terminal back. Filled in before
// `echo_off` is set, so a handler never sees a half-written copy.
int saved_fd = -1;
termios saved_settings{};
volatile sig_atomic_t echo_off = 0;
// Where the prompt stands on a line the operator has not ended yet, or -1.
// An interrupt ends that line first, so its "^C" stands on a line of its own.
volatile sig_atomic_t open_prompt_fd = -1;
// Set once, before any entry: standard input even when there is a terminal.
bool entries_from_standard_input = false;

void restore_saved_settings() noexcept
{
    if (!echo_off)
        return;
    while (tcsetattr(saved_fd, TCSANOW, &saved_settings) != 0 && errno == EINTR) {
    }
}

// Turns echo off on `fd` when it is a terminal, and back on exactly as it
// was when it goes. The program's signal cleanup restores from the same
// saved copy (restore_terminal_from_signal).
class terminal_guard {
public:
    explicit terminal_guard(int fd) : fd(fd) {}
    ~terminal_guard() { restore(); }
    terminal_guard(const terminal_guard &) = delete;
    terminal_guard &operator=(const terminal_guard &) = delete;

    // False when `fd` is a terminal whose echo could not be turned off: then
    // nothing may be read, or the password would show.
    [[nodiscard]] bool turn_echo_off()
    {
        termios current{};
        if (tcgetattr(fd, &current) != 0)
            return true; // not a terminal: nothing is echoed anyway
        saved_settings = current;
        saved_fd = fd;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        echo_off = 1;
        termios quiet = current;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        // Flush what was typed before the prompt showed: it was echoed.
        int result;
        while ((result = tcsetattr(fd, TCSAFLUSH, &quiet)) != 0 && errno == EINTR) {
        }
        if (result != 0) {
            int saved_errno = errno;
            restore();
            errno = saved_errno;
            return false;
        }
        changed = true;
        return true;
    }

    bool is_changed() const { return changed; }

    void restore() noexcept
    {
        if (!echo_off)
            return;
        int saved_errno = errno;
        restore_saved_settings();
        echo_off = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        saved_fd = -1;
        errno = saved_errno;
    }

private:
    int fd;
    bool changed = false;
};

// A growing buffer for the secret that wipes every copy it lets go of, so
// no part of the password is left behind in freed memory.
class secret_buffer {
public:
    secret_buffer() = default;
    ~secret_buffer() { release(); }
    secret_buffer(const secret_buffer &) = delete;
    secret_buffer &operator=(const secret_buffer &) = delete;

    [[nodiscard]] bool push_back(char c)
    {
        if (size == capacity) {
            std::size_t new_capacity = capacity == 0 ? 128 : capacity * 2;
            char *bigger = static_cast<char *>(std::malloc(new_capacity));
            if (bigger == nullptr)
                return false;
            if (size > 0)
                std::memcpy(bigger, data, size);
            release();
            data = bigger;
            capacity = new_capacity;
        }
        data[size++] = c;
        return true;
    }

    // Hands the text over to `out`, whose old contents are wiped first.
    void move_to(std::string &out)
    {
        explicit_bzero(out.data(), out.size());
        out.clear();
        out.reserve(size); // before the copy, so `out` does not move it again
        out.append(data == nullptr ? "" : data, size);
    }

private:
    void release() noexcept
    {
        if (data != nullptr) {
            explicit_bzero(data, capacity);
            std::free(data);
        }
        data = nullptr;
        capacity = 0;
    }

    char *data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// The signals that stop a job: Ctrl+Z, and a background job that reads or
// changes its terminal. Left to their default action during an entry, they
// would stop the run with echo off, and a shell that turns echo back on
// meanwhile would let the rest of the password show after `fg`.
constexpr int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The stop signal that came during the wait for input, or 0.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int signal_number)
{
    stop_requested = signal_number;
}

void set_handler(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// For one entry at a terminal: the stop signals are caught and held back
// but inside the wait for input (wait_for_input), so that the entry itself
// restores the terminal, stops for real (stop) and then asks again. A stop
// signal whose action was not the default (ignored, or the caller's own
// handler) is left alone. The old actions and mask come back at the end;
// a stop signal still held then takes effect after the terminal is restored.
class stop_signals_caught {
public:
    stop_signals_caught()
    {
        sigset_t set;
        sigemptyset(&set);
        for (std::size_t i = 0; i < std::size(stop_signals); ++i) {
            struct sigaction old {};
            if (sigaction(stop_signals[i], nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
                old.sa_handler != SIG_DFL)
                continue;
            sigaddset(&set, stop_signals[i]);
            taken[i] = true;
        }
        // Held back before the handlers go in: until the wait, a stop
        // request waits, so the entry never stops half set up.
        sigprocmask(SIG_BLOCK, &set, &old_mask);
        stop_requested = 0;
        for (std::size_t i = 0; i < std::size(stop_signals); ++i)
            if (taken[i])
                set_handler(stop_signals[i], on_stop_signal);
    }
    ~stop_signals_caught()
    {
        for (std::size_t i = 0; i < std::size(stop_signals); ++i)
            if (taken[i])
                set_handler(stop_signals[i], SIG_DFL);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    }
    stop_signals_caught(const stop_signals_caught &) = delete;
    stop_signals_caught &operator=(const stop_signals_caught &) = delete;

    // Waits until `fd` has input (or its end) or a stop signal came. 1 for
    // input, 0 for a stop (stop_requested tells which), -1 with errno set.
    int wait_for_input(int fd) const
    {
        pollfd wanted{fd, POLLIN, 0};
        for (;;) {
            // The stop signals get in only here, so none can come between
            // a look at stop_requested and a read that blocks.
            if (ppoll(&wanted, 1, nullptr, &old_mask) >= 0)
                return 1;
            if (errno != EINTR)
                return -1;
            if (stop_requested != 0)
                return 0;
        }
    }

    // Stops the run as `signal_number` stops it by default; returns once it
    // is continued (SIGCONT).
    void stop(int signal_number)
    {
        stop_requested = 0;
        with_default_action(signal_number, [signal_number] {
            raise(signal_number);
            return true;
        });
    }

    // Returns once the run is in the foreground of `fd`'s terminal. A run
    // in the background stops (SIGTTOU) until it is brought to the
    // foreground, as any job does that would change its terminal; its
    // settings are read only then, since a shell that took the terminal
    // back has put its own line editor's there. False with errno set when
    // the run can never be (EIO for an orphaned process group).
    bool wait_for_foreground(int fd)
    {
        constexpr std::size_t ttou = 2;
        static_assert(stop_signals[ttou] == SIGTTOU);
        // Ignored or handled by the caller: the caller decides.
        if (!taken[ttou])
            return true;
        // tcdrain changes nothing but is held to the same rule as a change
        // of the settings: the kernel stops a background caller.
        return with_default_action(SIGTTOU, [fd] {
            int result;
            while ((result = tcdrain(fd)) != 0 && errno == EINTR) {
            }
            return result == 0;
        });
    }

private:
    // Runs `step` with `signal_number` at its default action and let in,
    // then catches and holds it back again. errno is step's.
    template <typename step_type>
    static bool with_default_action(int signal_number, step_type step)
    {
        set_handler(signal_number, SIG_DFL);
        sigset_t just_this;
        sigemptyset(&just_this);
        sigaddset(&just_this, signal_number);
        sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
        bool done = step();
        int saved_errno = errno;
        sigprocmask(SIG_BLOCK, &just_this, nullptr);
        set_handler(signal_number, on_stop_signal);
        errno = saved_errno;
        return done;
    }

    sigset_t old_mask{};
    bool taken[std::size(stop_signals)] = {};
};

// One showing of the prompt and the line typed after it, with echo off.
// Returns the stop signal that came first (the terminal is then restored and
// what was typed dropped), or 0 when the entry ended: `status` (and, on an
// error, `saved_errno`) tell how.
int ask_once(int in_fd, int out_fd, const std::string &prompt, stop_signals_caught *stops, std::string &password,
             password_status &status, int &saved_errno)
{
    if (stops != nullptr && !stops->wait_for_foreground(in_fd)) {
        status = password_status::error;
        saved_errno = errno;
        return 0;
    }
    terminal_guard guard(in_fd);
    // Echo goes off before the prompt shows, so nothing typed after the
    // prompt is ever echoed.
    bool quiet = guard.turn_echo_off();
    // Marked open before the prompt shows: an interrupt may come as soon
    // as the operator can see it.
    if (quiet)
        open_prompt_fd = out_fd;
    if (!quiet || !write_all(out_fd, prompt)) {
        open_prompt_fd = -1;
        status = password_status::error;
        saved_errno = errno;
        return 0;
    }
    secret_buffer line;
    int stopped_by = 0;
    for (;;) {
        if (stops != nullptr) {
            int ready = stops->wait_for_input(in_fd);
            if (ready == 0) {
                stopped_by = stop_requested;
                break;
            }
            if (ready < 0) {
                status = password_status::error;
                saved_errno = errno;
                break;
            }
        }
        char c;
        // One byte at a time: a second entry that follows on a pipe
        // must stay there for the next read.
        ssize_t n = ::read(in_fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            status = password_status::error;
            saved_errno = errno;
            break;
        }
        if (n == 0) {
            status = password_status::end_of_input;
            break;
        }
        if (c == '\n')
            break;
        if (!line.push_back(c)) {
            status = password_status::error;
            saved_errno = ENOMEM;
            break;
        }
        explicit_bzero(&c, 1);
    }
    open_prompt_fd = -1;
    if (stopped_by != 0) {
        // Part of a password typed before the stop must not reach the shell
        // that reads the terminal next. (A stop typed at the terminal has
        // flushed it already; one sent from outside has not.)
        if (tcgetpgrp(in_fd) == getpgrp())
            tcflush(in_fd, TCIFLUSH);
        return stopped_by;
    }
    if (status == password_status::ok)
        line.move_to(password);
    // The operator's Enter was not echoed: end the prompt's line.
    if (guard.is_changed())
        static_cast<void>(write_all(out_fd, "\n"));
    return 0;
}

} // namespace

password_status read_password_without_echo(const std::string &prompt, std::string &password)
{
    // Like getpass: the terminal when there is one, so that a script's
    // standard input is not taken for the keyboard; else standard input,
    // with the prompt on standard error, so that runs without a terminal work.
    unique_fd tty = entries_from_standard_input ? unique_fd() : open_retrying("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    int in_fd = tty ? tty.get() : STDIN_FILENO;
    int out_fd = tty ? tty.get() : STDERR_FILENO;

    // Stops matter only where echo does. On a pipe, dropping what was read
    // of a line would lose part of the next password.
    std::optional<stop_signals_caught> stops;
    if (isatty(in_fd))
        stops.emplace();
    password_status status = password_status::ok;
    int saved_errno = 0;
    // Stopped at the prompt (Ctrl+Z), the run stops with the terminal as it
    // was; continued, it asks again with echo off, since the shell may have
    // turned echo on meanwhile. The lock of the account file stays held.
    while (int stopped_by = ask_once(in_fd, out_fd, prompt, stops ? &*stops : nullptr, password, status, saved_errno))
        stops->stop(stopped_by);
    if (status != password_status::ok)
        errno = saved_errno;
    return status;
}

void restore_terminal_from_signal() noexcept
{
    int saved_errno = errno;
    restore_saved_settings();
    int fd = open_prompt_fd;
    if (fd >= 0) {
        open_prompt_fd = -1;
        static_cast<void>(write_all(fd, "\n"));
    }
    errno = saved_errno;
}

void read_passwords_from_standard_input()
{
    entries_from_standard_input = true;
}

bool read_standard_input(const std::function<bool(std::string_view piece)> &take)
{
    std::array<char, 65536> buffer;
    bool result = true;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            result = false;
        if (got <= 0 || !take(std::string_view(buffer.data(), static_cast<std::size_t>(got))))
            break;
    }
    int saved_errno = errno;
    explicit_bzero(buffer.data(), buffer.size());
    errno = saved_errno;
    return result;
}
