#pragma once

// For tests that ask other programs about the account file: whether a
// program is installed, a free port for a server that the test starts, and
// the end of such a server.

#include "child_process.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

inline bool installed(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

// A port on 127.0.0.1 that nobody listens on right now; -1 when none could
// be had.
inline int free_port()
{
    unique_fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!probe.valid() || bind(probe.get(), reinterpret_cast<sockaddr *>(&address), size) != 0
        || getsockname(probe.get(), reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return -1;
    return ntohs(address.sin_port);
}

// Ends a server that the test started in the foreground, by its process id,
// as its administrator would (SIGTERM), and waits until it and every process
// it started have gone: they hold its output pipes until they end, so a
// helper that outlived the server shows as a timeout here. The destructor of
// child_process kills what is left even then.
inline void stop_server(child_process &server)
{
    if (server.pid() <= 0)
        return;
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    program_result ended = server.wait_exit(15000);
    EXPECT_FALSE(ended.timed_out) << "the server or a process of its own outlived SIGTERM";
}

// Waits until something accepts connections on `port` of 127.0.0.1: true
// once it does, false at the deadline (stretched by failure_bound).
inline bool wait_for_listener(int port, int timeout_ms = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(failure_bound(timeout_ms));
    for (;;) {
        unique_fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (probe.valid() && connect(probe.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
