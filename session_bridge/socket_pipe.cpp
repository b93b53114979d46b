#include "socket_pipe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert(sizeof(sockaddr_un) == 110, "the name record is 110 bytes");

namespace {

void close_handle(int &handle)
{
    if (handle >= 0) {
        // Linux releases the descriptor even when close reports EINTR, so
        // retrying could close someone else's.
        ::close(handle);
        handle = -1;
    }
}

// The process at the other end of a connected socket, or -1.
pid_t peer_process(int handle)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return -1;
    return credentials.pid;
}

// Only our own connection may be handed the session. Another local user who
// connected to the name first is ahead of it in the queue: that connection is
// refused (closed unread), and ours, which our connect has queued, comes next.
// The listener never waits, so an empty queue ends the search too. Returns
// the accepted handle, or -1.
int accept_own_connection(int listener)
{
    for (;;) {
        int accepted;
        do
            accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        while (accepted < 0 && errno == EINTR);
        if (accepted < 0 || peer_process(accepted) == getpid())
            return accepted;
        close_handle(accepted);
    }
}

} // namespace

socket_pipe::socket_pipe() : server_handle(-1), client_handle(-1)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Abstract namespace: the name starts after a NUL and leaves no file.
    std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "\\socket\\morvex.%d",
                  static_cast<int>(getpid()));
}

socket_pipe::~socket_pipe()
{
    close();
}

bool socket_pipe::open()
{
    return open({});
}

bool socket_pipe::open(const std::function<void()> &between)
{
    switch (open_named(between)) {
    case named_result::opened:
        return true;
    case named_result::name_unusable:
        return open_unnamed();
    case named_result::failed:
        break;
    }
    return false;
}

socket_pipe::named_result socket_pipe::open_named(const std::function<void()> &between)
{
    // The listener is non-blocking so that accept can never wait; the
    // connecting end is non-blocking only for the connect.
    server_handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server_handle < 0)
        return named_result::failed;
    client_handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (client_handle < 0) {
        close();
        return named_result::failed;
    }
    const auto *name = reinterpret_cast<const sockaddr *>(&address);
    if (::bind(server_handle, name, sizeof address) != 0) {
        // Abstract names have no owner and process ids are predictable:
        // anyone may hold ours. That must not stop the bridge.
        bool taken = errno == EADDRINUSE;
        close();
        return taken ? named_result::name_unusable : named_result::failed;
    }
    if (::listen(server_handle, 1) != 0) {
        close();
        return named_result::failed;
    }
    if (between)
        between();

    // On Linux a local connect completes at once when the listener's queue
    // has room, and fails with EAGAIN when it has none: it never waits.
    int result;
    do
        result = ::connect(client_handle, name, sizeof address);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Others' connections fill the queue: ours cannot get in.
        bool queue_full = errno == EAGAIN;
        close();
        return queue_full ? named_result::name_unusable : named_result::failed;
    }
    int flags = ::fcntl(client_handle, F_GETFL);
    if (flags < 0 || ::fcntl(client_handle, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close();
        return named_result::failed;
    }

    int accepted = accept_own_connection(server_handle);
    close_handle(server_handle);
    server_handle = accepted;
    if (server_handle < 0) {
        close();
        return named_result::failed;
    }
    return named_result::opened;
}

bool socket_pipe::open_unnamed()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    server_handle = pair[0];
    client_handle = pair[1];
    return true;
}

void socket_pipe::close()
{
    close_handle(server_handle);
    close_handle(client_handle);
}

int socket_pipe::read(char *buffer, int length)
{
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::recv(server_handle, buffer, static_cast<std::size_t>(length), 0));
}

int socket_pipe::peek(char *buffer, int length)
{
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::recv(server_handle, buffer, static_cast<std::size_t>(length), MSG_PEEK));
}

int socket_pipe::write(const char *buffer, int length)
{
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(
        ::send(server_handle, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL));
}
