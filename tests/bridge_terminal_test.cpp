#include "bridge_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Waits until the terminal's settings satisfy `done`, or 10 seconds.
template <typename predicate> bool wait_for_settings(int master, predicate done)
{
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    termios now{};
    while (tcgetattr(master, &now) == 0 && clock_type::now() < deadline) {
        if (done(now))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// One byte from `fd` within 10 seconds, or -2.
int read_report(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    unsigned char byte;
    if (poll(&ready, 1, 10000) != 1 || read(fd, &byte, 1) != 1)
        return -2;
    return byte;
}

bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cflag == b.c_cflag && a.c_cc[VMIN] == b.c_cc[VMIN];
}

} // namespace

// On a real terminal (the process's controlling terminal on standard input):
// the first keystroke read makes it raw, so Ctrl+C arrives as byte 3 instead
// of a signal; restore_terminal puts the saved settings back, and after it
// the terminal is not made raw again (neither by enter_raw_mode nor by a
// further read); a hung-up terminal reads as -1.
TEST(bridge_terminal, raw_keystrokes_and_restore)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios original{};
    ASSERT_EQ(tcgetattr(master, &original), 0);
    ASSERT_TRUE(original.c_lflag & ISIG);
    int report[2];
    int go[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);

    pid_t child = fork();
    if (child == 0) {
        close(master);
        // Closing the master hangs up the terminal; that signal is not wanted.
        signal(SIGHUP, SIG_IGN);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        auto tell = [&](int value) {
            unsigned char byte = static_cast<unsigned char>(value);
            if (write(report[1], &byte, 1) != 1)
                _exit(2);
        };
        tell(read_keystroke());
        tell(read_keystroke());
        char wait;
        if (read(go[0], &wait, 1) != 1)
            _exit(3);
        restore_terminal();
        restore_terminal();
        tell(enter_raw_mode() ? 'R' : 'r');
        // The master goes away: end of input.
        tell(read_keystroke() == -1 ? 'e' : 'k');
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(slave);
    close(report[1]);
    close(go[0]);

    EXPECT_TRUE(wait_for_settings(master, [](const termios &t) {
        return (t.c_lflag & ICANON) == 0;
    }));
    termios raw{};
    ASSERT_EQ(tcgetattr(master, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);

    ASSERT_EQ(write(master, "\x03\xff", 2), 2);
    EXPECT_EQ(read_report(report[0]), 3);
    EXPECT_EQ(read_report(report[0]), 0xff);

    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(read_report(report[0]), 'r');
    termios restored{};
    ASSERT_EQ(tcgetattr(master, &restored), 0);
    EXPECT_TRUE(same_settings(restored, original));

    close(master);
    EXPECT_EQ(read_report(report[0]), 'e');
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(report[0]);
    close(go[1]);
}
