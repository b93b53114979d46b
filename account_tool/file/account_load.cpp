#include "account_file.h"

#include "account_line.h"
#include "account_listing.h"
#include "line_keys.h"
#include "line_stops.h"
#include "account_platform.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The load reads the file in pieces of this size and drops the comment and
// blank lines of a piece that is mostly made of them before it reads the
// next, so a file of few accounts and many comments is never held whole.
constexpr std::size_t read_piece_bytes = std::size_t{1} << 20;

// "$c/dir" as held in the file is "c:/dir" in memory. Both are as long, so
// the value is decoded where it lies, in the text that the table keeps.
std::string_view decode_drive(char *value, std::size_t size)
{
    if (size >= 2 && value[0] == '$') {
        value[0] = value[1];
        value[1] = ':';
    }
    return {value, size};
}

// Splits one line [line, end) (without its line end) into an entry whose
// texts are views of the line, `table` keeping the line; a drive letter of
// home or shell is decoded in the line itself. False for a comment or a
// blank line.
bool parse_line(char *line, char *end, account_entry &entry, account_table &table)
{
    account_line_fields split;
    if (!split_account_line(std::string_view(line, static_cast<std::size_t>(end - line)), split))
        return false;
    auto in_line = [line](std::string_view field) { return line + (field.data() - line); };
    entry = account_entry{};
    entry.name = split.fields[0];
    entry.password = split.fields[1];
    // A field that is missing reads as empty too: the line gives no number.
    entry.uid_empty = split.fields[2].empty();
    entry.gid_empty = split.fields[3].empty();
    bool uid_as_read = false, gid_as_read = false;
    if (split.count > 2)
        entry.uid = read_account_number(split.fields[2], uid_as_read);
    if (split.count > 3)
        entry.gid = read_account_number(split.fields[3], gid_as_read);
    entry.comment = split.fields[4];
    // What a save writes for a line of seven fields is its own bytes, but
    // where it holds a number in another form, a drive letter unencoded, a
    // NUL, or blanks before the name.
    const char *last_end = split.has_surplus ? split.surplus.data() + split.surplus.size()
                                             : split.fields[6].data() + split.fields[6].size();
    entry.line_as_written = split.count == 7 && split.fields[0].data() == line && last_end == end && uid_as_read &&
                            gid_as_read && path_written_as_read(split.fields[5]) &&
                            path_written_as_read(split.fields[6]);
    if (split.count > 5)
        entry.home = decode_drive(in_line(split.fields[5]), split.fields[5].size());
    if (split.count > 6)
        entry.shell = decode_drive(in_line(split.fields[6]), split.fields[6].size());
    if (split.has_surplus)
        entry.extra = table.keep_extra(split.surplus);
    return true;
}

// As parse_line, for a line [line, end) that first_field takes from its
// first byte, holds no NUL and exactly six colons, at `colons`: its seven
// fields are known without looking through it again, and it has no extra
// text.
void parse_usual_line(char *line, char *end, char *const *colons, account_entry &entry)
{
    auto field = [&](int i) {
        char *from = i == 0 ? line : colons[i - 1] + 1;
        char *to = i == 6 ? end : colons[i];
        return std::string_view(from, static_cast<std::size_t>(to - from));
    };
    entry = account_entry{};
    entry.name = field(0);
    entry.password = field(1);
    std::string_view uid = field(2);
    std::string_view gid = field(3);
    entry.uid_empty = uid.empty();
    entry.gid_empty = gid.empty();
    bool uid_as_read = false, gid_as_read = false;
    entry.uid = read_account_number(uid, uid_as_read);
    entry.gid = read_account_number(gid, gid_as_read);
    entry.comment = field(4);
    std::string_view home = field(5);
    std::string_view shell = field(6);
    entry.line_as_written = uid_as_read && gid_as_read && path_written_as_read(home) && path_written_as_read(shell);
    entry.home = decode_drive(colons[4] + 1, home.size());
    entry.shell = decode_drive(colons[5] + 1, shell.size());
}

// Gives each line of [text, text + size), without its line end, to
// usual(line, line_end, colons) when parse_usual_line may read it, else
// to other(line, line_end). The line ends, colons and NULs are found in
// one pass over the text: a line is not searched for its end and then
// again for its fields.
template <typename Usual, typename Other>
void for_each_line(char *text, std::size_t size, Usual usual, Other other)
{
    // The line's first colons; only a line of six is usual, and the count
    // tells it.
    char *colons[8];
    std::size_t colon_count = 0;
    bool has_nul = false;
    char *line = text;
    auto take = [&](char *block, std::uint64_t colon_bits, std::uint64_t nul_bits) {
        has_nul |= nul_bits != 0;
        for (; colon_bits != 0; colon_bits &= colon_bits - 1)
            colons[colon_count++ & 7] = block + std::countr_zero(colon_bits);
    };
    auto end_line = [&](char *line_end) {
        // What first_field would skip, or see as a comment or a blank line,
        // is for parse_line to judge.
        if (colon_count == 6 && !has_nul && *line != ' ' && *line != '\t' && *line != '#' && *line != '\r')
            usual(line, line_end, colons);
        else
            other(line, line_end);
        colon_count = 0;
        has_nul = false;
    };
    for (std::size_t at = 0; at < size; at += 64) {
        char *block = text + at;
        stop_masks stops = find_stops(block, std::min<std::size_t>(64, size - at));
        for (; stops.line_ends != 0; stops.line_ends &= stops.line_ends - 1) {
            int bit = std::countr_zero(stops.line_ends);
            std::uint64_t below = (std::uint64_t{1} << bit) - 1;
            take(block, stops.colons & below, stops.nuls & below);
            stops.colons &= ~below;
            stops.nuls &= ~below;
            end_line(block + bit);
            line = block + bit + 1;
        }
        take(block, stops.colons, stops.nuls);
    }
    if (line != text + size)
        end_line(text + size);
}

// Puts the entries of a file's lines, in the file's order, into a table
// that holds the system's record alone: each line takes the place that
// line_place gives it, or is appended.
class line_placer {
public:
    line_placer(account_table &table, line_matching how) : table(table), how(how) {}

    void operator()(const account_entry &entry)
    {
        const account_entry *match = line_place(table, entry, how, own_first);
        if (match == nullptr) {
            table.append_kept_entry(entry);
            return;
        }
        if (takes_over_other_name(table, match, entry, own_first))
            ++table.name_takeovers;
        if (match == &table[0])
            own_first = false;
        table.replace_with_kept_entry(*match, entry);
    }

private:
    account_table &table;
    line_matching how;
    // Until a line takes it over, index 0 is the system's own record.
    bool own_first = true;
};

// Reads the lines of [text, text + size), which `table` keeps, into it:
// each line takes the place that line_place gives it, or is appended.
void read_kept_lines(char *text, std::size_t size, account_table &table, line_matching how)
{
    line_placer place(table, how);
    // A look-up waits on memory far longer than a line takes to parse: the
    // lines are parsed a few ahead of their placing, and the index slots of
    // each are fetched as it is parsed. They are still placed in file order.
    constexpr std::size_t ahead = 8;
    account_entry parsed[ahead];
    std::size_t next = 0, waiting = 0;
    account_entry entry;
    char *end = text + size;
    while (text != end) {
        auto *line_end = static_cast<char *>(std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
        char *line = text;
        if (line_end == nullptr) {
            line_end = end;
            text = end;
        } else {
            text = line_end + 1;
        }
        if (!parse_line(line, line_end, entry, table))
            continue;
        table.prefetch(entry);
        if (waiting == ahead)
            place(parsed[next]);
        else
            ++waiting;
        parsed[next] = entry;
        next = (next + 1) % ahead;
    }
    for (std::size_t i = ahead - waiting; i < ahead; ++i)
        place(parsed[(next + i) % ahead]);
}

// Reads the lines of [text, text + size), which `table` keeps, into it as
// read_kept_lines does (`lines_counted` of them hold an account), for a
// table without look-ups: the usual file, whose
// lines all stand alone, is split once and appended line by line. The
// first line with the system record's name or uid takes its place, which
// is all that line_place would do with such lines; when two lines turn out
// to share a key, they are placed again, one by one.
void read_lines_alone(char *text, std::size_t size, std::size_t lines_counted, account_table &table,
                      line_matching how)
{
    const account_entry own = table[0];
    line_keys keys(lines_counted, how);
    // How many lines came before the one that took index 0, if one did.
    std::size_t before_first = 0;
    bool first_taken = false;
    account_entry entry;
    auto take = [&](char *line_end) {
        keys.add(entry.name, entry.uid, static_cast<std::size_t>(line_end - entry.name.data()));
        if (!first_taken && (entry.name == own.name || entry.uid == own.uid)) {
            first_taken = true;
            before_first = table.size() - 1;
            table.replace_with_kept_entry(table[0], entry);
        } else {
            table.append_kept_entry(entry);
        }
    };
    for_each_line(
        text, size,
        [&](char *line, char *line_end, char *const *colons) {
            parse_usual_line(line, line_end, colons, entry);
            take(line_end);
        },
        [&](char *line, char *line_end) {
            if (parse_line(line, line_end, entry, table))
                take(line_end);
        });
    if (keys.none_shared())
        return;
    std::vector<account_entry, large_allocator<account_entry>> lines(table.begin() + 1, table.end());
    if (first_taken)
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(before_first), table[0]);
    table.restart(own);
    table.reserve(lines.size() + 1);
    line_placer place(table, how);
    for (const account_entry &line : lines)
        place(line);
}

// Counts the account lines among the whole lines of [text, text + size)
// into `accounts`. When comment and blank lines make up more than a quarter
// of them, they are dropped: the account lines move up to close the gaps.
// Returns the size of what is left.
std::size_t sift_lines(char *text, std::size_t size, std::size_t &accounts)
{
    char *end = text + size;
    std::size_t dropped = 0;
    for (char *line = text; line != end;) {
        auto *line_end = static_cast<char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        char *next = line_end == nullptr ? end : line_end + 1;
        if (first_field(line, next - (line_end != nullptr)) != nullptr)
            ++accounts;
        else
            dropped += static_cast<std::size_t>(next - line);
        line = next;
    }
    if (dropped * 4 <= size)
        return size;
    char *kept = text;
    for (char *line = text; line != end;) {
        auto *line_end = static_cast<char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        char *next = line_end == nullptr ? end : line_end + 1;
        if (first_field(line, next - (line_end != nullptr)) != nullptr) {
            std::memmove(kept, line, static_cast<std::size_t>(next - line));
            kept += next - line;
        }
        line = next;
    }
    return static_cast<std::size_t>(kept - text);
}

// Reads all of the regular file open on `fd` into `buffer`, with room for
// `expected_size` bytes first (the file may still grow): its account lines,
// and its comment and blank lines only where they are few among them.
// `accounts` gets the number of account lines. False with errno set when a
// read fails: `buffer` then holds what was read.
bool read_account_text(int fd, std::size_t expected_size, text_buffer &buffer, std::size_t &accounts)
{
    // One byte more than the file's size, so that the read that finds its
    // end needs no larger buffer. Pages that no read reaches are never
    // touched.
    buffer.resize(expected_size + 1);
    accounts = 0;
    std::size_t size = 0;
    // The bytes before `sifted` are whole lines, already sifted.
    std::size_t sifted = 0;
    bool read_well = true;
    for (;;) {
        if (size == buffer.size())
            buffer.resize(buffer.size() * 2);
        ssize_t n = ::read(fd, buffer.data() + size, std::min(buffer.size() - size, read_piece_bytes));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            read_well = n == 0;
            break;
        }
        // Only the bytes just read can hold a new line end: a long line is
        // not searched again with every piece.
        const void *last_line_end = memrchr(buffer.data() + size, '\n', static_cast<std::size_t>(n));
        size += static_cast<std::size_t>(n);
        if (last_line_end == nullptr)
            continue;
        std::size_t whole = static_cast<std::size_t>(static_cast<const char *>(last_line_end) + 1 - buffer.data());
        std::size_t left = sift_lines(buffer.data() + sifted, whole - sifted, accounts);
        if (sifted + left != whole) {
            std::memmove(buffer.data() + sifted + left, buffer.data() + whole, size - whole);
            size -= whole - sifted - left;
        }
        sifted += left;
    }
    int reason = errno;
    // The last line, without a line end.
    if (sifted != size && first_field(buffer.data() + sifted, buffer.data() + size) != nullptr)
        ++accounts;
    // Shrinking allocates nothing.
    buffer.resize(size);
    errno = reason;
    return read_well;
}

} // namespace

void read_account_lines(std::string_view text, account_table &table, line_matching how)
{
    text_buffer copy(text.begin(), text.end());
    char *kept = copy.data();
    table.keep_text(std::move(copy));
    read_kept_lines(kept, text.size(), table, how);
}

load_status open_account_file(const std::string &path, unique_fd &fd, struct stat &status, std::string *error)
{
    auto fail = [&](const char *call, int reason) {
        if (error != nullptr)
            *error = std::string(call) + " " + path + ": " + std::strerror(reason);
    };
    // Without O_NONBLOCK, opening a FIFO waits for a writer, as long as it
    // likes, while a writing run holds the lock. A link here is one put in
    // since the run resolved the path: it is not followed.
    fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) {
        int reason = errno;
        fail("open", reason);
        return reason == ENOENT ? load_status::missing : load_status::unreadable;
    }
    if (fstat(fd.get(), &status) != 0) {
        fail("fstat", errno);
        return load_status::unreadable;
    }
    // A FIFO or a device may never end (/dev/zero) or never answer; a
    // directory is no list of accounts. O_NONBLOCK means nothing for the
    // regular file that is read from here on.
    if (!S_ISREG(status.st_mode)) {
        if (error != nullptr)
            *error = path + " is not a regular file";
        return load_status::unreadable;
    }
    return load_status::loaded;
}

load_status load_database(const std::string &path, account_table &table, std::string *error, line_matching how,
                          bool *listed)
{
    if (listed != nullptr)
        *listed = false;
    system_account zero = user_zero_record();
    table.reset(account_entry{zero.name, zero.password, static_cast<std::int32_t>(zero.uid),
                              static_cast<std::int32_t>(zero.gid), zero.comment, zero.home, zero.shell});

    auto fail = [&](const char *call, int reason) {
        if (error != nullptr)
            *error = std::string(call) + " " + path + ": " + std::strerror(reason);
    };
    unique_fd fd;
    struct stat status;
    if (load_status opened = open_account_file(path, fd, status, error); opened != load_status::loaded)
        return opened;
    if (listed != nullptr) {
        switch (list_account_file(fd.get(), status, table[0], how)) {
        case file_listing::listed:
            *listed = true;
            return load_status::loaded;
        case file_listing::unreadable:
            fail("read", errno);
            return load_status::unreadable;
        case file_listing::changed:
            if (error != nullptr)
                *error = path + " was written while it was listed";
            return load_status::unreadable;
        case file_listing::lines_interact:
            // The load reads the file again from its start: the listing
            // read it with pread.
            break;
        }
    }

    // The file's account lines in one buffer, which the table keeps: the
    // entries are views of its lines, so a load costs no allocation per text.
    text_buffer buffer;
    std::size_t account_lines = 0;
    load_status result = load_status::loaded;
    if (!read_account_text(fd.get(), static_cast<std::size_t>(status.st_size), buffer, account_lines)) {
        fail("read", errno);
        result = load_status::unreadable;
    }
    fd.reset();
    char *text = buffer.data();
    std::size_t size = buffer.size();
    table.drop_indexes();
    // Room for every account line, counted, so that the table does not
    // grow step by step.
    table.reserve(table.size() + account_lines);
    table.keep_text(std::move(buffer));
    read_lines_alone(text, size, account_lines, table, how);
    return result;
}

bool read_whole_account_file(const std::string &path, text_buffer &text, std::string &error)
{
    unique_fd fd;
    struct stat status;
    switch (open_account_file(path, fd, status, &error)) {
    case load_status::missing:
        return true;
    case load_status::unreadable:
        return false;
    case load_status::loaded:
        break;
    }
    // The size may have changed since the fstat: read to the end.
    text.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t size = 0;
    for (;;) {
        if (size == text.size())
            text.resize(text.size() * 2);
        ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    text.resize(size);
    return true;
}

std::vector<line_takeover> find_line_takeovers(std::string_view text, const account_entry &first)
{
    std::vector<line_takeover> found;
    account_table table;
    table.reset(first);
    // The line whose entry each slot holds; 0 for the system's own record.
    std::vector<std::uint32_t> line_of_slot{0};
    std::uint32_t number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        account_line_fields split;
        if (!split_account_line(line, split))
            continue;
        account_entry entry;
        entry.name = split.fields[0];
        if (split.count > 2)
            entry.uid = read_account_number(split.fields[2]);
        bool own_first = line_of_slot[0] == 0;
        const account_entry *match = line_place(table, entry, line_matching::name_or_uid, own_first);
        if (match == nullptr) {
            table.append_kept_entry(entry);
            line_of_slot.push_back(number);
            continue;
        }
        auto slot = static_cast<std::size_t>(match - &table[0]);
        if (takes_over_other_name(table, match, entry, own_first))
            found.push_back({line_of_slot[slot], match->name, number, entry.name, entry.uid});
        table.replace_with_kept_entry(*match, entry);
        line_of_slot[slot] = number;
    }
    return found;
}

