#include "bridge_platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Where the terminal on standard input stands. Only the input thread calls
// read_keystroke; restore_terminal may run on any thread or in a signal
// handler, at any moment.
enum terminal_state : int {
    terminal_untouched, // not changed: nothing to restore
    terminal_going_raw, // settings saved, raw mode being applied
    terminal_raw,       // raw until restore_terminal
    terminal_suspended, // put back for a stop: raw again on resume_raw_mode
    terminal_restored,  // put back for good: never made raw again
};

std::atomic<int> state{terminal_untouched};
static_assert(std::atomic<int>::is_always_lock_free, "used from signal handlers");

// Written once, before state leaves terminal_untouched; read-only afterwards.
termios saved_settings;
termios raw_settings;

// Applies `settings`, retrying when a signal interrupts. TCSANOW: keys typed
// ahead are kept, not flushed.
bool apply(const termios &settings) noexcept
{
    int result;
    do
        result = tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// Makes the terminal raw from the state `from`, which the caller saw. Whoever
// changes the state meanwhile (a restore, or a stop handled on another
// thread) has put the settings back, perhaps before our change: they are put
// back once more, so that the terminal does not stay raw. Raw meanwhile is a
// continue in the foreground on another thread: raw is then what the
// terminal must be. The caller keeps the stop and continue signals blocked.
bool go_raw_from(int from) noexcept
{
    if (!state.compare_exchange_strong(from, terminal_going_raw))
        return from == terminal_raw;
    bool applied = apply(raw_settings);
    int expected = terminal_going_raw;
    if (!state.compare_exchange_strong(expected, terminal_raw) && expected != terminal_raw)
        apply(saved_settings);
    return applied;
}

// Whether the bridge may change the terminal now without being stopped for
// it (SIGTTOU). A terminal that is not its controlling one (tcgetpgrp fails)
// has no foreground to be out of: it is always ours to change.
bool in_foreground() noexcept
{
    pid_t group = tcgetpgrp(STDIN_FILENO);
    return group < 0 || group == getpgrp();
}

// Blocks the stop and continue signals in the calling thread for its
// lifetime.
class job_control_blocked {
public:
    job_control_blocked() noexcept
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT})
            sigaddset(&set, signal_number);
        pthread_sigmask(SIG_BLOCK, &set, &saved_mask);
    }
    ~job_control_blocked() { pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr); }
    job_control_blocked(const job_control_blocked &) = delete;
    job_control_blocked &operator=(const job_control_blocked &) = delete;

private:
    sigset_t saved_mask;
};

// How the first switch to raw went.
enum class first_switch { raw, not_raw, in_background };

// A stop that came in the middle of the switch would put the settings back
// in its handler, and the interrupted tcsetattr, or the put-back that follows
// a changed state, would restart after the continue's own switch to raw: the
// terminal cooked after `fg`. So the stop and continue signals wait until the
// state says what the terminal is, and their handlers then find it so.
first_switch switch_to_raw_first()
{
    job_control_blocked blocked;
    if (state.load() != terminal_untouched || tcgetattr(STDIN_FILENO, &saved_settings) != 0)
        return state.load() == terminal_raw ? first_switch::raw : first_switch::not_raw;
    raw_settings = saved_settings;
    cfmakeraw(&raw_settings);
    raw_settings.c_cc[VMIN] = 1;
    raw_settings.c_cc[VTIME] = 0;
    // With SIGTTOU blocked the system would let a background job change the
    // terminal under the shell's prompt: the switch is left to the continue
    // in the foreground, as for a stop.
    if (!in_foreground()) {
        int untouched = terminal_untouched;
        state.compare_exchange_strong(untouched, terminal_suspended);
        return first_switch::in_background;
    }
    if (!go_raw_from(terminal_untouched))
        return first_switch::not_raw;
    // SIGSTOP, which nothing blocks, and `bg` may have put us in the
    // background between the look and the switch.
    int raw = terminal_raw;
    if (!in_foreground() && state.compare_exchange_strong(raw, terminal_suspended)) {
        apply(saved_settings);
        return first_switch::not_raw;
    }
    return first_switch::raw;
}

bool make_raw()
{
    first_switch result = switch_to_raw_first();
    // Stopped as a background job that changes its terminal is; raw once
    // continued in the foreground (resume_raw_mode).
    if (result == first_switch::in_background)
        raise(SIGTTOU);
    return result == first_switch::raw || (result == first_switch::in_background && state.load() == terminal_raw);
}

} // namespace

bool enter_raw_mode()
{
    if (!isatty(STDIN_FILENO))
        return false;
    // make_raw saves the settings first: only from the untouched state.
    if (state.load() != terminal_untouched)
        return state.load() == terminal_raw;
    return make_raw();
}

int read_keystroke()
{
    if (state.load() == terminal_untouched)
        make_raw();
    unsigned char key;
    ssize_t count;
    for (;;) {
        count = read(STDIN_FILENO, &key, 1);
        if (count >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        // A terminal left non-blocking (the flag is shared with whatever
        // else holds it) has no key yet: wait for one, as a blocking read.
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        if (errno != EINTR && poll(&ready, 1, -1) < 0 && errno != EINTR)
            break;
    }
    return count == 1 ? key : -1;
}

void restore_terminal() noexcept
{
    int saved_errno = errno;
    int previous = state.exchange(terminal_restored);
    // tcsetattr is async-signal-safe. A suspended terminal has its settings.
    if (previous == terminal_going_raw || previous == terminal_raw)
        apply(saved_settings);
    errno = saved_errno;
}

bool suspend_raw_mode() noexcept
{
    int saved_errno = errno;
    int previous = state.load();
    bool changed = false;
    while ((previous == terminal_going_raw || previous == terminal_raw) &&
           !state.compare_exchange_weak(previous, terminal_suspended)) {
    }
    // In the background the terminal is the foreground job's, perhaps a line
    // editor's: the settings went back when the bridge last left it.
    if ((previous == terminal_going_raw || previous == terminal_raw) && in_foreground())
        changed = apply(saved_settings);
    errno = saved_errno;
    return changed;
}

bool resume_raw_mode() noexcept
{
    int saved_errno = errno;
    bool raw = false;
    int now = state.load();
    // Raw once more also when it never was suspended (SIGSTOP cannot be
    // caught): the shell has put its own settings on the terminal meanwhile.
    // Only in the foreground: a job that changes its terminal from the
    // background is stopped again (SIGTTOU), and the shell's prompt would be
    // raw.
    if ((now == terminal_suspended || now == terminal_raw) && in_foreground())
        raw = go_raw_from(now);
    errno = saved_errno;
    return raw;
}
