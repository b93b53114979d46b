#include "account_platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

} // namespace

password_status read_password_without_echo(const std::string &prompt, std::string &password)
{
    // Like getpass: the terminal when there is one, so that a script's
    // standard input is not taken for the keyboard; else standard input,
    // with the prompt on standard error, so that runs without a terminal work.
    unique_fd tty = entries_from_standard_input ? unique_fd() : open_retrying("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    int in_fd = tty ? tty.get() : STDIN_FILENO;
    int out_fd = tty ? tty.get() : STDERR_FILENO;

    password_status status = password_status::ok;
    int saved_errno = 0;
    {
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
        } else {
            secret_buffer line;
            for (;;) {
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
            if (status == password_status::ok)
                line.move_to(password);
            // The operator's Enter was not echoed: end the prompt's line.
            if (guard.is_changed())
                static_cast<void>(write_all(out_fd, "\n"));
        }
    }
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

bool read_standard_input(std::string &text)
{
    text.clear();
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            // Grown by hand, so the old buffer is wiped and not just freed.
            std::string larger(std::max<std::size_t>(65536, text.size() * 2), '\0');
            std::copy(text.begin(), text.end(), larger.begin());
            explicit_bzero(text.data(), text.size());
            text.swap(larger);
        }
        ssize_t got = read(STDIN_FILENO, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int saved_errno = errno;
            explicit_bzero(text.data(), text.size());
            text.clear();
            errno = saved_errno;
            return false;
        }
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    // Shrinking keeps the buffer: the bytes past `used` are zero already.
    text.resize(used);
    return true;
}
