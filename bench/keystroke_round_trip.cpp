// Times keystroke round trips through a program on a terminal, as a person
// at that terminal would feel them: one byte typed, then wait until it comes
// back, COUNT times. The program must echo each byte it is given (for the
// bridge: a session whose shell is a raw echo program) and write READY
// once it does.
//
//     keystroke_round_trip COUNT PROGRAM [ARGUMENT...]
//
// Prints the median, the 10th and 90th percentile and the mean, in
// microseconds.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Reads the terminal until `wanted` has come, or fails after 10 seconds.
bool read_until(int master, const std::string &wanted, std::string &seen)
{
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (seen.find(wanted) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (left <= 0)
            return false;
        pollfd ready{master, POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        char buffer[256];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: keystroke_round_trip COUNT PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    char *end = nullptr;
    long count = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || count <= 0 || count > 1000000) {
        std::fprintf(stderr, "keystroke_round_trip: bad count %s\n", argv[1]);
        return 2;
    }

    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        std::perror("forkpty");
        return 1;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }

    std::string seen;
    if (!read_until(master, "READY", seen)) {
        std::fprintf(stderr, "keystroke_round_trip: the program never got ready; it wrote: %s\n", seen.c_str());
        kill(pid, SIGKILL);
        return 1;
    }

    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        char key = static_cast<char>('a' + i % 26);
        seen.clear();
        auto start = clock_type::now();
        if (write(master, &key, 1) != 1 || !read_until(master, std::string(1, key), seen)) {
            std::fprintf(stderr, "keystroke_round_trip: no echo for keystroke %ld\n", i);
            kill(pid, SIGKILL);
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }

    // Raw echo programs ignore the end of input, and `script` waits for its
    // child: kill the program; its own terminal's hang-up ends the rest.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);

    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros)
        sum += m;
    auto at = [&](double fraction) { return micros[static_cast<std::size_t>(fraction * (micros.size() - 1))]; };
    std::printf("median %.1f us  p10 %.1f us  p90 %.1f us  mean %.1f us  (%ld round trips)\n", at(0.5), at(0.1),
                at(0.9), sum / static_cast<double>(micros.size()), count);
    return 0;
}
