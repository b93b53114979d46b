#include "account_listing.h"

#include "line_keys.h"
#include "line_stops.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The value of a uid or gid that put_listing_line would copy as it is, or
// -1 for one that it would read and write again.
std::int32_t plain_number(const char *from, const char *to)
{
    std::size_t size = static_cast<std::size_t>(to - from);
    if (size - 1 >= 9 || (*from == '0' && size != 1))
        return -1;
    std::int32_t value = 0;
    for (; from != to; ++from) {
        auto digit = static_cast<unsigned>(*from - '0');
        if (digit > 9)
            return -1;
        value = value * 10 + static_cast<std::int32_t>(digit);
    }
    return value;
}

// Writes the listing of the line split into `split` at `at`: the line
// that append_account_line writes in the listing form for the entry the
// load makes of it, copied from the line's fields. Room for the line's
// size and 32 bytes more is enough. Returns the end of what it wrote.
char *put_listing_line(char *at, const account_line_fields &split)
{
    auto put = [&at](std::string_view text) {
        if (!text.empty())
            std::memcpy(at, text.data(), text.size());
        at += text.size();
    };
    auto put_number = [&](std::string_view field) {
        // Digits as to_chars would write them are copied; anything else
        // (a sign, blanks, a leading 0, junk after it, a number out of
        // range) is read and written again.
        if (plain_number(field.data(), field.data() + field.size()) >= 0)
            put(field);
        else
            at = std::to_chars(at, at + 11, read_account_number(field)).ptr;
    };
    auto put_path = [&](std::string_view value) {
        if (value.size() >= 2 && value[0] == '$') {
            *at++ = value[1];
            *at++ = ':';
            put(value.substr(2));
        } else {
            put(value);
        }
    };
    put(split.fields[0]);
    *at++ = ':';
    put(split.fields[1]);
    *at++ = ':';
    put_number(split.fields[2]);
    *at++ = ':';
    put_number(split.fields[3]);
    *at++ = ':';
    put(split.fields[4]);
    *at++ = ':';
    put_path(split.fields[5]);
    *at++ = ':';
    put_path(split.fields[6]);
    *at++ = '\n';
    return at;
}

// A piece is read and looked through while it is still in the cache.
constexpr std::size_t piece_size = 128 * 1024;

// The file open on `fd`, from its start, as runs of whole lines, read a
// piece at a time with pread (the file's offset stays where it was, for a
// load that reads it again).
class whole_lines {
public:
    explicit whole_lines(int fd) : fd(fd), buffer(new char[piece_size]) {}

    // Gives the next run in [begin, end): whole lines but the file's last,
    // which may lack its line end; an empty run at the end. A run stays as
    // it is until the next call, which may find it changed by the caller.
    // False, with errno set, when a read fails.
    [[nodiscard]] bool next(char *&begin, char *&end)
    {
        // The start of an unfinished line, which the last run left.
        if (taken != 0) {
            std::memmove(buffer.get(), buffer.get() + taken, held - taken);
            held -= taken;
            taken = 0;
        }
        for (;;) {
            if (held == capacity) {
                // A line longer than a piece.
                std::unique_ptr<char[]> larger(new char[capacity * 2]);
                std::memcpy(larger.get(), buffer.get(), held);
                buffer = std::move(larger);
                capacity *= 2;
            }
            ssize_t n = ::pread(fd, buffer.get() + held, capacity - held, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            begin = buffer.get();
            if (n == 0) {
                end = begin + held;
                taken = held;
                return true;
            }
            const void *last = memrchr(buffer.get() + held, '\n', static_cast<std::size_t>(n));
            held += static_cast<std::size_t>(n);
            offset += static_cast<std::uint64_t>(n);
            if (last != nullptr) {
                end = static_cast<char *>(const_cast<void *>(last)) + 1;
                taken = static_cast<std::size_t>(end - begin);
                return true;
            }
        }
    }

private:
    int fd;
    std::uint64_t offset = 0;
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = piece_size;
    std::size_t held = 0;   // bytes in the buffer
    std::size_t taken = 0;  // of which the last run gave
};

// The listing of a file, made as its lines are read: the lines that are
// their own listing but for a "$c" (nearly all) are copied a run at a
// time, the others are formatted, comment and blank lines are passed by.
// Whether the lines leave line_place nothing to choose is learnt on the
// way; only then is the listing written.
class file_listing_text {
public:
    // `lines`: about how many account lines the file holds; `size`: about
    // how long its listing is.
    file_listing_text(std::size_t lines, std::uint64_t size, const account_entry &first, line_matching how)
        : first(first), keys(lines, how)
    {
        // Pages that no listing reaches are never touched.
        text.resize(static_cast<std::size_t>(size) + piece_size);
    }

    // About how many lines other than comment and blank lines a file of `file_size` bytes
    // holds whose first piece is [begin, end): room made for them at once
    // is neither copied as it grows nor much larger than needed.
    static std::size_t expected_lines(std::uint64_t file_size, const char *begin, const char *end)
    {
        auto size = static_cast<std::uint64_t>(end - begin);
        std::uint64_t lines = 1;
        for (const char *line = begin; line != end;) {
            const auto *line_end = static_cast<const char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
            lines += !may_list_nothing(*line);
            line = line_end == nullptr ? end : line_end + 1;
        }
        std::uint64_t expected = size == 0 ? 16 : file_size / size * lines + file_size % size * lines / size;
        expected += expected / 16 + 16;
        // A first piece cut short by a long line foretells nothing: no
        // account line is shorter than 32 bytes but in a file made to be.
        return static_cast<std::size_t>(std::min(expected, file_size / 32 + 16));
    }

    // Lists the run [begin, end) of whole lines (the last may lack its line
    // end); changes the run.
    void add(char *begin, char *end)
    {
        char *line = begin;
        // The lines from `run` on are their own listing, but for the "$c"
        // turned back already: they are copied together.
        char *run = begin;
        // Each line end takes the colons and NULs below it in its block.
        auto take = [this](char *block, std::uint64_t colon_bits, std::uint64_t nul_bits) {
            has_nul |= nul_bits != 0;
            for (; colon_bits != 0; colon_bits &= colon_bits - 1)
                colons[colon_count++ & 7] = block + std::countr_zero(colon_bits);
        };
        // Comment and blank lines are passed by whole, their colons not
        // looked for: some files are mostly made of them.
        auto pass_comments = [&line, &run, end, this] {
            while (line != end && may_list_nothing(*line)) {
                auto *line_end = static_cast<char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
                char *next = line_end == nullptr ? end : line_end + 1;
                if (first_field(line, line_end == nullptr ? end : line_end) != nullptr)
                    return;
                put(run, line);
                line = next;
                run = next;
            }
        };
        pass_comments();
        for (char *block = line; block < end;) {
            stop_masks stops = find_stops(block, std::min<std::size_t>(64, static_cast<std::size_t>(end - block)));
            bool comment_next = false;
            for (; stops.line_ends != 0 && !comment_next; stops.line_ends &= stops.line_ends - 1) {
                int bit = std::countr_zero(stops.line_ends);
                std::uint64_t below = (std::uint64_t{1} << bit) - 1;
                take(block, stops.colons & below, stops.nuls & below);
                stops.colons &= ~below;
                stops.nuls &= ~below;
                end_line(line, block + bit, block + bit + 1, run);
                line = block + bit + 1;
                comment_next = line != end && may_list_nothing(*line);
            }
            if (comment_next) {
                // The search goes on from the line after the comments.
                pass_comments();
                block = line;
                continue;
            }
            take(block, stops.colons, stops.nuls);
            block += 64;
        }
        if (line != end)
            end_line(line, end, end, run);
        put(run, end);
    }

    // After the last line: whether no two lines share a key.
    bool finish() { return keys.none_shared(); }

    // Writes the listing: the line that takes the place of the system's
    // record first (or the record), then the others.
    void write() const
    {
        auto write_out = [](const char *from, std::size_t size) {
            if (size != 0)
                std::fwrite(from, 1, size, stdout);
        };
        if (first_begin == none) {
            std::string zero;
            append_account_line(zero, first, line_form::listing);
            write_out(zero.data(), zero.size());
            write_out(text.data(), text_size);
        } else {
            write_out(text.data() + first_begin, first_end - first_begin);
            write_out(text.data(), first_begin);
            write_out(text.data() + first_end, text_size - first_end);
        }
    }

private:
    // Whether a line that starts with `c` may be a comment or a blank line.
    static bool may_list_nothing(char c) { return c == '#' || c == '\n' || c == ' ' || c == '\t' || c == '\r'; }

    // Makes room for `size` bytes more of listing.
    char *room_for(std::size_t size)
    {
        if (text.size() - text_size < size)
            text.resize(std::max(text.size() * 2, text_size + size));
        return text.data() + text_size;
    }

    void put_text(const char *from, std::size_t size)
    {
        std::memcpy(room_for(size), from, size);
        text_size += size;
    }

    // Copies the lines [run, to) and starts the next run at `to`.
    void put(char *&run, char *to)
    {
        if (run != to)
            put_text(run, static_cast<std::size_t>(to - run));
        run = to;
    }

    // Lists the line [line, line_end) that runs on to `next` (past its line
    // end; the same when it has none), whose colons and NULs `take` found,
    // and takes its keys. A line that is its own listing but for its "$c"
    // is changed where it lies and joins the run; any other ends the run.
    void end_line(char *line, char *line_end, char *next, char *&run)
    {
        char c = line == line_end ? '\n' : *line;
        std::int32_t uid = 0;
        bool usual = colon_count == 6 && !has_nul && c != ' ' && c != '\t' && c != '#' && c != '\r' &&
                     c != '\n' && (uid = plain_number(colons[1] + 1, colons[2])) >= 0 &&
                     plain_number(colons[2] + 1, colons[3]) >= 0;
        char *home = colons[4] + 1;
        char *shell = colons[5] + 1;
        colon_count = 0;
        has_nul = false;
        if (usual) {
            std::string_view name(line, static_cast<std::size_t>(colons[0] - line));
            keys.add(name, uid, static_cast<std::size_t>(line_end - line));
            if (shell - 1 - home >= 2 && *home == '$') {
                home[0] = home[1];
                home[1] = ':';
            }
            if (line_end - shell >= 2 && *shell == '$') {
                shell[0] = shell[1];
                shell[1] = ':';
            }
            bool is_first = first_begin == none && (name == first.name || uid == first.uid);
            if (is_first) {
                put(run, line);
                first_begin = text_size;
            }
            if (next == line_end) {
                // The file's last line, listed with a line end.
                put(run, next);
                put_text("\n", 1);
            }
            if (is_first) {
                put(run, next);
                first_end = text_size;
            }
            return;
        }
        put(run, line);
        run = next;
        account_line_fields split;
        if (!split_account_line(std::string_view(line, static_cast<std::size_t>(line_end - line)), split))
            return;  // a comment or a blank line
        std::string_view name = split.fields[0];
        uid = split.count > 2 ? read_account_number(split.fields[2]) : 0;
        keys.add(name, uid);
        bool is_first = first_begin == none && (name == first.name || uid == first.uid);
        if (is_first)
            first_begin = text_size;
        char *listed = put_listing_line(room_for(static_cast<std::size_t>(line_end - line) + 32), split);
        text_size = static_cast<std::size_t>(listed - text.data());
        if (is_first)
            first_end = text_size;
    }

    static constexpr std::size_t none = ~std::size_t{0};
    const account_entry &first;
    line_keys keys;
    text_buffer text;
    std::size_t text_size = 0;
    // Where the listing of the line that takes the place of the system's
    // record lies in `text`.
    std::size_t first_begin = none;
    std::size_t first_end = none;
    // Of the line being looked through: its first colons (only a line of
    // six is its own listing, and the count tells it).
    char *colons[8] = {};
    std::size_t colon_count = 0;
    bool has_nul = false;
};

// The size is held to the size when opened, not to the bytes read: a file
// of /proc or /sys tells a size (0, 4096) that is not that of its text.
// A writer may set the old mtime again (cp -p, touch -r), but not the
// ctime, which any write moves. So does a rename over the file, which
// leaves its text as it was: a change of the link count tells it.
bool unchanged_since(int fd, const struct stat &opened)
{
    struct stat now;
    auto same = [](const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return fstat(fd, &now) == 0 && now.st_size == opened.st_size && same(now.st_mtim, opened.st_mtim) &&
           (same(now.st_ctim, opened.st_ctim) || now.st_nlink != opened.st_nlink);
}

} // namespace

file_listing list_account_file(int fd, const struct stat &opened, const account_entry &first, line_matching how)
{
    whole_lines reader(fd);
    std::optional<file_listing_text> listing;
    for (;;) {
        char *begin, *end;
        if (!reader.next(begin, end))
            return file_listing::unreadable;
        auto file_size = static_cast<std::uint64_t>(opened.st_size);
        if (!listing)
            listing.emplace(file_listing_text::expected_lines(file_size, begin, end), file_size, first, how);
        if (begin == end)
            break;
        listing->add(begin, end);
    }
    if (!listing->finish())
        return file_listing::lines_interact;
    // Written in place while it was read, the file may have been read
    // torn: none of it is listed.
    if (!unchanged_since(fd, opened))
        return file_listing::changed;
    listing->write();
    return file_listing::listed;
}
