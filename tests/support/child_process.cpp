#include "child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// A wait's end: `timeout_ms` stretched as every bound of the tests is.
clock_type::time_point deadline_after(int timeout_ms)
{
    return clock_type::now() + std::chrono::milliseconds(failure_bound(timeout_ms));
}

int milliseconds_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void close_if_open(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// What execve needs to start a run, built before fork, so that the child
// only does async-signal-safe work.
class exec_request {
public:
    explicit exec_request(const program_run &run)
        : path(run.path), cwd(run.cwd), argv_texts{run.argv0.empty() ? run.path : run.argv0}, env_texts(run.env)
    {
        argv_texts.insert(argv_texts.end(), run.args.begin(), run.args.end());
        for (auto &t : argv_texts)
            argv.push_back(t.data());
        argv.push_back(nullptr);
        for (auto &t : env_texts)
            envp.push_back(t.data());
        envp.push_back(nullptr);
    }

    [[noreturn]] void exec_in_child()
    {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }

private:
    std::string path;
    std::string cwd;
    std::vector<std::string> argv_texts;
    std::vector<std::string> env_texts;
    std::vector<char *> argv;
    std::vector<char *> envp;
};

// In the forked child: `fd` becomes standard handle `target`. When the
// test's own standard handles were closed, a pipe end may already have the
// number it needs; dup2 onto itself would then leave it close-on-exec, and
// the program would start without it.
void make_standard(int fd, int target)
{
    if (fd < 0)
        return;
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

} // namespace

child_process::~child_process()
{
    if (child_pid > 0 && !reaped) {
        kill(-child_pid, SIGKILL);
        kill(child_pid, SIGKILL);
        reap(true);
    }
    for (int *fd : {&input_fd, &output_fd, &error_fd, &go_fd})
        if (*fd != master_fd)
            close_if_open(*fd);
    close_if_open(master_fd);
}

bool child_process::start(const program_run &run, const child_options &options)
{
    exec_request request(run);
    return fork_child(options, [&] { request.exec_in_child(); });
}

bool child_process::start_routine(const std::function<int()> &routine, const child_options &options)
{
    return fork_child(options, [&] { _exit(routine()); });
}

bool child_process::fork_child(const child_options &options, const std::function<void()> &in_child)
{
    // A child that ends before reading all of its input must not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    io = options.io;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, go[2] = {-1, -1};
    int slave = -1;
    auto fail = [&](const char *call) {
        ADD_FAILURE() << "cannot start the child: " << call << ": " << std::strerror(errno);
        for (int *fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &go[0], &go[1], &slave, &master_fd})
            close_if_open(*fd);
        child_pid = -1;
        return false;
    };
    if (options.held && pipe2(go, O_CLOEXEC) != 0)
        return fail("pipe2");
    if (io == child_io::pipes && pipe2(in, O_CLOEXEC) != 0)
        return fail("pipe2");
    if (io != child_io::terminal && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))
        return fail("pipe2");
    winsize size{};
    size.ws_row = options.rows;
    size.ws_col = options.columns;
    if (io == child_io::terminal_input) {
        if (openpty(&master_fd, &slave, nullptr, nullptr, &size) != 0)
            return fail("openpty");
        fcntl(master_fd, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }

    child_pid = io == child_io::terminal ? forkpty(&master_fd, nullptr, nullptr, &size) : fork();
    if (child_pid < 0)
        return fail(io == child_io::terminal ? "forkpty" : "fork");
    if (child_pid == 0) {
        // forkpty's child leads a session already; then this fails harmlessly.
        setsid();
        if (options.held) {
            char byte;
            if (::read(go[0], &byte, 1) != 1)
                _exit(125);
        }
        if (io == child_io::terminal_input && ioctl(slave, TIOCSCTTY, 0) != 0)
            _exit(124);
        make_standard(io == child_io::terminal_input ? slave : in[0], STDIN_FILENO);
        make_standard(out[1], STDOUT_FILENO);
        make_standard(err[1], STDERR_FILENO);
        // Without an exec (a routine) these would stay open here, and the
        // test would never see the end of a pipe.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], go[0], go[1], slave, master_fd})
            if (fd > STDERR_FILENO)
                ::close(fd);
        if (options.passed_descriptor >= 0)
            fcntl(options.passed_descriptor, F_SETFD, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Every one: an action the test process set for itself (an ignored
        // SIGXFSZ or SIGPIPE) would otherwise hide what the child does alone.
        for (int s = 1; s < NSIG; ++s)
            std::signal(s, SIG_DFL);
        in_child();
        _exit(127);
    }
    for (int *fd : {&in[0], &out[1], &err[1], &go[0], &slave})
        close_if_open(*fd);
    input_fd = io == child_io::pipes ? in[1] : master_fd;
    output_fd = io == child_io::terminal ? master_fd : out[0];
    error_fd = err[0];
    go_fd = go[1];
    if (input_fd >= 0)
        fcntl(input_fd, F_SETFL, fcntl(input_fd, F_GETFL) | O_NONBLOCK);
    return true;
}

void child_process::release()
{
    if (go_fd < 0 || ::write(go_fd, "g", 1) != 1)
        ADD_FAILURE() << "could not release the child";
    close_if_open(go_fd);
}

bool child_process::write(std::string_view bytes, int timeout_ms)
{
    return write_by(bytes, deadline_after(timeout_ms));
}

bool child_process::write_by(std::string_view bytes, std::chrono::steady_clock::time_point deadline)
{
    while (!bytes.empty()) {
        int left = milliseconds_left(deadline);
        if (input_fd < 0 || left == 0)
            return false;
        pollfd ready[3] = {{input_fd, POLLOUT, 0}, {output_fd, POLLIN, 0}, {error_fd, POLLIN, 0}};
        if (poll(ready, 3, left) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (ready[1].revents)
            read_from(output_fd, output_text, true);
        if (ready[2].revents)
            read_from(error_fd, error_text, false);
        if (ready[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t n = ::write(input_fd, bytes.data(), bytes.size());
            if (n > 0)
                bytes.remove_prefix(static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
        }
    }
    return true;
}

void child_process::close_input()
{
    if (input_fd == master_fd) {
        // A terminal: closing its master side hangs it up.
        if (output_fd == master_fd)
            output_fd = -1;
        input_fd = -1;
        close_if_open(master_fd);
        return;
    }
    close_if_open(input_fd);
}

void child_process::close_all()
{
    close_input();
    for (int *fd : {&output_fd, &error_fd, &go_fd})
        if (*fd != master_fd)
            close_if_open(*fd);
    output_fd = -1;
    close_if_open(master_fd);
}

void child_process::read_from(int &fd, std::string &into, bool is_output)
{
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        if (is_output && output_sink)
            output_sink(buffer, static_cast<std::size_t>(n));
        else
            into.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // The end of a pipe; on a terminal, once the last holder of its other
    // side is gone, reading the master fails with EIO: the end of output.
    // The master stays open for attributes().
    if (fd != master_fd)
        ::close(fd);
    fd = -1;
}

bool child_process::pump(int timeout_ms, bool errors_only)
{
    pollfd ready[2] = {{errors_only ? -1 : output_fd, POLLIN, 0}, {error_fd, POLLIN, 0}};
    if (poll(ready, 2, timeout_ms) <= 0)
        return false;
    if (ready[0].revents)
        read_from(output_fd, output_text, true);
    if (ready[1].revents)
        read_from(error_fd, error_text, false);
    return true;
}

bool child_process::wait_for(std::string_view text, int timeout_ms, std::size_t from)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        if (from <= output_text.size() && output_text.find(text, from) != std::string::npos)
            return true;
        int left = milliseconds_left(deadline);
        if (output_fd < 0 || left == 0)
            return false;
        pump(left);
    }
}

bool child_process::wait_for_error(std::string_view text, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        if (error_text.find(text) != std::string::npos)
            return true;
        int left = milliseconds_left(deadline);
        if (error_fd < 0 || left == 0)
            return false;
        pump(left, true);
    }
}

bool child_process::read_until(const std::function<bool()> &done, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    while (!done()) {
        int left = milliseconds_left(deadline);
        if ((output_fd < 0 && error_fd < 0) || left == 0)
            return done();
        pump(left);
    }
    return true;
}

bool child_process::reap(bool block)
{
    if (reaped || child_pid <= 0)
        return reaped;
    pid_t done;
    while ((done = waitpid(child_pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    reaped = done == child_pid;
    return reaped;
}

program_result child_process::wait_exit(int timeout_ms)
{
    return wait_exit_by(deadline_after(timeout_ms));
}

program_result child_process::wait_exit_by(std::chrono::steady_clock::time_point deadline)
{
    program_result result;
    while (child_pid > 0) {
        if (!reaped && reap(false) && io == child_io::pipes)
            close_input();
        if (reaped && output_fd < 0 && error_fd < 0)
            break;
        int left = milliseconds_left(deadline);
        if (left == 0) {
            result.timed_out = true;
            kill(-child_pid, SIGKILL);
            kill(child_pid, SIGKILL);
            reap(true);
            break;
        }
        // Short steps, so that the child's end is seen soon.
        bool read_something = pump(std::min(left, 20));
        // On a terminal a background job may hold the other side open: what
        // the child wrote is read once it stays quiet.
        if (reaped && io == child_io::terminal && !read_something)
            break;
    }
    if (reaped && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (reaped && WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = output_text;
    result.err = error_text;
    return result;
}

bool child_process::set_window_size(unsigned short rows, unsigned short columns)
{
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    return master_fd >= 0 && ioctl(master_fd, TIOCSWINSZ, &size) == 0;
}

termios child_process::attributes() const
{
    termios settings{};
    tcgetattr(master_fd, &settings);
    return settings;
}

program_result run_program(const program_run &run)
{
    auto deadline = deadline_after(run.timeout_ms);
    child_process child;
    if (!child.start(run))
        return {};
    // A program that ends without reading all of its input is no failure here.
    (void)child.write_by(run.input, deadline);
    if (!run.keep_input_open)
        child.close_input();
    return child.wait_exit_by(deadline);
}

std::vector<std::string> sanitizer_environment()
{
    std::vector<std::string> passed;
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            passed.push_back(std::string(name) + "=" + value);
    return passed;
}

std::vector<std::string> base_environment()
{
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin"};
    auto sanitizer = sanitizer_environment();
    env.insert(env.end(), sanitizer.begin(), sanitizer.end());
    return env;
}
