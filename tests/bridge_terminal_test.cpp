#include "bridge_platform.h"
#include "child_process.h"
#include "processes.h"
#include "terminal_settings.h"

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

// Waits until the terminal's settings satisfy `done`, or 10 seconds.
template <typename predicate> bool wait_for_settings(int master, predicate done)
{
    termios now{};
    return wait_until([&] { return tcgetattr(master, &now) == 0 && done(now); });
}

// The child's next report: one byte of its output within 10 seconds, or -2.
int next_report(child_process &child, std::size_t &seen)
{
    if (!child.read_until([&] { return child.output().size() > seen; }))
        return -2;
    return static_cast<unsigned char>(child.output()[seen++]);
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
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    child_process child;
    ASSERT_TRUE(child.start_routine(
        [&] {
            // Closing the master hangs up the terminal; that signal is not wanted.
            signal(SIGHUP, SIG_IGN);
            auto tell = [&](int value) {
                unsigned char byte = static_cast<unsigned char>(value);
                if (write(STDOUT_FILENO, &byte, 1) != 1)
                    _exit(2);
            };
            tell(read_keystroke());
            tell(read_keystroke());
            char wait;
            if (read(go[0], &wait, 1) != 1)
                return 3;
            restore_terminal();
            restore_terminal();
            tell(enter_raw_mode() ? 'R' : 'r');
            // The master goes away: end of input.
            tell(read_keystroke() == -1 ? 'e' : 'k');
            return 0;
        },
        {.io = child_io::terminal_input}));
    close(go[0]);
    const int master = child.terminal();
    // What the terminal was before the child made it raw: a fresh one.
    termios original = fresh_terminal_settings();
    ASSERT_TRUE(original.c_lflag & ISIG);
    std::size_t seen = 0;

    EXPECT_TRUE(wait_for_settings(master, [](const termios &t) {
        return (t.c_lflag & ICANON) == 0;
    }));
    termios raw{};
    ASSERT_EQ(tcgetattr(master, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);

    ASSERT_TRUE(child.write("\x03\xff"));
    EXPECT_EQ(next_report(child, seen), 3);
    EXPECT_EQ(next_report(child, seen), 0xff);

    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    EXPECT_EQ(next_report(child, seen), 'r');
    termios restored{};
    ASSERT_EQ(tcgetattr(master, &restored), 0);
    EXPECT_TRUE(same_settings(restored, original));

    child.close_input();
    EXPECT_EQ(next_report(child, seen), 'e');
    auto result = child.wait_exit();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
}
