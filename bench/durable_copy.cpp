// The floor of a durable save: the same file-system work that `user` does
// when it saves, without parsing, sorting or formatting anything. It copies
// FILE to FILE.new through a 1 MiB buffer, gives the copy FILE's mode,
// fsyncs it, renames it over FILE and fsyncs the directory. Run as a
// program of its own, it has no shell start in its time.
//
//   durable_copy FILE

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int fail(const std::string &what)
{
    std::perror(what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: durable_copy FILE\n");
        return 2;
    }
    std::string path = argv[1];
    std::string copy = path + ".new";
    std::string directory = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);

    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail(path);
    struct stat status {};
    if (fstat(in, &status) != 0)
        return fail(path);
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 07777);
    if (out < 0)
        return fail(copy);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(path);
        }
        if (got == 0)
            break;
        if (!write_all(out, buffer.data(), static_cast<std::size_t>(got)))
            return fail(copy);
    }
    close(in);
    if (fsync(out) != 0 || close(out) != 0)
        return fail(copy);
    if (rename(copy.c_str(), path.c_str()) != 0)
        return fail(copy);
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0)
        return fail(directory);
    close(dir);
    return 0;
}
