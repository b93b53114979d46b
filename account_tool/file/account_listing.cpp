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
#include <xxhash.h>

namespace {

// The value of a uid or gid that put_listing_line would copy as it is, or
// -1 for one that it would read and write again.
std::int32_t plain_number(const char *from, const char *to)
{
    return plain_account_number(std::string_view(from, static_cast<std::size_t>(to - from)));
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
        if (plain_account_number(field) >= 0)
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

// A piece is read, looked through and written while it is still in the
// cache; the file is never held whole.
constexpr std::size_t piece_size = 128 * 1024;

// The file open on `fd`, from its start, as runs of whole lines, read a
// piece at a time with pread (the file's offset stays where it was).
class whole_lines {
public:
    explicit whole_lines(int fd) : fd(fd), buffer(new char[piece_size]), digest_state(XXH3_createState())
    {
        if (!digest_state)
            throw std::bad_alloc();
        XXH3_64bits_reset(digest_state.get());
    }

    // Reads from the file's start again, `limit` bytes at most.
    void restart(std::uint64_t new_limit)
    {
        limit = new_limit;
        offset = 0;
        held = 0;
        taken = 0;
        XXH3_64bits_reset(digest_state.get());
    }

    // Gives the next run in [begin, end): whole lines but the file's last,
    // which may lack its line end; an empty run at the end. A run stays as
    // it is until the next call. False, with errno set, when a read fails.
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
            std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - held, limit - offset));
            ssize_t n = wanted == 0 ? 0 : ::pread(fd, buffer.get() + held, wanted, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            begin = buffer.get();
            if (n == 0) {
                end = begin + held;
                taken = held;
                XXH3_64bits_update(digest_state.get(), begin, taken);
                return true;
            }
            const void *last = memrchr(buffer.get() + held, '\n', static_cast<std::size_t>(n));
            held += static_cast<std::size_t>(n);
            offset += static_cast<std::uint64_t>(n);
            if (last != nullptr) {
                end = static_cast<char *>(const_cast<void *>(last)) + 1;
                taken = static_cast<std::size_t>(end - begin);
                XXH3_64bits_update(digest_state.get(), begin, taken);
                return true;
            }
        }
    }

    std::uint64_t bytes_read() const { return offset; }

    // A digest of the runs given since the start, as the file held them
    // (before the caller changed them).
    std::uint64_t digest() const { return XXH3_64bits_digest(digest_state.get()); }

private:
    int fd;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t offset = 0;
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = piece_size;
    std::size_t held = 0;   // bytes in the buffer
    std::size_t taken = 0;  // of which the last run gave
    struct free_state {
        void operator()(XXH3_state_t *state) const noexcept { XXH3_freeState(state); }
    };
    std::unique_ptr<XXH3_state_t, free_state> digest_state;
};

// What the listing must know of a line, learnt when the file is first read,
// so that the second reading looks for no field.
struct line_note {
    std::uint32_t length = 0;  // with its line end
    // Where home and shell start in the line when their "$c" is to be
    // turned back into "c:", 0 where not; `formatted` in home when the line
    // is not its own listing; `formatted` in both for comment and blank
    // lines (a note may stand for many in a row), which list nothing.
    std::uint16_t home = 0;
    std::uint16_t shell = 0;

    bool lists_nothing() const { return home == formatted && shell == formatted; }
    static constexpr std::uint16_t formatted = 0xFFFF;
};
constexpr std::uint16_t formatted = line_note::formatted;

struct file_notes {
    std::vector<line_note, large_allocator<line_note>> lines;
    // The line that takes the place of the system's record, listed first.
    static constexpr std::size_t none = ~std::size_t{0};
    std::size_t first = none;
    std::uint64_t first_offset = 0;
    std::uint64_t bytes = 0;  // read in all
    std::uint64_t digest = 0; // of the bytes read
};

// The first reading: notes every line of the file and learns whether its
// lines leave line_place nothing to choose (no two share a name, or under
// name_or_uid a uid), so that each is listed where it stands.
class line_check {
public:
    // `lines`: about how many lines the file holds.
    line_check(std::size_t lines, const account_entry &first, line_matching how) : first(first), keys(lines, how)
    {
        notes.lines.reserve(lines);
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

    // Looks through the run [begin, end) of whole lines (the last may lack
    // its line end) that starts at `offset` in the file. False for a line
    // too long for its note, which the load lists.
    bool add(char *begin, char *end, std::uint64_t offset)
    {
        char *line = begin;
        // Each line end takes the colons and NULs below it in its block.
        auto take = [this](char *block, std::uint64_t colon_bits, std::uint64_t nul_bits) {
            has_nul |= nul_bits != 0;
            for (; colon_bits != 0; colon_bits &= colon_bits - 1)
                colons[colon_count++ & 7] = block + std::countr_zero(colon_bits);
        };
        // Comment and blank lines are passed by whole, their colons not
        // looked for: some files are mostly made of them.
        auto pass_comments = [&line, end, this] {
            while (line != end && may_list_nothing(*line)) {
                auto *line_end = static_cast<char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
                char *next = line_end == nullptr ? end : line_end + 1;
                if (first_field(line, line_end == nullptr ? end : line_end) != nullptr)
                    return;
                note_nothing_listed(static_cast<std::uint64_t>(next - line));
                line = next;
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
                if (!end_line(line, block + bit, block + bit + 1, offset + static_cast<std::uint64_t>(line - begin)))
                    return false;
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
        if (line != end && !end_line(line, end, end, offset + static_cast<std::uint64_t>(line - begin)))
            return false;
        return true;
    }

    // After the last line: whether no two lines share a key.
    bool finish() { return keys.none_shared(); }

    file_notes notes;

private:
    // Whether a line that starts with `c` may be a comment or a blank line.
    static bool may_list_nothing(char c) { return c == '#' || c == '\n' || c == ' ' || c == '\t' || c == '\r'; }

    // Notes `length` bytes of comment and blank lines, with those just
    // before them.
    void note_nothing_listed(std::uint64_t length)
    {
        constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
        while (length != 0) {
            if (notes.lines.empty() || !notes.lines.back().lists_nothing() || notes.lines.back().length == most)
                notes.lines.push_back({0, formatted, formatted});
            line_note &last = notes.lines.back();
            auto added = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, most - last.length));
            last.length += added;
            length -= added;
        }
    }

    // Notes the line [line, line_end) that runs on to `next`, at `offset`;
    // false when it is too long for a note.
    bool end_line(char *line, char *line_end, char *next, std::uint64_t offset)
    {
        std::size_t length = static_cast<std::size_t>(next - line);
        if (length > std::numeric_limits<std::uint32_t>::max())
            return false;  // the load copes
        line_note note;
        note.length = static_cast<std::uint32_t>(length);
        char c = line == line_end ? '\n' : *line;
        std::int32_t uid = 0;
        bool usual = colon_count == 6 && !has_nul && c != ' ' && c != '\t' && c != '#' && c != '\r' &&
                     c != '\n' && (uid = plain_number(colons[1] + 1, colons[2])) >= 0 &&
                     plain_number(colons[2] + 1, colons[3]) >= 0;
        std::string_view name;
        std::size_t readable = 0;
        if (usual) {
            name = std::string_view(line, static_cast<std::size_t>(colons[0] - line));
            readable = static_cast<std::size_t>(line_end - line);
            auto drive_at = [line](const char *field, const char *field_end) -> std::size_t {
                return field_end - field >= 2 && *field == '$' ? static_cast<std::size_t>(field - line) : 0;
            };
            std::size_t home = drive_at(colons[4] + 1, colons[5]);
            std::size_t shell = drive_at(colons[5] + 1, line_end);
            if (home < formatted && shell < formatted) {
                note.home = static_cast<std::uint16_t>(home);
                note.shell = static_cast<std::uint16_t>(shell);
            } else {
                note.home = formatted;
            }
        } else {
            note.home = formatted;
        }
        colon_count = 0;
        has_nul = false;
        if (!usual) {
            account_line_fields split;
            if (!split_account_line(std::string_view(line, static_cast<std::size_t>(line_end - line)), split)) {
                note_nothing_listed(length);  // a comment or a blank line
                return true;
            }
            name = split.fields[0];
            uid = split.count > 2 ? read_account_number(split.fields[2]) : 0;
        }
        notes.lines.push_back(note);
        if (notes.first == file_notes::none && (name == first.name || uid == first.uid)) {
            notes.first = notes.lines.size() - 1;
            notes.first_offset = offset;
        }
        keys.add(name, uid, readable);
        return true;
    }

    const account_entry &first;
    line_keys keys;
    // Of the line being looked through: its first colons (only a line of
    // six is its own listing, and the count tells it).
    char *colons[8] = {};
    std::size_t colon_count = 0;
    bool has_nul = false;
};

// Writes the listing of the line [line, line_end) (without its line end),
// which is not its own listing; nothing for a comment or a blank line.
void list_formatted(const char *line, const char *line_end, std::unique_ptr<char[]> &room, std::size_t &capacity)
{
    account_line_fields split;
    if (!split_account_line(std::string_view(line, static_cast<std::size_t>(line_end - line)), split))
        return;
    std::size_t needed = static_cast<std::size_t>(line_end - line) + 32;
    if (needed > capacity) {
        room.reset(new char[needed]);
        capacity = needed;
    }
    char *end = put_listing_line(room.get(), split);
    std::fwrite(room.get(), 1, static_cast<std::size_t>(end - room.get()), stdout);
}

// The size is held to the size when opened, not to the bytes read: a file
// of /proc or /sys tells a size (0, 4096) that is not that of its text. A
// reading that found other bytes the second time shows in the digest; a
// file written before the first reading, with its old mtime set again (cp
// -p, touch -r), in the ctime, which any write moves. So does a rename over
// the file, which leaves its text as it was: a change of the link count
// tells it.
bool unchanged_since(int fd, const struct stat &opened)
{
    struct stat now;
    auto same = [](const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return fstat(fd, &now) == 0 && now.st_size == opened.st_size && same(now.st_mtim, opened.st_mtim) &&
           (same(now.st_ctim, opened.st_ctim) || now.st_nlink != opened.st_nlink);
}

// The second reading: lists the lines as `notes` describe them.
file_listing list_noted_lines(int fd, const struct stat &opened, const file_notes &notes, const account_entry &first,
                              whole_lines &reader)
{
    std::unique_ptr<char[]> room;
    std::size_t capacity = 0;
    if (notes.first != file_notes::none) {
        std::size_t length = notes.lines[notes.first].length;
        std::unique_ptr<char[]> line(new char[length]);
        ssize_t n;
        do
            n = ::pread(fd, line.get(), length, static_cast<off_t>(notes.first_offset));
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return file_listing::unreadable;
        if (static_cast<std::size_t>(n) != length)
            return file_listing::changed;
        bool has_end = line[length - 1] == '\n';
        list_formatted(line.get(), line.get() + length - has_end, room, capacity);
    } else {
        std::string zero;
        append_account_line(zero, first, line_form::listing);
        std::fwrite(zero.data(), 1, zero.size(), stdout);
    }
    auto write_out = [](const char *from, const char *to) {
        if (from != to)
            std::fwrite(from, 1, static_cast<std::size_t>(to - from), stdout);
    };
    reader.restart(notes.bytes);
    std::size_t index = 0;
    // What is left of comment and blank lines that run on into the next run.
    std::uint64_t passing = 0;
    for (;;) {
        char *begin, *end;
        if (!reader.next(begin, end))
            return file_listing::unreadable;
        if (begin == end)
            break;
        auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(passing, static_cast<std::size_t>(end - begin)));
        passing -= passed;
        // The lines of a run go out in one write, but those not their own
        // listing, which go out formatted after the lines before them.
        char *run = begin + passed;
        for (char *line = run; line != end; ++index) {
            if (index == notes.lines.size())
                return file_listing::changed;
            const line_note &note = notes.lines[index];
            if (note.lists_nothing()) {
                write_out(run, line);
                auto here = static_cast<std::size_t>(end - line);
                passing = note.length > here ? note.length - here : 0;
                line += note.length - passing;
                run = line;
                continue;
            }
            // The notes tile the file as it was read first; where they do
            // not, it has been written since.
            if (note.length > static_cast<std::size_t>(end - line))
                return file_listing::changed;
            char *line_end = line + note.length;
            bool has_end = line_end[-1] == '\n';
            if (!has_end && line_end != end)
                return file_listing::changed;
            if (note.home == formatted || index == notes.first) {
                write_out(run, line);
                if (index != notes.first)
                    list_formatted(line, line_end - has_end, room, capacity);
                run = line_end;
            } else {
                for (std::size_t at : {std::size_t{note.home}, std::size_t{note.shell}})
                    if (at != 0) {
                        line[at] = line[at + 1];
                        line[at + 1] = ':';
                    }
                if (!has_end) {
                    // The file's last line is listed with a line end.
                    write_out(run, line_end);
                    std::fputc('\n', stdout);
                    run = line_end;
                }
            }
            line = line_end;
        }
        write_out(run, end);
    }
    // A writer that keeps the size and sets the old mtime again (cp -p,
    // rsync --inplace -t) shows only in the bytes: the listing holds if
    // the second reading found what the first one proved and noted.
    if (index != notes.lines.size() || passing != 0 || reader.digest() != notes.digest ||
        !unchanged_since(fd, opened))
        return file_listing::changed;
    return file_listing::listed;
}

} // namespace

file_listing list_account_file(int fd, const struct stat &opened, const account_entry &first, line_matching how)
{
    whole_lines reader(fd);
    std::optional<line_check> check;
    std::uint64_t offset = 0;
    for (;;) {
        char *begin, *end;
        if (!reader.next(begin, end))
            return file_listing::unreadable;
        if (!check)
            check.emplace(line_check::expected_lines(static_cast<std::uint64_t>(opened.st_size), begin, end), first,
                          how);
        if (begin == end)
            break;
        if (!check->add(begin, end, offset))
            return file_listing::lines_interact;
        offset += static_cast<std::uint64_t>(end - begin);
    }
    if (!check->finish())
        return file_listing::lines_interact;
    // Written before the second reading has begun, the file lists nothing.
    if (!unchanged_since(fd, opened))
        return file_listing::changed;
    check->notes.bytes = reader.bytes_read();
    check->notes.digest = reader.digest();
    return list_noted_lines(fd, opened, check->notes, first, reader);
}
