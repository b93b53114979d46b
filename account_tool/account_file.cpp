#include "account_file.h"

#include "account_platform.h"
#include "diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How much of the file the load reads before it sizes the table from it.
constexpr std::size_t reserve_sample_bytes = 32768;

// No line that adds an account of its own is much shorter: a name, two
// colons and a user number that no other line holds ("1f::31\n").
constexpr std::size_t densest_line_bytes = 8;

// The characters that strtol skips before a number (the "C" locale's
// isspace).
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::int32_t read_account_number(std::string_view field)
{
    std::size_t at = 0;
    while (at < field.size() && is_space(field[at]))
        ++at;
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) {
        negative = field[at] == '-';
        ++at;
    }
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
        value = value * 10 + (field[at] - '0');
        if (value > limit)
            value = limit;
    }
    if (negative)
        return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, limit - 1));
}

namespace {

// "$c/dir" as held in the file is "c:/dir" in memory: the one text of a
// line that the table keeps a copy of.
std::string_view decode_drive(std::string_view value, account_table &table)
{
    if (value.size() < 2 || value[0] != '$')
        return value;
    text_buffer decoded(value.size());
    decoded[0] = value[1];
    decoded[1] = ':';
    std::copy(value.begin() + 2, value.end(), decoded.begin() + 2);
    return table.keep_text(std::move(decoded));
}

void append_encoded_drive(std::string &out, std::string_view value)
{
    if (value.size() >= 2 && value[1] == ':') {
        out += '$';
        out += value[0];
        out.append(value.substr(2));
    } else {
        out += value;
    }
}

// Splits one line (without its line end) into an entry whose texts are
// views of the line, but for a decoded drive letter, which `table` keeps.
// False for a comment or a blank line.
bool parse_line(std::string_view line, account_entry &entry, account_table &table)
{
    account_line_fields split;
    if (!split_account_line(line, split))
        return false;
    entry = account_entry{};
    entry.name = split.fields[0];
    entry.password = split.fields[1];
    if (split.count > 2)
        entry.uid = read_account_number(split.fields[2]);
    if (split.count > 3)
        entry.gid = read_account_number(split.fields[3]);
    entry.comment = split.fields[4];
    entry.home = decode_drive(split.fields[5], table);
    entry.shell = decode_drive(split.fields[6], table);
    return true;
}

// Reads the lines of `text`, which `table` keeps, into it: each line
// replaces the lowest-indexed entry with the same name or the same uid, or
// is appended.
void read_kept_lines(std::string_view text, account_table &table)
{
    auto place = [&table](const account_entry &entry) {
        // The lowest index whose name or uid matches takes the line's place.
        const account_entry *by_name = table.find_by_name(entry.name);
        const account_entry *by_uid = table.find_by_uid(entry.uid);
        const account_entry *match = by_name;
        if (by_uid != nullptr && (match == nullptr || by_uid < match))
            match = by_uid;
        if (match != nullptr)
            table.replace_with_kept_entry(*match, entry);
        else
            table.append_kept_entry(entry);
    };
    // A look-up waits on memory far longer than a line takes to parse: the
    // lines are parsed a few ahead of their placing, and the index slots of
    // each are fetched as it is parsed. They are still placed in file order.
    constexpr std::size_t ahead = 8;
    account_entry parsed[ahead];
    std::size_t next = 0, waiting = 0;
    account_entry entry;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!parse_line(line, entry, table))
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

// Reads the file's text into `table`, which keeps it. Once the first lines
// are a fair sample, the table gets room for as many entries as they
// promise, so that neither the table nor its indexes grow step by step.
// Entries, not lines, are counted: blank lines and lines that replace
// others promise nothing. Whatever the sample, no more than the densest
// file could hold.
void read_file_text(text_buffer buffer, account_table &table)
{
    std::string_view text = table.keep_text(std::move(buffer));
    std::size_t sample_end = text.find('\n', reserve_sample_bytes);
    if (sample_end == std::string_view::npos || sample_end + 1 == text.size()) {
        read_kept_lines(text, table);
        return;
    }
    std::string_view sample = text.substr(0, sample_end + 1);
    std::size_t size_before = table.size();
    read_kept_lines(sample, table);
    std::size_t promised = (table.size() - size_before) * (text.size() / sample.size() + 1);
    table.reserve(std::min(promised, text.size() / densest_line_bytes) + 16);
    read_kept_lines(text.substr(sample.size()), table);
}

// Reads all of the regular file open on `fd` into `buffer`, with room for
// `expected_size` bytes first (the file may still grow). False with errno
// set when a read fails: `buffer` then holds what was read.
bool read_whole_file(int fd, std::size_t expected_size, text_buffer &buffer)
{
    // One byte more than the file's size, so that the read that finds its
    // end needs no larger buffer.
    buffer.resize(expected_size + 1);
    std::size_t size = 0;
    bool read_well = true;
    for (;;) {
        if (size == buffer.size())
            buffer.resize(buffer.size() * 2);
        ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            read_well = n == 0;
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    // Shrinking allocates nothing, so errno still tells why a read failed.
    buffer.resize(size);
    return read_well;
}

} // namespace

bool split_account_line(std::string_view line, account_line_fields &split)
{
    const char *at = line.data();
    const char *end = at + line.size();
    while (at != end && (*at == ' ' || *at == '\t'))
        ++at;
    // A blank line would otherwise be an account with an empty name and
    // uid 0, and take the place of the entry for user number 0. A lone
    // carriage return (a blank line of a file with CR LF line ends) is one.
    auto blank_from = [end](const char *c) {
        for (; c != end && *c != '\0'; ++c)
            if (*c != ' ' && *c != '\t' && *c != '\r')
                return false;
        return true;
    };
    if (at == end || *at == '\0' || (*at == '\r' && blank_from(at)))
        return false;
    if (*at == '#')
        return false;

    // The line ends at its first NUL, as a C string would. Each field runs
    // to the next ':' or the end of the line; at the end of the line the
    // rest of the fields stay empty.
    if (const void *nul = std::memchr(at, '\0', static_cast<std::size_t>(end - at)))
        end = static_cast<const char *>(nul);
    split.count = 0;
    split.has_surplus = false;
    constexpr std::size_t field_limit = std::size(account_line_fields{}.fields);
    for (const char *start = at;;) {
        const auto *colon = static_cast<const char *>(std::memchr(start, ':', static_cast<std::size_t>(end - start)));
        if (colon == nullptr) {
            split.fields[split.count++] = std::string_view(start, static_cast<std::size_t>(end - start));
            break;
        }
        split.fields[split.count++] = std::string_view(start, static_cast<std::size_t>(colon - start));
        if (split.count == field_limit) {
            split.surplus = std::string_view(colon + 1, static_cast<std::size_t>(end - colon - 1));
            split.has_surplus = true;
            break;
        }
        start = colon + 1;
    }
    for (std::size_t i = split.count; i < field_limit; ++i)
        split.fields[i] = {};
    if (!split.has_surplus)
        split.surplus = {};
    return true;
}

void read_account_lines(std::string_view text, account_table &table)
{
    read_kept_lines(table.keep_text(text_buffer(text.begin(), text.end())), table);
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

load_status load_database(const std::string &path, account_table &table, std::string *error)
{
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

    // The whole file in one buffer, which the table keeps: the entries are
    // views of its lines, so a load costs no allocation per text.
    text_buffer buffer;
    load_status result = load_status::loaded;
    if (!read_whole_file(fd.get(), static_cast<std::size_t>(status.st_size), buffer)) {
        fail("read", errno);
        result = load_status::unreadable;
    }
    fd.reset();
    read_file_text(std::move(buffer), table);
    return result;
}

void append_account_line(std::string &out, const account_entry &e, drive_letters drives)
{
    char number[16];
    auto append_number = [&](std::int32_t value) {
        auto result = std::to_chars(number, number + sizeof number, value);
        out.append(number, result.ptr);
    };
    out += e.name;
    out += ':';
    out += e.password;
    out += ':';
    append_number(e.uid);
    out += ':';
    append_number(e.gid);
    out += ':';
    out += e.comment;
    out += ':';
    auto append_path = [&](std::string_view value) {
        if (drives == drive_letters::encoded)
            append_encoded_drive(out, value);
        else
            out += value;
    };
    append_path(e.home);
    out += ':';
    append_path(e.shell);
    out += '\n';
}

std::string format_account_file(account_table &table)
{
    table.sort_by_uid();
    std::string out;
    for (const account_entry &e : table)
        if (!e.name.empty())
            append_account_line(out, e, drive_letters::encoded);
    return out;
}

int save_database(const std::string &path, account_table &table)
{
    table.sort_by_uid();
    std::string error;
    file_replacement replacement;
    bool saved = replacement.begin(path, error);
    // The text goes out in pieces, so a large file is never held twice.
    std::string piece;
    constexpr std::size_t piece_size = 65536;
    for (auto e = table.begin(); saved && e != table.end(); ++e) {
        if (!e->name.empty())
            append_account_line(piece, *e, drive_letters::encoded);
        if (piece.size() >= piece_size || e + 1 == table.end()) {
            saved = replacement.write(piece, error);
            piece.clear();
        }
    }
    if (saved)
        saved = replacement.commit(error);
    if (!saved) {
        print_error("cannot save %s: %s\n", path.c_str(), error.c_str());
        return -1;
    }
    return 0;
}
