#include "account_file.h"

#include "account_platform.h"
#include "diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view blanks = " \t";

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

// A base-10 number from the start of `field` as strtol reads one (white
// space, a sign, digits; no digits reads as 0), but held to the range of
// int32: a number beyond it reads as the nearest limit.
std::int32_t read_number(std::string_view field)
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

// "$c/dir" as held in the file is "c:/dir" in memory.
std::string decode_drive(std::string_view value)
{
    if (value.size() >= 2 && value[0] == '$') {
        std::string decoded(value.substr(1));
        decoded.insert(1, 1, ':');
        return decoded;
    }
    return std::string(value);
}

void append_encoded_drive(std::string &out, const std::string &value)
{
    if (value.size() >= 2 && value[1] == ':') {
        out += '$';
        out += value[0];
        out.append(value, 2);
    } else {
        out += value;
    }
}

// Splits one line (without its line end) into an entry. The line ends at
// its first NUL, as a C string would. False for a comment or a blank line.
bool parse_line(std::string_view line, account_entry &entry)
{
    if (auto nul = line.find('\0'); nul != std::string_view::npos)
        line = line.substr(0, nul);
    // A blank line would otherwise be an account with an empty name and
    // uid 0, and take the place of the entry for user number 0. A lone
    // carriage return (a blank line of a file with CR LF line ends) is one.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos)
        return false;
    auto first = line.find_first_not_of(blanks);
    if (line[first] == '#')
        return false;
    line.remove_prefix(first);

    // Each field runs to the next ':' or the end of the line; at the end of
    // the line the rest of the fields stay empty.
    bool more = true;
    auto next_field = [&]() -> std::string_view {
        auto colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        if (colon == std::string_view::npos) {
            more = false;
            line = {};
        } else {
            line.remove_prefix(colon + 1);
        }
        return field;
    };

    entry = account_entry{};
    entry.name = next_field();
    if (more)
        entry.password = next_field();
    if (more)
        entry.uid = read_number(next_field());
    if (more)
        entry.gid = read_number(next_field());
    if (more)
        entry.comment = next_field();
    if (more)
        entry.home = decode_drive(next_field());
    if (more)
        entry.shell = decode_drive(next_field());
    return true;
}

} // namespace

void read_account_lines(std::string_view text, account_table &table)
{
    account_entry entry;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!parse_line(line, entry))
            continue;

        // The lowest index whose name or uid matches takes the line's place.
        const account_entry *by_name = table.find_by_name(entry.name);
        const account_entry *by_uid = table.find_by_uid(entry.uid);
        const account_entry *match = by_name;
        if (by_uid != nullptr && (match == nullptr || by_uid < match))
            match = by_uid;
        if (match != nullptr)
            table.replace_entry(*match, std::move(entry));
        else
            table.append_entry(std::move(entry));
    }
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
    // Without O_NONBLOCK, opening a FIFO waits for a writer, as long as it
    // likes, while a writing run holds the lock. A link here is one put in
    // since the run resolved the path: it is not followed.
    int opened;
    do
        opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    while (opened < 0 && errno == EINTR);
    unique_fd fd(opened);
    if (!fd) {
        int reason = errno;
        fail("open", reason);
        return reason == ENOENT ? load_status::missing : load_status::unreadable;
    }
    struct stat status;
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
    std::size_t file_size = static_cast<std::size_t>(status.st_size);

    // The file goes through a buffer piece by piece, whole lines at a time;
    // the buffer grows only for a line longer than itself.
    load_status result = load_status::loaded;
    std::string buffer(65536, '\0');
    std::size_t filled = 0;
    bool reserved = false;
    std::size_t sampled_bytes = 0, sampled_entries = 0;
    for (;;) {
        if (filled == buffer.size())
            buffer.resize(buffer.size() * 2);
        ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail("read", errno);
            result = load_status::unreadable;
            break;
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
        std::string_view pending(buffer.data(), filled);
        std::size_t last_end = pending.rfind('\n');
        if (last_end == std::string_view::npos)
            continue;
        std::string_view lines = pending.substr(0, last_end + 1);
        std::size_t size_before = table.size();
        read_account_lines(lines, table);
        if (!reserved) {
            sampled_bytes += lines.size();
            sampled_entries += table.size() - size_before;
            // Once the first lines are a fair sample, room for as many
            // entries as they promise, so that neither the table nor its
            // indexes grow step by step. Entries, not lines, are counted:
            // blank lines and lines that replace others promise nothing.
            // Whatever the sample, no more than the densest file could hold.
            if (sampled_bytes >= reserve_sample_bytes && file_size > sampled_bytes) {
                std::size_t promised = sampled_entries * (file_size / sampled_bytes + 1);
                table.reserve(std::min(promised, file_size / densest_line_bytes) + 16);
                reserved = true;
            }
        }
        filled -= lines.size();
        std::memmove(buffer.data(), buffer.data() + lines.size(), filled);
    }
    fd.reset();
    read_account_lines(std::string_view(buffer.data(), filled), table);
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
    auto append_path = [&](const std::string &value) {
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
