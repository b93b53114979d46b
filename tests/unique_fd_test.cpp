#include "unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

// A fresh descriptor (the read end of a pipe; its write end is closed at once).
int open_descriptor()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    ::close(ends[1]);
    return ends[0];
}

} // namespace

// The destructor closes, release() hands on without closing, and an empty
// owner closes nothing.
TEST(unique_fd, destructor_closes_unless_released)
{
    int closed = open_descriptor();
    ASSERT_GE(closed, 0);
    {
        unique_fd owner(closed);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.get(), closed);
    }
    EXPECT_FALSE(is_open(closed));

    int kept = open_descriptor();
    ASSERT_GE(kept, 0);
    {
        unique_fd owner(kept);
        EXPECT_EQ(owner.release(), kept);
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(owner.get(), -1);
    }
    EXPECT_TRUE(is_open(kept));
    ::close(kept);

    unique_fd empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.release(), -1);
}

// Moving passes ownership on; assigning closes what the target held; reset
// closes the old descriptor and keeps errno as it was.
TEST(unique_fd, moves_and_resets_close_exactly_once)
{
    int first = open_descriptor();
    int second = open_descriptor();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);

    unique_fd a(first);
    unique_fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), first);

    unique_fd c(second);
    c = std::move(b);
    EXPECT_FALSE(is_open(second));
    EXPECT_EQ(c.get(), first);
    EXPECT_TRUE(is_open(first));

    unique_fd &same = c;
    c = std::move(same); // a self-move keeps the descriptor
    EXPECT_EQ(c.get(), first);
    EXPECT_TRUE(is_open(first));

    errno = ENOSPC;
    c.reset();
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(is_open(first));
    EXPECT_FALSE(c.valid());
}

// close() reports success, and a failing close(2) with its errno; either way
// the owner holds nothing afterwards.
TEST(unique_fd, close_reports_failure)
{
    unique_fd owner(open_descriptor());
    ASSERT_TRUE(owner);
    int fd = owner.get();
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(owner.valid());
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(owner.close()); // nothing owned: nothing to fail

    // A number that is not open: close(2) fails with EBADF.
    unique_fd stale(fd);
    errno = 0;
    EXPECT_FALSE(stale.close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(stale.valid());
}
