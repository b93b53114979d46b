/*
 * Runs a program behind a pseudo-terminal and drives it through the master side, all in the
 * caller's thread. start() forks it; write() feeds the master, and wait_for() and wait_exit() take
 * turns between checking their condition and calling read_some(), which appends to one growing
 * output_. eof_ and reaped_ record what must not be repeated: reading after the end, and waiting
 * for or killing a process id already collected.
 */
#include "pty_session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

int milliseconds_left(clock_type::time_point deadline)
{
    // The cast drops fractions, so 0.9 ms left counts as 0, which callers treat as the deadline
    // reached.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

pty_session::~pty_session()
{
    if (pid_ > 0 && !reaped_) {
        // forkpty made the child a session leader, so its group id equals its process id, and the
        // negative id reaches jobs still in that group.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
        ::close(master_);
}

bool pty_session::start(const program_run &run)
{
    exec_request request(run);
    winsize size{};
    size.ws_row = rows_;
    size.ws_col = columns_;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0)
        return false;
    // Only the child enters here, and it never returns; the default -1 handles keep the ones
    // forkpty set up.
    if (pid_ == 0)
        request.exec_in_child();
    return true;
}

bool pty_session::set_window_size(unsigned short rows, unsigned short columns)
{
    rows_ = rows;
    columns_ = columns;
    if (master_ < 0)
        return true;
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    return ioctl(master_, TIOCSWINSZ, &size) == 0;
}

bool pty_session::write(std::string_view keys)
{
    while (!keys.empty()) {
        ssize_t n = ::write(master_, keys.data(), keys.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool pty_session::read_some(int timeout_ms)
{
    if (eof_)
        return false;
    pollfd fd{master_, POLLIN, 0};
    int ready = poll(&fd, 1, timeout_ms);
    // Silence or an interrupted poll is not the end of output, so the caller goes on and checks
    // its own deadline.
    if (ready <= 0)
        return true;
    char buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    // Once the last holder of the terminal's other side is gone, reading the
    // master fails with EIO: that is the end of output.
    eof_ = true;
    return false;
}

bool pty_session::wait_for(std::string_view text, int timeout_ms, std::size_t from)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searches the kept output, not just the latest read, so a text split across two reads is
        // found.
        if (output_.size() > from && output_.find(text, from) != std::string::npos)
            return true;
        int left = milliseconds_left(deadline);
        if (left == 0 || !read_some(left))
            return output_.find(text, from) != std::string::npos;
    }
}

program_result pty_session::wait_exit(int timeout_ms)
{
    program_result result;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (!reaped_) {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            break;
        }
        int left = milliseconds_left(deadline);
        if (left == 0) {
            result.timed_out = true;
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            reaped_ = true;
            break;
        }
        // Short reads let waitpid notice an exit while a background job keeps the terminal open;
        // after the end of output, the sleep prevents a busy loop.
        if (!read_some(std::min(left, 20)))
            usleep(2000);
    }
    // Drain what the program wrote just before it ended.
    for (;;) {
        // 20 ms of silence also ends the drain, since a surviving job could hold off EIO
        // indefinitely.
        pollfd fd{master_, POLLIN, 0};
        if (eof_ || poll(&fd, 1, 20) <= 0)
            break;
        read_some(0);
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = output_;
    return result;
}

termios pty_session::attributes() const
{
    termios settings{};
    tcgetattr(master_, &settings);
    return settings;
}
