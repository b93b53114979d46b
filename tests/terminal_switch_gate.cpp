// Loaded into the bridge (LD_PRELOAD) by a test that must land a stop inside
// the bridge's first switch of its terminal to raw mode, a window of a few
// microseconds. The first tcsetattr to raw settings, of all the processes
// that load this, holds there until the test lets it go:
//
//   TERMINAL_SWITCH_GATE     a directory: "inside" appears in it when the
//                            switch is held, "go" is what the test creates to
//                            let it go on
//   TERMINAL_SWITCH_GATE_AT  "before" holds before the real call, anything
//                            else after it
//
// The hold is a wait for a state (the file "go"), so that the test waits for
// states too, never for time.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

using tcsetattr_type = int (*)(int, int, const termios *);

// Whether this call is the one to hold: the first switch to raw, among all
// the processes that share the gate (the session's shell loads this too).
bool is_held_call(const termios *settings, std::string &gate)
{
    const char *directory = std::getenv("TERMINAL_SWITCH_GATE");
    if (directory == nullptr || settings == nullptr || (settings->c_lflag & ICANON) != 0)
        return false;
    gate = directory;
    int inside = open((gate + "/inside").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (inside < 0)
        return false;
    close(inside);
    return true;
}

// Waits until the test creates "go"; a signal handled meanwhile (the stop
// under test) lets the wait go on afterwards.
void hold(const std::string &gate)
{
    const std::string go = gate + "/go";
    while (access(go.c_str(), F_OK) != 0) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

extern "C" int tcsetattr(int fd, int actions, const termios *settings)
{
    static auto real = reinterpret_cast<tcsetattr_type>(dlsym(RTLD_NEXT, "tcsetattr"));
    std::string gate;
    bool held = is_held_call(settings, gate);
    const char *at = std::getenv("TERMINAL_SWITCH_GATE_AT");
    bool before = at != nullptr && std::string(at) == "before";
    if (held && before)
        hold(gate);
    int result = real(fd, actions, settings);
    int saved_errno = errno;
    if (held && !before)
        hold(gate);
    errno = saved_errno;
    return result;
}
