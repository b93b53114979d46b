// The parse floor of a listing: only what any reader of the account file
// must do to print every account. It finds the line ends and the colons of
// each line, skips comment and blank lines, turns the "$c" that starts home
// or shell (the sixth and seventh fields) back into "c:" and writes the
// bytes. "$c" and "c:" are as long, so the listing is the file's own bytes,
// changed where they lie and written a piece at a time: no field is copied,
// no number read, no table, no index. Line ends and colons are found 64
// bytes at a time (SSE2 compares into one bit mask) over the whole piece,
// so the work is a pass at memory speed and a few steps per field. The gap
// between this and `user -l` is what the table and the formatting cost.
//
// A line that `user` would rewrite (a number such as "007", blanks before
// the name, a NUL) goes out as it is: the floor measures the common path,
// and its output is byte for byte `user -q -l`'s on the benchmarks' files.
//
//   parse_floor FILE        (the listing on standard output)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t piece_size = 1 << 17;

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

// Bit i set where block[i] is '\n' or ':' (64 bytes).
std::uint64_t stops_of(const char *block)
{
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i colon = _mm_set1_epi8(':');
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(bytes, newline), _mm_cmpeq_epi8(bytes, colon));
        mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit))) << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        mask |= static_cast<std::uint64_t>(block[i] == '\n' || block[i] == ':') << i;
    return mask;
#endif
}

// A line that starts with a blank, '#', CR or its own end is looked at
// closely; any other line is an account.
bool is_blank_or_comment(const char *at, const char *end)
{
    for (; at != end; ++at) {
        if (*at == ' ' || *at == '\t' || *at == '\r')
            continue;
        return *at == '#';
    }
    return true;
}

// The whole lines of one piece, changed in place and packed to the front
// (comment and blank lines dropped). Returns the size of what is to be
// written.
class piece_lister {
public:
    // [text, text + size) holds whole lines only (the last one may lack
    // its line end when it is the file's last). The 64 bytes past it are
    // readable (their bits are masked off).
    std::size_t list(char *text, std::size_t size)
    {
        line = text;
        kept = text;
        kept_from = text;
        colons = 0;
        field = nullptr;
        dropping = starts_odd(text, text + size);
        std::size_t at = 0;
        for (; at < size; at += 64) {
            std::uint64_t mask = stops_of(text + at);
            if (size - at < 64)
                mask &= (std::uint64_t{1} << (size - at)) - 1;
            while (mask != 0) {
                char *stop = text + at + static_cast<std::size_t>(__builtin_ctzll(mask));
                mask &= mask - 1;
                if (*stop == ':')
                    on_colon(stop);
                else
                    on_line_end(stop + 1, text + size);
            }
        }
        if (line != text + size)
            on_line_end(text + size, text + size);
        if (!dropping && kept != kept_from)
            std::memmove(kept, kept_from, static_cast<std::size_t>(text + size - kept_from));
        return static_cast<std::size_t>(kept - text) + (dropping ? 0 : static_cast<std::size_t>(text + size - kept_from));
    }

private:
    // A field ends at `stop`: the sixth and seventh get their drive letter.
    void end_field(char *stop)
    {
        if (field != nullptr && stop - field >= 2 && field[0] == '$') {
            field[0] = field[1];
            field[1] = ':';
        }
        field = nullptr;
    }
    void on_colon(char *stop)
    {
        end_field(stop);
        ++colons;
        if (colons == 5 || colons == 6)
            field = stop + 1;
    }
    // `next` is the start of the next line.
    void on_line_end(char *next, char *end)
    {
        end_field(next - 1 < end && *(next - 1) == '\n' ? next - 1 : next);
        colons = 0;
        line = next;
        // Comment and blank lines are rare: the kept lines move up only
        // past one, in one move each.
        bool odd = starts_odd(next, end);
        if (odd != dropping) {
            if (odd) {
                std::memmove(kept, kept_from, static_cast<std::size_t>(next - kept_from));
                kept += next - kept_from;
            } else {
                kept_from = next;
            }
            dropping = odd;
        }
    }
    // Whether the line at `at` is a comment or a blank line.
    static bool starts_odd(const char *at, const char *end)
    {
        if (at == end)
            return false;
        char c = *at;
        if (c != ' ' && c != '\t' && c != '#' && c != '\r' && c != '\n')
            return false;
        const void *line_end = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        return is_blank_or_comment(at, line_end == nullptr ? end : static_cast<const char *>(line_end));
    }

    char *line = nullptr;
    char *kept = nullptr;       // where the next kept line goes
    char *kept_from = nullptr;  // where the run of kept lines now being read starts
    char *field = nullptr;      // the start of home or shell, until its end is found
    int colons = 0;
    bool dropping = false;
};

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
    // One piece plus the unfinished line carried over from the last one,
    // and 64 bytes of slack for the last block's compares.
    std::size_t capacity = 2 * piece_size;
    std::unique_ptr<char[]> piece(new char[capacity + 64]);
    std::size_t held = 0;
    piece_lister lister;
    for (;;) {
        if (held == capacity) {
            // A line longer than a piece.
            std::unique_ptr<char[]> larger(new char[2 * capacity + 64]);
            std::memcpy(larger.get(), piece.get(), held);
            piece = std::move(larger);
            capacity *= 2;
        }
        ssize_t got = read(fd, piece.get() + held, std::min(capacity - held, piece_size));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::perror(argv[1]);
            return 1;
        }
        bool at_end = got == 0;
        std::size_t before = held;
        held += static_cast<std::size_t>(got);
        std::size_t whole = held;
        if (at_end && held != 0 && piece[held - 1] != '\n') {
            // The last line, without its line end: listed with one (the
            // slack has room for it).
            piece[held++] = '\n';
            whole = held;
        } else if (!at_end) {
            const void *last = memrchr(piece.get() + before, '\n', static_cast<std::size_t>(got));
            if (last == nullptr)
                continue;
            whole = static_cast<std::size_t>(static_cast<const char *>(last) + 1 - piece.get());
        }
        std::size_t listed = lister.list(piece.get(), whole);
        if (!write_all(STDOUT_FILENO, piece.get(), listed)) {
            std::perror("write");
            return 1;
        }
        held -= whole;
        std::memmove(piece.get(), piece.get() + whole, held);
        if (at_end)
            break;
    }
    close(fd);
    return 0;
}
