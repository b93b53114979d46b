#include "signal_policy.h"
#include "unique_fd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Every signal whose default action ends the process, but SIGKILL and the
// real-time signals (added at run time: glibc keeps the lowest for itself).
// The synchronous fault signals are here too: a SIGSEGV sent from outside
// at a password prompt leaves echo off as surely as a SIGTERM does, and a
// program that faults must still give its terminal back. Where a sanitizer
// handles them, its handler is found in place and kept.
constexpr int ending_signals[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,    SIGSYS,
};

std::atomic<ending_signal_cleanup> installed_cleanup{nullptr};
static_assert(std::atomic<ending_signal_cleanup>::is_always_lock_free, "read by a signal handler");

// The signal that is ending the process, or 0. Taken by the first handler to
// run, so that the cleanup runs once even when two threads take a signal.
std::atomic<int> ending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "written by a signal handler");

sigset_t installed_set = [] {
    sigset_t set;
    sigemptyset(&set);
    return set;
}();

void on_ending_signal(int signal_number)
{
    int none = 0;
    if (!ending_signal.compare_exchange_strong(none, signal_number)) {
        // Another thread is cleaning up and ends the process when done:
        // returning here could let this thread go on with half-undone state.
        for (;;)
            pause();
    }
    ending_signal_cleanup cleanup = installed_cleanup.load();
    if (cleanup != nullptr)
        cleanup(signal_number);
    end_as_signal(signal_number);
}

// True when the policy may take `signal_number`: its action is the default,
// or the policy's own handler from an earlier call.
bool is_ours_to_take(int signal_number, bool &failed) noexcept
{
    struct sigaction old {};
    if (sigaction(signal_number, nullptr, &old) != 0) {
        failed = true;
        return false;
    }
    if ((old.sa_flags & SA_SIGINFO) != 0)
        return false;
    return old.sa_handler == SIG_DFL || old.sa_handler == on_ending_signal;
}

} // namespace

bool install_ending_signal_policy(ending_signal_cleanup cleanup, const sigset_t *excluded) noexcept
{
    installed_cleanup.store(cleanup);
    bool failed = false;
    sigset_t taken;
    sigemptyset(&taken);
    auto consider = [&](int signal_number) {
        if (excluded != nullptr && sigismember(excluded, signal_number) == 1)
            return;
        if (is_ours_to_take(signal_number, failed))
            sigaddset(&taken, signal_number);
    };
    for (int signal_number : ending_signals)
        consider(signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        consider(signal_number);

    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    // A second ending signal waits until the first has cleaned up: the
    // process ends before it is let in.
    action.sa_mask = taken;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&taken, signal_number) != 1)
            continue;
        if (sigaction(signal_number, &action, nullptr) == 0)
            sigaddset(&installed_set, signal_number);
        else
            failed = true;
    }
    return !failed;
}

sigset_t ending_signal_set() noexcept
{
    return installed_set;
}

void end_as_signal(int signal_number) noexcept
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    _exit(128 + signal_number); // fail safe: the default action ends us first
}

namespace {

constexpr int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

std::atomic<stop_signal_cleanup> installed_before_stop{nullptr};
std::atomic<continue_signal_redo> installed_after_continue{nullptr};
static_assert(std::atomic<stop_signal_cleanup>::is_always_lock_free, "read by a signal handler");
static_assert(std::atomic<continue_signal_redo>::is_always_lock_free, "read by a signal handler");

// The stop signals and SIGCONT: each waits while a handler of the others runs.
sigset_t job_control_set() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : stop_signals)
        sigaddset(&set, signal_number);
    sigaddset(&set, SIGCONT);
    return set;
}

bool set_action(int signal_number, void (*handler)(int)) noexcept
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = job_control_set();
    action.sa_flags = SA_RESTART;
    return sigaction(signal_number, &action, nullptr) == 0;
}

void on_stop_signal(int signal_number)
{
    int saved_errno = errno;
    stop_signal_cleanup cleanup = installed_before_stop.load();
    if (cleanup != nullptr)
        cleanup(signal_number);
    // The default action stops the process in raise; SIGCONT, still blocked
    // here, is handled once this handler has returned.
    set_action(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    pthread_sigmask(SIG_BLOCK, &just_this, nullptr);
    set_action(signal_number, on_stop_signal);
    // The system drops the stop in a process group that no shell watches
    // (an orphaned one): then no SIGCONT comes to redo what was undone.
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) != 1) {
        continue_signal_redo redo = installed_after_continue.load();
        if (redo != nullptr)
            redo();
    }
    errno = saved_errno;
}

void on_continue_signal(int)
{
    int saved_errno = errno;
    continue_signal_redo redo = installed_after_continue.load();
    if (redo != nullptr)
        redo();
    errno = saved_errno;
}

} // namespace

bool install_stop_signal_policy(stop_signal_cleanup before_stop, continue_signal_redo after_continue) noexcept
{
    installed_before_stop.store(before_stop);
    installed_after_continue.store(after_continue);
    bool failed = false;
    for (int signal_number : stop_signals) {
        struct sigaction old {};
        if (sigaction(signal_number, nullptr, &old) != 0) {
            failed = true;
            continue;
        }
        if ((old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != on_stop_signal))
            continue;
        if (!set_action(signal_number, on_stop_signal))
            failed = true;
    }
    if (!set_action(SIGCONT, on_continue_signal))
        failed = true;
    return !failed;
}

void open_missing_standard_handles() noexcept
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower numbers are open by now, so open takes this one.
        unique_fd opened = open_retrying("/dev/null", O_RDWR);
        // Kept open when it took the closed number itself.
        if (opened.get() == fd)
            static_cast<void>(opened.release());
        else if (opened)
            dup2(opened.get(), fd);
    }
}
