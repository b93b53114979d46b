#include "child_process.h"
#include "socket_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int open_descriptor_count()
{
    int count = 0;
    if (DIR *directory = opendir("/proc/self/fd")) {
        while (readdir(directory) != nullptr)
            ++count;
        closedir(directory);
    }
    return count;
}

bool close_on_exec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool non_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Receives exactly `size` bytes on `fd`, or what came before a 10-second
// deadline.
std::string receive_exactly(int fd, std::size_t size)
{
    std::string bytes;
    while (bytes.size() < size) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, failure_bound(10000)) <= 0)
            break;
        char buffer[256];
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// A socket bound to `address` and listening, or -1.
int listen_on(const sockaddr_un &address)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Another process, connected to a name: it makes `connections` connections,
// tells the parent, and waits until it is killed. It holds no descriptor of
// ours once it told. The destructor kills it.
class foreign_connector {
public:
    foreign_connector(const sockaddr_un &address, int connections)
    {
        bool started = process.start_routine([&] {
            char made_count = 0;
            for (int i = 0; i < connections; ++i) {
                // Non-blocking: a full queue must not make this process wait.
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
                    ++made_count;
            }
            if (::write(STDOUT_FILENO, &made_count, 1) != 1)
                return 1;
            for (;;)
                pause();
        });
        if (started && process.read_until([&] { return !process.output().empty(); }))
            made = process.output()[0];
        process.close_all();
        pid = process.pid();
    }
    child_process process;
    pid_t pid = -1;
    int made = -1;
};

// The pipe is a connected unnamed pair: both ends blocking close-on-exec
// stream sockets, bytes arrive both ways, and the close of the session's end
// reads as the end of the stream.
void expect_unnamed_pair(socket_pipe &pipe)
{
    ASSERT_GE(pipe.server_handle, 0);
    ASSERT_GE(pipe.client_handle, 0);
    sockaddr_un name{};
    socklen_t length = sizeof name;
    ASSERT_EQ(getsockname(pipe.server_handle, reinterpret_cast<sockaddr *>(&name), &length), 0);
    EXPECT_EQ(length, sizeof name.sun_family) << "the pair has a name";
    for (int fd : {pipe.server_handle, pipe.client_handle}) {
        EXPECT_TRUE(close_on_exec(fd));
        EXPECT_FALSE(non_blocking(fd));
        int type = 0;
        socklen_t type_length = sizeof type;
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length), 0);
        EXPECT_EQ(type, SOCK_STREAM);
    }
    EXPECT_EQ(pipe.write("to\xff", 3), 3);
    EXPECT_EQ(receive_exactly(pipe.client_handle, 3), "to\xff");
    ASSERT_EQ(send(pipe.client_handle, "fro", 3, 0), 3);
    EXPECT_EQ(receive_exactly(pipe.server_handle, 3), "fro");
    close(pipe.client_handle);
    pipe.client_handle = -1;
    char buffer[4];
    EXPECT_EQ(pipe.read(buffer, sizeof buffer), 0);
}

} // namespace

// The name: AF_UNIX, abstract (leading NUL), the process id in the text,
// every other byte of the 110-byte record zero. Nothing is open yet.
TEST(socket_pipe, constructor_names_the_pipe_after_the_process)
{
    socket_pipe pipe;
    EXPECT_EQ(pipe.server_handle, -1);
    EXPECT_EQ(pipe.client_handle, -1);
    ASSERT_EQ(sizeof pipe.address, 110u);
    EXPECT_EQ(pipe.address.sun_family, AF_UNIX);
    EXPECT_EQ(pipe.address.sun_path[0], '\0');
    std::string name = "\\socket\\morvex." + std::to_string(getpid());
    EXPECT_EQ(std::string(pipe.address.sun_path + 1), name);
    for (std::size_t i = 1 + name.size(); i < sizeof pipe.address.sun_path; ++i)
        ASSERT_EQ(pipe.address.sun_path[i], '\0') << i;
}

// After open, bytes go both ways in order; the other end's close reads as
// the end of the stream. Both ends are close-on-exec and blocking, and the
// name is free again (the listener is gone, no file was left).
TEST(socket_pipe, open_connects_a_pair)
{
    socket_pipe pipe;
    ASSERT_TRUE(pipe.open());
    ASSERT_GE(pipe.server_handle, 0);
    ASSERT_GE(pipe.client_handle, 0);
    EXPECT_TRUE(close_on_exec(pipe.server_handle));
    EXPECT_TRUE(close_on_exec(pipe.client_handle));
    EXPECT_FALSE(non_blocking(pipe.server_handle));
    EXPECT_FALSE(non_blocking(pipe.client_handle));

    EXPECT_EQ(pipe.write("hello\xff", 6), 6);
    EXPECT_EQ(receive_exactly(pipe.client_handle, 6), "hello\xff");
    ASSERT_EQ(send(pipe.client_handle, "world", 5, 0), 5);
    ASSERT_EQ(send(pipe.client_handle, "!", 1, 0), 1);
    char buffer[16];
    std::string received;
    while (received.size() < 6) {
        int n = pipe.read(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received, "world!");

    int again = listen_on(pipe.address);
    EXPECT_GE(again, 0) << "the name is still bound: " << std::strerror(errno);
    if (again >= 0)
        close(again);

    close(pipe.client_handle);
    pipe.client_handle = -1;
    EXPECT_EQ(pipe.read(buffer, sizeof buffer), 0);
}

// A send to a session that has gone fails; it does not kill the bridge with
// SIGPIPE.
TEST(socket_pipe, write_to_a_closed_peer_fails)
{
    socket_pipe pipe;
    ASSERT_TRUE(pipe.open());
    close(pipe.client_handle);
    pipe.client_handle = -1;
    errno = 0;
    EXPECT_LT(pipe.write("x", 1), 0);
    EXPECT_EQ(errno, EPIPE);
}

// Two pipes at once are separate. A second bridge (another process) names its
// pipe differently and opens it while ours is open.
TEST(socket_pipe, two_pipes_at_once)
{
    socket_pipe first;
    socket_pipe second;
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second.open());
    EXPECT_EQ(first.write("1", 1), 1);
    EXPECT_EQ(second.write("2", 1), 1);
    EXPECT_EQ(receive_exactly(second.client_handle, 1), "2");
    EXPECT_EQ(receive_exactly(first.client_handle, 1), "1");

    // Keep our own name taken while the other process opens its pipe.
    int ours = listen_on(first.address);
    ASSERT_GE(ours, 0);
    child_process other;
    ASSERT_TRUE(other.start_routine([&] {
        socket_pipe pipe;
        bool different = std::memcmp(&pipe.address, &first.address, sizeof pipe.address) != 0;
        return different && pipe.open() && pipe.write("x", 1) == 1 ? 0 : 1;
    }));
    auto result = other.wait_exit();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    close(ours);
}

// A name that something else has bound cannot stop the bridge: open makes
// an unnamed pair instead, which carries bytes both ways like the named one,
// and the squatter is never connected to.
TEST(socket_pipe, taken_name_falls_back_to_an_unnamed_pair)
{
    socket_pipe pipe;
    int squatter = listen_on(pipe.address);
    ASSERT_GE(squatter, 0);
    int before = open_descriptor_count();
    ASSERT_TRUE(pipe.open());
    EXPECT_EQ(open_descriptor_count(), before + 2);
    expect_unnamed_pair(pipe);

    fcntl(squatter, F_SETFL, O_NONBLOCK);
    EXPECT_LT(accept(squatter, nullptr, nullptr), 0) << "the squatter got a connection";
    close(squatter);
}

// close on a fresh object, and twice, is harmless.
TEST(socket_pipe, close_twice)
{
    socket_pipe fresh;
    fresh.close();
    EXPECT_EQ(fresh.server_handle, -1);
    EXPECT_EQ(fresh.client_handle, -1);

    int before = open_descriptor_count();
    socket_pipe pipe;
    ASSERT_TRUE(pipe.open());
    EXPECT_EQ(open_descriptor_count(), before + 2);
    pipe.close();
    EXPECT_EQ(pipe.server_handle, -1);
    EXPECT_EQ(pipe.client_handle, -1);
    EXPECT_EQ(open_descriptor_count(), before);
    pipe.close();
    EXPECT_EQ(open_descriptor_count(), before);
}

// Another process that connects to the name between listen and our own
// connect is first in the queue: open must not hand it the session. Its
// connection is refused, and ours is the pipe: a byte sent on our end
// arrives on our client end, nothing else stays open.
TEST(socket_pipe, foreign_connector_is_refused)
{
    socket_pipe pipe;
    int before = open_descriptor_count();
    pid_t intruder = -1;
    int made = -1;
    std::unique_ptr<foreign_connector> connector;
    EXPECT_TRUE(pipe.open([&] {
        connector = std::make_unique<foreign_connector>(pipe.address, 1);
        intruder = connector->pid;
        made = connector->made;
    }));
    EXPECT_GT(intruder, 0);
    EXPECT_EQ(made, 1);
    ASSERT_GE(pipe.server_handle, 0);
    ASSERT_GE(pipe.client_handle, 0);
    EXPECT_EQ(open_descriptor_count(), before + 2);
    EXPECT_EQ(pipe.write("ours", 4), 4);
    EXPECT_EQ(receive_exactly(pipe.client_handle, 4), "ours");
}

// A foreign process that fills the listener's queue: our connect does not
// wait for room; open gives up the name and makes an unnamed pair.
TEST(socket_pipe, full_queue_falls_back_to_an_unnamed_pair)
{
    socket_pipe pipe;
    std::unique_ptr<foreign_connector> connector;
    int made = -1;
    int before = open_descriptor_count();
    ASSERT_TRUE(pipe.open([&] {
        // Linux queues backlog + 1 connections; a few more attempts fail.
        connector = std::make_unique<foreign_connector>(pipe.address, 4);
        made = connector->made;
    }));
    EXPECT_GE(made, 1);
    EXPECT_EQ(open_descriptor_count(), before + 2);
    expect_unnamed_pair(pipe);
}
