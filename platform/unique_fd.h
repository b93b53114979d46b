#pragma once

// The owner of one open file descriptor, shared by both programs' platform
// code. Header only: it is a handful of lines around close(2).

#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

// Owns one descriptor and closes it in its destructor, so that every way out
// of a routine closes what the routine opened. Move-only: ownership goes with
// the object, or leaves it through release(). A negative number means that
// it owns none.
class unique_fd {
public:
    unique_fd() = default;
    // Takes ownership of `owned`.
    explicit unique_fd(int owned) noexcept : fd(owned) {}
    unique_fd(unique_fd &&other) noexcept : fd(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    // The descriptor, still owned here; -1 when none.
    [[nodiscard]] int get() const noexcept { return fd; }
    [[nodiscard]] bool valid() const noexcept { return fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Hands the descriptor on: the caller closes it from now on. Leaves this
    // owning none; -1 when it owned none.
    [[nodiscard]] int release() noexcept { return std::exchange(fd, -1); }

    // Closes the descriptor owned so far, if any, and takes `owned` instead.
    // A failure to close is not reported: use close() where it matters.
    // errno is kept, so that a reset on an error path (the destructor's
    // included) does not change the error that the caller is reporting.
    void reset(int owned = -1) noexcept
    {
        if (owned == fd)
            return;
        if (fd >= 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
        }
        fd = owned;
    }

    // Closes the descriptor now, for the places that must know that it went
    // well (a written file whose last data may be lost on close). False with
    // errno set when close(2) fails. Owns none afterwards either way: on Linux
    // the descriptor is gone even when close fails, EINTR included, so it is
    // never closed twice. Owning none, it succeeds.
    [[nodiscard]] bool close() noexcept
    {
        int owned = release();
        return owned < 0 || ::close(owned) == 0;
    }

private:
    int fd = -1;
};

// open(2), again when a signal interrupts it. The descriptor, if any, is owned
// by the result; on failure it owns none and errno tells why.
inline unique_fd open_retrying(const char *path, int flags, mode_t mode = 0) noexcept
{
    int opened;
    do
        opened = ::open(path, flags, mode);
    while (opened < 0 && errno == EINTR);
    return unique_fd(opened);
}
