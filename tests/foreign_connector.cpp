// Another local user's process trying to get into a bridge's session: it
// connects to the bridge's socket name, "\socket\morvex.PID" in the abstract
// namespace (the whole 110-byte record, as the bridge binds it).
//
//     foreign_connector PID once   one connect; tells whether it got in
//     foreign_connector PID spin   connects again and again until it gets in
//                                  or its standard input ends
//
// It prints "uid N ready" when it starts trying, then "connected" or "never
// connected", and once connected, what became of the connection: "closed"
// (refused) or "received N bytes" (it was handed the session) or "still open"
// after ten seconds.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// One non-blocking connect, as a process that must not wait would make it.
int try_connect(const sockaddr_un &address)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return fd;
    close(fd);
    return -1;
}

bool input_ended()
{
    pollfd in{STDIN_FILENO, POLLIN, 0};
    return poll(&in, 1, 0) > 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: foreign_connector PID once|spin\n");
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "\\socket\\morvex.%d", std::atoi(argv[1]));
    bool spin = std::strcmp(argv[2], "spin") == 0;

    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("uid %d ready\n", static_cast<int>(getuid()));
    int fd = try_connect(address);
    while (fd < 0 && spin && !input_ended())
        fd = try_connect(address);
    if (fd < 0) {
        std::printf("never connected\n");
        return 0;
    }
    std::printf("connected\n");

    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) {
        std::printf("still open\n");
        return 0;
    }
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0)
        std::printf("received %zd bytes\n", n);
    else
        std::printf("closed\n");
    return 0;
}
