#include "account_platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

std::optional<long long> modification_second(const std::string &path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return static_cast<long long>(status.st_mtim.tv_sec);
}

void wait_for_second_after(long long second)
{
    for (;;) {
        timespec now{};
        // CLOCK_REALTIME is what file times are taken from.
        if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec > second)
            return;
        // The rest of this second, and a little more, so that a sleep cut
        // short by a signal or by rounding only loops once more.
        timespec rest{0, 1000000000L - now.tv_nsec + 1000000L};
        if (rest.tv_nsec >= 1000000000L) {
            rest.tv_sec = 1;
            rest.tv_nsec -= 1000000000L;
        }
        nanosleep(&rest, nullptr);
    }
}

bool set_times_to_now(const std::string &path, std::string &error)
{
    // The clock's own time, not UTIME_NOW: the kernel takes that from a
    // coarser clock, which may still show the second that was to be left.
    timespec now[2]{};
    if (clock_gettime(CLOCK_REALTIME, &now[0]) != 0) {
        error = std::string("clock_gettime: ") + std::strerror(errno);
        return false;
    }
    now[1] = now[0];
    if (utimensat(AT_FDCWD, path.c_str(), now, 0) != 0) {
        error = "utimensat " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
