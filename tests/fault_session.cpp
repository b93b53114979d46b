// A session program for the bridge's reliability tests. The tests put it
// first on PATH as "telnetdc"; it takes the same arguments (the socket's
// number, the init-script, a directory) and does what MORVEX_TEST_SESSION
// says:
//
//   die-at-once         killed before the handshake
//   die-after-request   the terminal-type request sent, then killed
//   die-after-reply     the bridge's reply read, then killed before the
//                       acknowledgement
//   die-while-relaying  the handshake, a line of output, then killed
//   die-leaving-a-child the same, but a child of its own keeps the
//                       connection open; the child's id goes to
//                       MORVEX_TEST_REPORT and it ends once the bridge's
//                       end is closed
//   die-after-output    the handshake, MORVEX_TEST_BYTES bytes of output
//                       (flood_stream.h), then killed; with
//                       MORVEX_TEST_CHILD=1 a child keeps the connection
//                       open as for die-leaving-a-child
//   flood               the handshake, then MORVEX_TEST_BYTES bytes of
//                       output (flood_stream.h) sent while as many bytes of
//                       input are received and checked, both at once; the
//                       outcome goes to MORVEX_TEST_REPORT

#include "flood_stream.h"
#include "support/failure_bounds.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned char terminal_type_request[9] = {255, 253, 24, 255, 250, 24, 1, 255, 240};
constexpr unsigned char acknowledgement[10] = {255, 251, 1, 255, 251, 3, 255, 241, 255, 241};
constexpr char last_words[] = "last words before dying\r\n";

[[noreturn]] void die()
{
    kill(getpid(), SIGKILL);
    _exit(99);
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fault_session: %s: %s\n", what, std::strerror(errno));
    _exit(2);
}

void send_all(int socket, const void *data, std::size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = send(socket, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("send");
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The bridge's 10-byte terminal-type reply, within ten seconds (stretched
// by failure_bound).
void read_reply(int socket)
{
    unsigned char reply[10];
    std::size_t got = 0;
    while (got < sizeof reply) {
        pollfd ready{socket, POLLIN, 0};
        if (poll(&ready, 1, failure_bound(10000)) <= 0)
            fail("waiting for the reply");
        ssize_t n = recv(socket, reply + got, sizeof reply - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("recv");
        got += static_cast<std::size_t>(n);
    }
}

// Writes `text` to the file named by MORVEX_TEST_REPORT, whole or not at all:
// the test reads it once the bridge has ended.
void report(const std::string &text)
{
    const char *path = std::getenv("MORVEX_TEST_REPORT");
    if (path == nullptr)
        return;
    std::string temporary = std::string(path) + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0 ||
        rename(temporary.c_str(), path) != 0)
        fail("report");
}

// A child that holds the connection open until the bridge closes its end,
// or a minute has passed; its own standard handles go, so that it holds no
// terminal either.
void leave_a_child(int socket)
{
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child > 0) {
        report(std::to_string(child) + "\n");
        return;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd)
        dup2(null, fd);
    auto deadline = clock_type::now() + std::chrono::seconds(60);
    while (clock_type::now() < deadline) {
        pollfd ready{socket, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0)
            continue;
        char buffer[1024];
        ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    _exit(0);
}

// Sends `total` bytes of output and takes `total` bytes of input at the same
// time, checking every input byte in order. Ends early when the bridge's end
// closes or nothing moves for a minute.
std::string flood(int socket, unsigned long long total)
{
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
        fail("fcntl");

    flood_stream output(flood_output_seed), input(flood_input_seed);
    flood_checksum received_sum;
    unsigned long long generated = 0, sent = 0, received = 0;
    long long mismatch = -1;
    static unsigned char out_buffer[65536], in_buffer[65536];
    std::size_t out_start = 0, out_end = 0;
    auto last_progress = clock_type::now();

    while (sent < total || received < total) {
        if (clock_type::now() - last_progress > std::chrono::seconds(60))
            break;
        pollfd ready{socket, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
        if (poll(&ready, 1, 1000) < 0 && errno != EINTR)
            fail("poll");
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(socket, in_buffer, sizeof in_buffer, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                break;
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    unsigned char expected = flood_input_as_received(input.next());
                    if (mismatch < 0 && in_buffer[i] != expected)
                        mismatch = static_cast<long long>(received) + i;
                }
                received_sum.add(in_buffer, static_cast<std::size_t>(n));
                received += static_cast<unsigned long long>(n);
                last_progress = clock_type::now();
            }
        }
        if ((ready.revents & POLLOUT) && sent < total) {
            if (out_start == out_end) {
                out_start = 0;
                out_end = 0;
                while (out_end < sizeof out_buffer && generated < total) {
                    out_buffer[out_end++] = flood_output_byte(output);
                    ++generated;
                }
            }
            ssize_t n = send(socket, out_buffer + out_start, out_end - out_start, MSG_NOSIGNAL);
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                break;
            if (n > 0) {
                out_start += static_cast<std::size_t>(n);
                sent += static_cast<unsigned long long>(n);
                last_progress = clock_type::now();
            }
        }
    }
    char text[160];
    std::snprintf(text, sizeof text, "sent %llu received %llu mismatch %lld checksum %016llx\n", sent, received,
                  mismatch, static_cast<unsigned long long>(received_sum.value));
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: telnetdc SOCKET INIT-SCRIPT DIRECTORY\n");
        return 2;
    }
    const int socket = std::atoi(argv[1]);
    const char *mode_text = std::getenv("MORVEX_TEST_SESSION");
    const std::string mode = mode_text != nullptr ? mode_text : "";

    if (mode == "die-at-once")
        die();
    send_all(socket, terminal_type_request, sizeof terminal_type_request);
    if (mode == "die-after-request")
        die();
    read_reply(socket);
    if (mode == "die-after-reply")
        die();
    send_all(socket, acknowledgement, sizeof acknowledgement);

    if (mode == "die-while-relaying" || mode == "die-leaving-a-child") {
        if (mode == "die-leaving-a-child")
            leave_a_child(socket);
        send_all(socket, last_words, sizeof last_words - 1);
        die();
    }
    if (mode == "die-after-output") {
        const char *child = std::getenv("MORVEX_TEST_CHILD");
        if (child != nullptr && std::strcmp(child, "1") == 0)
            leave_a_child(socket);
        const char *bytes = std::getenv("MORVEX_TEST_BYTES");
        unsigned long long total = bytes != nullptr ? std::strtoull(bytes, nullptr, 10) : 0;
        flood_stream output(flood_output_seed);
        static unsigned char buffer[65536];
        while (total > 0) {
            std::size_t count = 0;
            while (count < sizeof buffer && count < total)
                buffer[count++] = flood_output_byte(output);
            send_all(socket, buffer, count);
            total -= count;
        }
        die();
    }
    if (mode == "flood") {
        const char *bytes = std::getenv("MORVEX_TEST_BYTES");
        report(flood(socket, bytes != nullptr ? std::strtoull(bytes, nullptr, 10) : 0));
        return 0;
    }
    std::fprintf(stderr, "fault_session: unknown MORVEX_TEST_SESSION `%s'\n", mode.c_str());
    return 2;
}
