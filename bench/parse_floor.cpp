// The parse floor of a listing: what any reader of the account file must do
// to print every account, and nothing more. It reads the file in 1 MiB
// pieces (as `user` does), skips comment and blank lines, splits each line
// into its seven fields with memchr, takes the two numbers with from_chars,
// turns the "$c" of home and shell back into "c:", and writes the fields in
// the file's layout through one output buffer. No table, no index, no sort:
// the gap between this and `user -l` is what the table costs.
//
//   parse_floor FILE        (the listing on standard output)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr std::size_t piece_size = 1 << 20;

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

// One buffer for the whole listing: a line checks for room once, then its
// fields are copied in without further checks.
class output_buffer {
public:
    output_buffer() : bytes(new char[capacity]), used(0) {}

    // Room for one listed line of `size` bytes of fields (the numbers may
    // grow, "007" to "7" never does; the colons and line end are counted
    // in the line already, a drive letter's colon replaces its "$").
    [[nodiscard]] bool make_room(std::size_t size)
    {
        if (used + size + 32 <= capacity)
            return true;
        if (!flush())
            return false;
        if (size + 32 > capacity) {
            capacity = size + 32;
            bytes.reset(new char[capacity]);
        }
        return true;
    }
    void append(std::string_view text)
    {
        std::memcpy(bytes.get() + used, text.data(), text.size());
        used += text.size();
    }
    void append(char c) { bytes[used++] = c; }
    void append_number(std::int32_t value)
    {
        used = static_cast<std::size_t>(std::to_chars(bytes.get() + used, bytes.get() + capacity, value).ptr -
                                        bytes.get());
    }
    [[nodiscard]] bool flush()
    {
        bool written = write_all(STDOUT_FILENO, bytes.get(), used);
        used = 0;
        return written;
    }

private:
    std::size_t capacity = piece_size;
    std::unique_ptr<char[]> bytes;
    std::size_t used;
};

bool is_blank_or_comment(std::string_view line)
{
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r')
            continue;
        return c == '#';
    }
    return true;
}

// Home and shell: "$c/x" is held and listed as "c:/x".
void append_path(output_buffer &out, std::string_view field)
{
    if (field.size() >= 2 && field[0] == '$') {
        out.append(field[1]);
        out.append(':');
        out.append(field.substr(2));
    } else {
        out.append(field);
    }
}

void list_line(output_buffer &out, std::string_view line)
{
    std::string_view fields[7];
    std::size_t count = 0;
    const char *at = line.data();
    const char *end = line.data() + line.size();
    while (count < 6) {
        const char *colon = static_cast<const char *>(std::memchr(at, ':', static_cast<std::size_t>(end - at)));
        if (colon == nullptr)
            break;
        fields[count++] = std::string_view(at, static_cast<std::size_t>(colon - at));
        at = colon + 1;
    }
    fields[count++] = std::string_view(at, static_cast<std::size_t>(end - at));
    std::int32_t uid = 0;
    std::int32_t gid = 0;
    // A line that is not an account in the usual form goes out as it came:
    // the floor measures the common path, not the diagnostics.
    if (count != 7 ||
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), uid).ec != std::errc() ||
        std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), gid).ec != std::errc()) {
        out.append(line);
        out.append('\n');
        return;
    }
    out.append(fields[0]);
    out.append(':');
    out.append(fields[1]);
    out.append(':');
    out.append_number(uid);
    out.append(':');
    out.append_number(gid);
    out.append(':');
    out.append(fields[4]);
    out.append(':');
    append_path(out, fields[5]);
    out.append(':');
    append_path(out, fields[6]);
    out.append('\n');
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: parse_floor FILE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // One piece plus the unfinished line carried over from the last one;
    // left uninitialised, so only the bytes that are read touch memory.
    std::size_t capacity = 2 * piece_size;
    std::unique_ptr<char[]> piece(new char[capacity]);
    std::size_t held = 0;
    output_buffer out;
    for (;;) {
        if (held == capacity) {
            // A line longer than a piece.
            std::unique_ptr<char[]> larger(new char[2 * capacity]);
            std::memcpy(larger.get(), piece.get(), held);
            piece = std::move(larger);
            capacity *= 2;
        }
        ssize_t got = read(fd, piece.get() + held, capacity - held);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::perror(argv[1]);
            return 1;
        }
        bool at_end = got == 0;
        held += static_cast<std::size_t>(got);
        const char *at = piece.get();
        const char *end = piece.get() + held;
        for (;;) {
            const char *newline = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (newline == nullptr) {
                if (at_end && at != end)
                    newline = end;  // the last line, without its line end
                else
                    break;
            }
            std::string_view line(at, static_cast<std::size_t>(newline - at));
            if (!is_blank_or_comment(line)) {
                if (!out.make_room(line.size())) {
                    std::perror("write");
                    return 1;
                }
                list_line(out, line);
            }
            at = newline == end ? end : newline + 1;
        }
        held = static_cast<std::size_t>(end - at);
        std::memmove(piece.get(), at, held);
        if (at_end)
            break;
    }
    close(fd);
    if (!out.flush()) {
        std::perror("write");
        return 1;
    }
    return 0;
}
