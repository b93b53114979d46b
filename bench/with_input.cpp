// Runs a program with FILE as its standard input, for a benchmark tool that
// can only give a command /dev/null. It opens the file and execs the
// program in its own place, so what it adds is one exec of this small
// program, which run_user_net.sh times and takes off.
//
//   with_input FILE PROGRAM [ARGUMENT ...]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: with_input FILE PROGRAM [ARGUMENT ...]\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
        std::perror(argv[1]);
        return 127;
    }
    if (fd != STDIN_FILENO)
        close(fd);
    execv(argv[2], argv + 2);
    std::perror(argv[2]);
    return 127;
}
