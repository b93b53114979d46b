#include "bridge_platform.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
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
    terminal_restored,  // put back for good: never made raw again
};

std::atomic<int> state{terminal_untouched};
static_assert(std::atomic<int>::is_always_lock_free, "used from signal handlers");

// Written once, before state leaves terminal_untouched; read-only afterwards.
termios saved_settings;

bool make_raw()
{
    if (tcgetattr(STDIN_FILENO, &saved_settings) != 0)
        return false;
    int expected = terminal_untouched;
    if (!state.compare_exchange_strong(expected, terminal_going_raw))
        return expected == terminal_raw;

    termios raw = saved_settings;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW: keys typed ahead are kept, not flushed.
    int result;
    do
        result = tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    while (result != 0 && errno == EINTR);

    expected = terminal_going_raw;
    if (!state.compare_exchange_strong(expected, terminal_raw)) {
        // restore_terminal ran meanwhile, perhaps before our tcsetattr: put
        // the settings back once more so the terminal does not stay raw.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    }
    return result == 0;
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
    if (previous == terminal_going_raw || previous == terminal_raw) {
        // tcsetattr is async-signal-safe; a signal may interrupt it.
        while (tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings) != 0 && errno == EINTR) {
        }
    }
    errno = saved_errno;
}
