#pragma once

// What a program must leave a terminal as: the settings it found.

#include "child_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// The settings of a fresh pseudo-terminal: what child_process's terminal
// starts with, and so what a program run on it must leave behind.
inline termios fresh_terminal_settings()
{
    int master = -1, slave = -1;
    termios settings{};
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(slave, &settings);
        close(master);
        close(slave);
    }
    return settings;
}

// Expects the session's terminal to have a fresh terminal's settings again.
inline void expect_terminal_as_it_was(const child_process &terminal)
{
    termios actual = terminal.attributes(), expected = fresh_terminal_settings();
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(std::memcmp(actual.c_cc, expected.c_cc, sizeof actual.c_cc), 0);
}
