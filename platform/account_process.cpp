#include "account_platform.h"

#include <cerrno>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

void disable_core_files() noexcept
{
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Also keeps the passwords from a core pipe (a core_pattern of "|...",
    // which ignores the limit) and from an unprivileged debugger.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool random_bytes(unsigned char *buffer, std::size_t size) noexcept
{
    while (size > 0) {
        ssize_t n = getrandom(buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view data) noexcept
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
