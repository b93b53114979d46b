#pragma once

#include <functional>
#include <sys/un.h>

// The connected pair of local stream sockets between the bridge and the
// session program. The bridge keeps server_handle and relays over it; the
// session program is handed client_handle by number.
//
// Both sockets are created close-on-exec, so no program that the bridge
// starts inherits them by accident. The start of the session program hands
// client_handle on explicitly (start_new_session's inherited handle).
class socket_pipe {
public:
    // Names the pipe after this process: AF_UNIX, Linux's abstract namespace
    // (sun_path[0] is NUL), the text "\socket\morvex.<pid>", every other byte
    // of the 110-byte record zero. Opens nothing; both handles are -1.
    socket_pipe();
    socket_pipe(const socket_pipe &) = delete;
    socket_pipe &operator=(const socket_pipe &) = delete;
    // close()
    ~socket_pipe();

    // Builds the connected pair: socket, socket, bind, listen, connect,
    // accept, then the listener is closed again, so the name is bound only
    // while open runs. The connect never blocks, and only a connection from
    // this process (its SO_PEERCRED pid is our own) is accepted as ours:
    // connections from other processes that sit in the queue ahead of ours
    // are closed unread. When the name is taken (bind fails with
    // EADDRINUSE) or others' connections fill the queue (connect fails with
    // EAGAIN), the pair is an unnamed one instead (socketpair), which no
    // other process can reach; either way both ends are blocking stream
    // sockets. True on success; on failure both handles are -1 and nothing
    // is left open. Prints nothing.
    [[nodiscard]] bool open();

    // The same, calling `between` after listen and before connect: the one
    // moment at which another process can queue a connection ahead of ours.
    // For tests.
    [[nodiscard]] bool open(const std::function<void()> &between);

    // Closes whichever handles are open and sets them to -1. Harmless on a
    // closed or never opened pipe.
    void close();

    // One receive of at most `length` bytes on server_handle. Returns the
    // number of bytes, 0 at end of stream, negative on failure (errno set).
    int read(char *buffer, int length);

    // The same receive, but the bytes stay in the socket: the next read
    // returns them again.
    int peek(char *buffer, int length);

    // One send of `length` bytes on server_handle. Returns the number sent
    // (possibly fewer), negative on failure. A send to a peer that has gone
    // fails with EPIPE; it never raises SIGPIPE.
    int write(const char *buffer, int length);

    // The name, as given to bind and connect with length sizeof(address) (110).
    sockaddr_un address;
    // Negative when no socket is held. While open runs, the listener; after
    // a successful open, the bridge's own end of the connection.
    int server_handle;
    // Negative when no socket is held. After a successful open, the session
    // program's end; the bridge only closes it.
    int client_handle;

private:
    enum class named_result { opened, name_unusable, failed };
    // The named pair; name_unusable when the name is taken or the queue
    // full, and then nothing is left open.
    named_result open_named(const std::function<void()> &between);
    // The unnamed pair.
    bool open_unnamed();
};
