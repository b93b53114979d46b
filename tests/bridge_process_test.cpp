#include "bridge_platform.h"
#include "child_process.h"
#include "processes.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <string>
#include <sys/prctl.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// An argument vector from texts, kept alive with the object.
struct arguments {
    std::vector<std::string> texts;
    std::vector<char *> pointers;
    arguments(std::initializer_list<std::string> list) : texts(list)
    {
        for (auto &t : texts)
            pointers.push_back(t.data());
        pointers.push_back(nullptr);
    }
    char *const *get() { return pointers.data(); }
};

// The fields of /proc/PID/status, "" when the process has gone.
std::string status_field(pid_t pid, const std::string &name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 1);
    return {};
}

// `root` and its descendants, once there are `count` of them (or at a deadline).
std::vector<pid_t> wait_for_tree(pid_t root, std::size_t count)
{
    std::vector<pid_t> tree;
    wait_until([&] {
        tree = {root};
        for (std::size_t i = 0; i < tree.size(); ++i)
            for (pid_t child : children_of(tree[i]))
                tree.push_back(child);
        return tree.size() >= count;
    });
    return tree;
}

// Reaps `pid` (a child of this process) and returns its wait status; one
// still running after ten seconds fails the test and is killed.
int reap(pid_t pid)
{
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        ADD_FAILURE() << pid << " did not end";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return status;
}

} // namespace

// A program found along PATH starts as the leader of a session of its own.
TEST(bridge_process, start_new_session_searches_path_and_makes_a_session)
{
    arguments args{"sleep", "30"};
    pid_t pid = start_new_session(args.get());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(getsid(pid), pid);
    EXPECT_NE(getsid(pid), getsid(0));
    kill(pid, SIGKILL);
    reap(pid);
}

// A program that cannot be found or run gives its error number, negated.
TEST(bridge_process, failed_starts_give_the_error_number)
{
    scratch_dir dir;
    auto not_executable = dir / "plain-file";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    struct row {
        std::string program;
        bool search;
        int error;
    } rows[] = {
        {"no-such-program-for-morvex", true, ENOENT},
        {not_executable.string(), true, EACCES},
        {not_executable.string(), false, EACCES},
        // Without a search a bare name is a path in the working directory.
        {"sleep", false, ENOENT},
        {(dir / "missing").string(), false, ENOENT},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.program);
        arguments args{r.program};
        pid_t pid = r.search ? start_new_session(args.get()) : start_child(args.get());
        EXPECT_EQ(pid, -r.error);
        if (pid > 0)
            reap(pid);
    }
}

// Only the handle that is named reaches the program, under its own number,
// and the caller's close-on-exec flag on it stays as it was.
TEST(bridge_process, only_the_named_handle_is_inherited)
{
    int named[2], other[2];
    ASSERT_EQ(pipe2(named, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
    std::string script = "echo to-named >&" + std::to_string(named[1]) + "; test -e /proc/$$/fd/" +
                         std::to_string(other[1]) + " && echo leaked >&" + std::to_string(named[1]) + "; exit 0";
    arguments args{"sh", "-c", script};
    pid_t pid = start_new_session(args.get(), named[1]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(fcntl(named[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(named[1]);
    close(other[1]);
    EXPECT_EQ(reap(pid), 0);
    char buffer[64] = {};
    ssize_t n = read(named[0], buffer, sizeof buffer - 1);
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "to-named\n");
    close(named[0]);
    close(other[0]);
}

// What this process ignored when it started, before a test set any action.
const unsigned long long ignored_when_started =
    std::strtoull(status_field(getpid(), "SigIgn").c_str(), nullptr, 16) & 0x7fffffffu;

// Started programs get the signal mask of the process's start and every
// signal at its default action, whatever the caller blocked or ignored now;
// a child in the caller's session keeps ignored what was ignored at the
// process's start (under nohup), so that the command processor does too.
TEST(bridge_process, children_start_with_default_signals)
{
    const std::string own_mask = status_field(getpid(), "SigBlk");
    sigset_t blocked, saved_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);
    auto saved_pipe = std::signal(SIGPIPE, SIG_IGN);
    auto saved_hup = std::signal(SIGHUP, SIG_IGN);

    arguments session_args{"sleep", "30"};
    arguments child_args{"/bin/sleep", "30"};
    pid_t started[] = {start_new_session(session_args.get()), start_child(child_args.get())};

    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    std::signal(SIGPIPE, saved_pipe);
    std::signal(SIGHUP, saved_hup);

    for (pid_t pid : started) {
        ASSERT_GT(pid, 0);
        // /proc shows the state once exec has run: wait for it.
        wait_until([&] { return status_field(pid, "Name").find("sleep") != std::string::npos; });
        EXPECT_EQ(status_field(pid, "SigBlk"), own_mask);
        // Signals 1 to 31: glibc keeps its own two above them out of reach.
        // SIGCHLD ignored would break the child's own waits: never kept.
        EXPECT_EQ(std::strtoull(status_field(pid, "SigIgn").c_str(), nullptr, 16) & 0x7fffffffu,
                  pid == started[0] ? 0u : ignored_when_started & ~(1ull << (SIGCHLD - 1)));
        kill(pid, SIGKILL);
        reap(pid);
    }
}

// A child stays in the caller's session and process group, so it can read
// the terminal; wait_for_child returns its status and refuses ids <= 0.
TEST(bridge_process, start_child_stays_in_the_process_group)
{
    arguments args{"/bin/sh", "-c", "exit 5"};
    pid_t pid = start_child(args.get());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(getpgid(pid), getpgrp());
    int status = wait_for_child(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_EQ(wait_for_child(0), -1);
    EXPECT_EQ(wait_for_child(-1), -1);
}

// SIGTERM reaches the process and every descendant, background jobs of its
// children included, even when those are in process groups of their own.
TEST(bridge_process, end_process_tree_ends_every_descendant)
{
    // Orphans come to us, so their ends can be checked and reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    arguments args{"/bin/sh", "-c",
                   "sleep 60 & setsid sh -c 'sleep 61 & wait' & sh -c 'sleep 62 & wait' & wait"};
    pid_t root = start_child(args.get());
    ASSERT_GT(root, 0);
    auto tree = wait_for_tree(root, 6);
    ASSERT_EQ(tree.size(), 6u);

    EXPECT_EQ(end_process_tree(root), 6);
    int status = reap(root);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    for (pid_t pid : tree) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(ends_soon(pid));
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Another signal reaches the tree as itself: a hang-up ends what does not
// ignore it and leaves a job under nohup running.
TEST(bridge_process, end_process_tree_sends_the_signal_given)
{
    arguments args{"/bin/sh", "-c", "nohup sleep 63 >/dev/null 2>&1 & sleep 64 & wait"};
    pid_t root = start_child(args.get());
    ASSERT_GT(root, 0);
    auto tree = wait_for_tree(root, 3);
    ASSERT_EQ(tree.size(), 3u);
    pid_t nohup_job = -1, plain_job = -1;
    // nohup has made SIGHUP ignored once it runs sleep.
    ASSERT_TRUE(wait_until([&] {
        for (pid_t pid : tree) {
            std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            if (command == std::string("sleep\0" "63\0", 9))
                nohup_job = pid;
            if (command == std::string("sleep\0" "64\0", 9))
                plain_job = pid;
        }
        return nohup_job > 0 && plain_job > 0;
    }));

    EXPECT_EQ(end_process_tree(root, SIGHUP), 3);
    int status = reap(root);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
    EXPECT_TRUE(ends_soon(plain_job));
    // An ignored signal is gone once sent.
    EXPECT_FALSE(process_gone(nohup_job));
    kill(nohup_job, SIGKILL);
    EXPECT_TRUE(ends_soon(nohup_job));
}

// Ids of 0 and below are never passed to kill(2), which would take them as
// the caller's process group, every process, or the group -id.
TEST(bridge_process, end_process_tree_never_signals_ids_at_or_below_zero)
{
    // A process in a group of its own stands for the group that -id names.
    arguments args{"sleep", "30"};
    pid_t leader = start_new_session(args.get());
    ASSERT_GT(leader, 0);
    // Our own group would receive kill(0, ...): catch SIGTERM meanwhile.
    static volatile sig_atomic_t terminated = 0;
    auto saved = std::signal(SIGTERM, [](int) { terminated = 1; });
    EXPECT_EQ(end_process_tree(0), 0);
    EXPECT_EQ(end_process_tree(-leader), 0);
    EXPECT_EQ(end_process_tree_with_orphans(0), 0);
    EXPECT_EQ(end_process_tree_with_orphans(-leader), 0);
    std::signal(SIGTERM, saved);
    EXPECT_EQ(terminated, 0);
    EXPECT_FALSE(process_gone(leader));
    kill(leader, SIGKILL);
    reap(leader);
}

// The console device is the controlling terminal when there is one, else
// /dev/null; the handle is close-on-exec.
TEST(bridge_process, console_device_is_the_terminal_or_null)
{
    // Without a controlling terminal: the harness gives the child a session
    // of its own.
    child_process alone;
    ASSERT_TRUE(alone.start_routine([] {
        int fd = open_console_device(O_WRONLY);
        char target[256] = {};
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        bool cloexec = fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC);
        std::string line = std::string(target) + (cloexec ? " cloexec" : "");
        (void)!write(STDOUT_FILENO, line.data(), line.size());
        return 0;
    }));
    EXPECT_EQ(alone.wait_exit().out, "/dev/null cloexec");

    // On a pseudo-terminal that is the controlling terminal.
    child_process on_a_terminal;
    ASSERT_TRUE(on_a_terminal.start_routine(
        [] {
            int fd = open_console_device(O_WRONLY);
            // The terminal whose session is ours: our controlling terminal.
            bool same = fd >= 0 && isatty(fd) && tcgetsid(fd) == getsid(0);
            (void)!write(STDOUT_FILENO, same ? "same\n" : "other\n", 5);
            return 0;
        },
        on_terminal));
    EXPECT_EQ(on_a_terminal.wait_exit().out.substr(0, 4), "same");
}

// Closed standard handles get /dev/null, so that later handles cannot take
// their numbers; open ones are left alone.
TEST(bridge_process, missing_standard_handles_are_opened)
{
    child_process child;
    ASSERT_TRUE(child.start_routine([] {
        close(0);
        close(2);
        char one_before[256] = {}, one_after[256] = {}, zero[64] = {}, two[64] = {};
        readlink("/proc/self/fd/1", one_before, sizeof one_before - 1);
        open_missing_standard_handles();
        readlink("/proc/self/fd/0", zero, sizeof zero - 1);
        readlink("/proc/self/fd/1", one_after, sizeof one_after - 1);
        readlink("/proc/self/fd/2", two, sizeof two - 1);
        bool opened = std::string(zero) == "/dev/null" && std::string(two) == "/dev/null";
        return opened && std::string(one_before) == one_after ? 0 : 1;
    }));
    auto result = child.wait_exit();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
}
