#include "run_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

void close_if_open(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

exec_request::exec_request(const program_run &run)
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

void exec_request::exec_in_child(int in, int out, int err)
{
    // forkpty's child leads a session already; then this fails harmlessly.
    setsid();
    // When the caller's own standard handles were closed, a pipe end may
    // already have the number it needs; dup2 onto itself would then leave it
    // close-on-exec, and the program would start without it.
    for (auto [fd, target] : {std::pair{in, 0}, std::pair{out, 1}, std::pair{err, 2}}) {
        if (fd < 0)
            continue;
        if (fd == target)
            fcntl(fd, F_SETFD, 0);
        else
            dup2(fd, target);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every one: an action the test process set for itself (an ignored
    // SIGXFSZ or SIGPIPE) would otherwise hide what the program does alone.
    for (int s = 1; s < NSIG; ++s)
        std::signal(s, SIG_DFL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(126);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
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

program_result run_program(const program_run &run)
{
    // A child that exits before reading all of its input must not kill us.
    std::signal(SIGPIPE, SIG_IGN);

    program_result result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        result.err = std::string("pipe2: ") + std::strerror(errno);
        return result;
    }

    exec_request request(run);
    pid_t pid = fork();
    if (pid == 0)
        request.exec_in_child(in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    int to_child = in[1], from_out = out[0], from_err = err[0];
    fcntl(to_child, F_SETFL, O_NONBLOCK);

    std::size_t written = 0;
    if (run.input.empty() && !run.keep_input_open)
        close_if_open(to_child);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.timeout_ms);
    int status = 0;
    bool reaped = false;
    while (from_out >= 0 || from_err >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{from_out, POLLIN, 0}, {from_err, POLLIN, 0},
                         {written < run.input.size() ? to_child : -1, POLLOUT, 0}};
        // Poll in short steps: with keep_input_open the outputs may stay open
        // in a grandchild after the child itself has ended.
        int ready = poll(fds, 3, static_cast<int>(std::min<long long>(left, 50)));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            int &fd = i == 0 ? from_out : from_err;
            if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[65536];
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0)
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EINTR)
                    close_if_open(fd);
            }
        }
        if (to_child >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(to_child, run.input.data() + written, run.input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                written = run.input.size();
            if (written == run.input.size() && !run.keep_input_open)
                close_if_open(to_child);
        }
        if (run.keep_input_open && !reaped && waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            close_if_open(to_child);
        }
    }
    close_if_open(to_child);
    close_if_open(from_out);
    close_if_open(from_err);
    if (!reaped)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}
