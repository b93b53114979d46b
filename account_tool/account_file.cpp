#include "account_file.h"

#include "account_check.h"
#include "account_platform.h"
#include "diagnostics.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The load reads the file in pieces of this size and drops the comment and
// blank lines of a piece that is mostly made of them before it reads the
// next, so a file of few accounts and many comments is never held whole.
constexpr std::size_t read_piece_bytes = std::size_t{1} << 20;

// Where the first field of the line [at, end) starts, or nullptr for a
// comment or a blank line. The line ends at its first NUL, as a C string
// would.
const char *first_field(const char *at, const char *end)
{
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
        return nullptr;
    if (*at == '#')
        return nullptr;
    return at;
}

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
    if (split.count > 2)
        entry.uid = read_account_number(split.fields[2]);
    if (split.count > 3)
        entry.gid = read_account_number(split.fields[3]);
    entry.comment = split.fields[4];
    if (split.count > 5)
        entry.home = decode_drive(in_line(split.fields[5]), split.fields[5].size());
    if (split.count > 6)
        entry.shell = decode_drive(in_line(split.fields[6]), split.fields[6].size());
    if (split.has_surplus)
        entry.extra = table.keep_extra(split.surplus);
    return true;
}

// Reads the lines of [text, text + size), which `table` keeps, into it:
// each line takes the place that line_place gives it, or is appended.
void read_kept_lines(char *text, std::size_t size, account_table &table, line_matching how)
{
    // Until a line takes it over, index 0 is the system's own record.
    bool own_first = true;
    auto place = [&table, how, &own_first](const account_entry &entry) {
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
    };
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

// A growing set of 64-bit keys other than 0, with nothing but insert: the
// lines' names and uids, to learn that no two lines share one.
class key_set {
public:
    explicit key_set(std::size_t count) { grow(count); }

    static std::uint64_t name_key(std::string_view name)
    {
        // As the name index hashes, to 64 bits; the low bit set keeps 0
        // for the empty slot. Two names of one key only send the load the
        // long way.
        std::uint64_t hash = name.size() * 0x9E3779B97F4A7C15ull;
        std::size_t at = 0;
        for (; at + 8 <= name.size(); at += 8) {
            std::uint64_t word;
            std::memcpy(&word, name.data() + at, 8);
            hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
            hash ^= hash >> 31;
        }
        std::uint64_t rest = 0;
        if (at < name.size())
            std::memcpy(&rest, name.data() + at, name.size() - at);
        hash = (hash ^ rest) * 0x94D049BB133111EBull;
        hash ^= hash >> 29;
        return hash | 1;
    }

    void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots[position_of(key)]); }

    // False when `key` was in already.
    bool insert(std::uint64_t key)
    {
        if ((used + 1) * 2 > slots.size())
            grow(slots.size());
        std::size_t mask = slots.size() - 1;
        for (std::size_t at = position_of(key);; at = (at + 1) & mask) {
            if (slots[at] == key)
                return false;
            if (slots[at] == 0) {
                slots[at] = key;
                ++used;
                return true;
            }
        }
    }

private:
    std::size_t position_of(std::uint64_t key) const
    {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
    }

    void grow(std::size_t count)
    {
        std::size_t capacity = 16;
        while (capacity < count * 2)
            capacity *= 2;
        std::vector<std::uint64_t, large_allocator<std::uint64_t>> old = std::move(slots);
        slots.assign(capacity, 0);
        shift = 64 - std::countr_zero(capacity);
        used = 0;
        for (std::uint64_t key : old)
            if (key != 0)
                insert(key);
    }

    std::vector<std::uint64_t, large_allocator<std::uint64_t>> slots;
    int shift = 64;
    std::size_t used = 0;
};

// The uids of the lines, to learn that no two share one. A file is mostly
// in uid order: a uid above every earlier one is new, and goes in a list
// kept in order; only the others are looked for, in that list and a set.
class uid_set {
public:
    explicit uid_set(std::size_t count) : others(16) { ascending.reserve(count); }

    // False when `uid` was in already.
    bool insert(std::int32_t uid)
    {
        if (ascending.empty() || uid > ascending.back()) {
            ascending.push_back(uid);
            return true;
        }
        if (std::binary_search(ascending.begin(), ascending.end(), uid))
            return false;
        return others.insert(static_cast<std::uint32_t>(uid) | std::uint64_t{1} << 32);
    }

private:
    std::vector<std::int32_t, large_allocator<std::int32_t>> ascending;
    key_set others;
};

// Whether the lines of [text, text + size) (`accounts` of them) leave
// line_place nothing to choose: no two share a name, or under name_or_uid
// a uid. Then every line is appended but the first with `first`'s name or
// uid, which takes the place of `first`, the system's record at index 0:
// `first_line` gets where it starts, or nullptr when there is none.
bool lines_stand_alone(const char *text, std::size_t size, std::size_t accounts, const account_entry &first,
                       line_matching how, const char *&first_line)
{
    first_line = nullptr;
    key_set names(accounts);
    uid_set uids(how == line_matching::name_or_uid ? accounts : 0);
    // A set's slot waits on memory far longer than a line takes to read:
    // each key is fetched a few lines before it goes in.
    constexpr std::size_t ahead = 8;
    std::uint64_t waiting[ahead] = {};
    std::size_t count = 0;
    const char *end = text + size;
    for (const char *line = text; line != end;) {
        const auto *line_end = static_cast<const char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const char *next = line_end == nullptr ? end : line_end + 1;
        if (line_end == nullptr)
            line_end = end;
        const char *at = first_field(line, line_end);
        const char *start = line;
        line = next;
        if (at == nullptr)
            continue;
        // The name and the uid as split_account_line splits the line, but
        // for the other fields: the line ends at its first NUL, a missing
        // uid reads as 0.
        auto colon = [line_end](const char *from) {
            return static_cast<const char *>(std::memchr(from, ':', static_cast<std::size_t>(line_end - from)));
        };
        const char *name_end = colon(at);
        const char *password_end = name_end == nullptr ? nullptr : colon(name_end + 1);
        const char *uid_end = password_end == nullptr ? nullptr : colon(password_end + 1);
        const char *read_to = uid_end != nullptr ? uid_end : line_end;
        if (const void *nul = std::memchr(at, '\0', static_cast<std::size_t>(read_to - at))) {
            // The line ends before its third ':': cut it there.
            line_end = static_cast<const char *>(nul);
            name_end = name_end != nullptr && name_end < line_end ? name_end : nullptr;
            password_end = password_end != nullptr && password_end < line_end ? password_end : nullptr;
            uid_end = nullptr;
        }
        std::string_view name(at, static_cast<std::size_t>((name_end == nullptr ? line_end : name_end) - at));
        std::int32_t uid = 0;
        if (password_end != nullptr)
            uid = read_account_number(std::string_view(
                password_end + 1, static_cast<std::size_t>((uid_end == nullptr ? line_end : uid_end) - password_end - 1)));
        if (first_line == nullptr && (name == first.name || uid == first.uid))
            first_line = start;
        if (how == line_matching::name_or_uid && !uids.insert(uid))
            return false;
        std::uint64_t key = key_set::name_key(name);
        names.prefetch(key);
        std::uint64_t &slot = waiting[count++ % ahead];
        if (slot != 0 && !names.insert(slot))
            return false;
        slot = key;
    }
    for (std::uint64_t key : waiting)
        if (key != 0 && !names.insert(key))
            return false;
    return true;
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
        bool plain = !field.empty() && field.size() < 10 && (field[0] != '0' || field.size() == 1);
        for (std::size_t i = 0; plain && i < field.size(); ++i)
            plain = field[i] >= '0' && field[i] <= '9';
        if (plain)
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

// Bit i set where at[i] is a line end, a ':' or a NUL, for the `size`
// bytes at `at` (at most 64): the only bytes where a listing may differ
// from the line it lists, or the line stops being its own listing. Sixteen
// bytes at a time where the bytes are all there.
std::uint64_t listing_stops(const char *at, std::size_t size)
{
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    if (size == 64) {
        const __m128i newline = _mm_set1_epi8('\n');
        const __m128i colon = _mm_set1_epi8(':');
        const __m128i zero = _mm_setzero_si128();
        for (int i = 0; i < 4; ++i) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16 * i));
            __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, newline), _mm_cmpeq_epi8(bytes, colon)),
                                       _mm_cmpeq_epi8(bytes, zero));
            mask |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(hit))} << (16 * i);
        }
        return mask;
    }
#endif
    for (std::size_t i = 0; i < size; ++i)
        if (at[i] == '\n' || at[i] == ':' || at[i] == '\0')
            mask |= std::uint64_t{1} << i;
    return mask;
}

// Lists the lines of [text, text + size) as list_users lists the table the
// load makes of them, when lines_stand_alone found that no line takes the
// place of another: `first` or `first_line` first, then every other line
// in file order. No entry is made. The text is not used again: the usual
// line (seven fields, plain numbers, nothing before the name, no NUL) is
// its own listing once its drive letters are turned back, which is done
// where it lies ("$c" and "c:" are as long), and it goes out with its
// neighbours in one write. Only another line is split and written anew.
void list_lines(char *text, std::size_t size, const account_entry &first, const char *first_line)
{
    constexpr std::size_t line_room = 32;
    // Written while it is still in the cache.
    constexpr std::size_t run_limit = 128 * 1024;
    std::unique_ptr<char[]> formatted;
    std::size_t formatted_capacity = 0;
    auto write_out = [](const char *from, const char *to) {
        if (from != to)
            std::fwrite(from, 1, static_cast<std::size_t>(to - from), stdout);
    };
    auto list_formatted = [&](const char *line, const char *line_end) {
        account_line_fields split;
        if (!split_account_line(std::string_view(line, static_cast<std::size_t>(line_end - line)), split))
            return;
        std::size_t room = static_cast<std::size_t>(line_end - line) + line_room;
        if (room > formatted_capacity) {
            formatted.reset(new char[room]);
            formatted_capacity = room;
        }
        write_out(formatted.get(), put_listing_line(formatted.get(), split));
    };
    // A uid or gid that put_listing_line would copy as it is.
    auto plain_number = [](const char *from, const char *to) {
        std::size_t size = static_cast<std::size_t>(to - from);
        if (size == 0 || size >= 10 || (*from == '0' && size != 1))
            return false;
        for (; from != to; ++from)
            if (*from < '0' || *from > '9')
                return false;
        return true;
    };
    auto decode_drive_at = [](char *field, const char *field_end) {
        if (field_end - field >= 2 && field[0] == '$') {
            field[0] = field[1];
            field[1] = ':';
        }
    };
    auto list_range = [&](char *from, char *to) {
        char *run = from;     // the start of the lines not yet written
        char *line = from;
        char *colons[7];
        std::size_t colon_count = 0;
        bool has_nul = false;
        // Whether the line [line, line_end) goes out as it is; if not, it
        // is written formatted, after the lines before it.
        auto end_line = [&](char *line_end) {
            char c = line == line_end ? '\n' : *line;
            bool as_is = colon_count == 6 && !has_nul && c != ' ' && c != '\t' && c != '#' && c != '\r' &&
                         c != '\n' && plain_number(colons[1] + 1, colons[2]) &&
                         plain_number(colons[2] + 1, colons[3]);
            if (as_is) {
                decode_drive_at(colons[4] + 1, colons[5]);
                decode_drive_at(colons[5] + 1, line_end);
            } else {
                write_out(run, line);
                list_formatted(line, line_end);
                run = line_end == to ? to : line_end + 1;
            }
            line = line_end == to ? to : line_end + 1;
            colon_count = 0;
            has_nul = false;
            if (line - run >= static_cast<std::ptrdiff_t>(run_limit)) {
                write_out(run, line);
                run = line;
            }
            return as_is;
        };
        for (char *block = from; block < to; block += 64) {
            std::uint64_t mask = listing_stops(block, std::min<std::size_t>(64, static_cast<std::size_t>(to - block)));
            while (mask != 0) {
                char *stop = block + std::countr_zero(mask);
                mask &= mask - 1;
                if (*stop == ':') {
                    if (colon_count < 7)
                        colons[colon_count] = stop;
                    ++colon_count;
                } else if (*stop == '\0') {
                    has_nul = true;
                } else {
                    end_line(stop);
                }
            }
        }
        // The file's last line, without its line end, is listed with one.
        if (line != to && end_line(to)) {
            write_out(run, to);
            run = to;
            std::fputc('\n', stdout);
        }
        write_out(run, to);
    };
    char *end = text + size;
    if (first_line != nullptr) {
        const void *first_end = std::memchr(first_line, '\n', static_cast<std::size_t>(end - first_line));
        char *after = first_end == nullptr ? end : static_cast<char *>(const_cast<void *>(first_end));
        list_formatted(first_line, after);
        list_range(text, text + (first_line - text));
        list_range(after == end ? end : after + 1, end);
    } else {
        std::string zero;
        append_account_line(zero, first, line_form::listing);
        std::fwrite(zero.data(), 1, zero.size(), stdout);
        list_range(text, end);
    }
}

} // namespace

bool split_account_line(std::string_view line, account_line_fields &split)
{
    const char *end = line.data() + line.size();
    const char *at = first_field(line.data(), end);
    if (at == nullptr)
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
    // The usual file: no line takes the place of another, and the look-ups
    // that would find such lines are not needed for them.
    const char *first_line = nullptr;
    bool stand_alone = lines_stand_alone(text, size, account_lines, table[0], how, first_line);
    if (stand_alone && listed != nullptr && result == load_status::loaded) {
        list_lines(text, size, table[0], first_line);
        *listed = true;
        return result;
    }
    if (stand_alone)
        table.drop_indexes();
    // Room for every account line, counted, so that neither the table nor
    // its indexes grow step by step.
    table.reserve(table.size() + account_lines);
    table.keep_text(std::move(buffer));
    if (!stand_alone) {
        read_kept_lines(text, size, table, how);
        return result;
    }
    account_entry entry;
    char *end = text + size;
    while (text != end) {
        auto *line_end = static_cast<char *>(std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
        char *line = text;
        text = line_end == nullptr ? end : line_end + 1;
        if (!parse_line(line, line_end == nullptr ? end : line_end, entry, table))
            continue;
        if (line == first_line)
            table.replace_with_kept_entry(table[0], entry);
        else
            table.append_kept_entry(entry);
    }
    return result;
}

void append_account_line(std::string &out, const account_entry &e, line_form form,
                         std::optional<std::string_view> extra)
{
    bool file = form == line_form::file;
    if (!file)
        extra.reset();
    // Written straight into room made for the longest such line: a listing
    // or a save formats every entry, and an append at a time checked the
    // room eight times a line.
    constexpr std::size_t number_room = 11;
    std::size_t room = e.name.size() + e.password.size() + e.comment.size() + e.home.size() + e.shell.size() +
                       2 * number_room + 7 + (extra ? extra->size() + 1 : 0);
    std::size_t old_size = out.size();
    out.resize(old_size + room);
    char *at = out.data() + old_size;
    auto put = [&at](std::string_view text) {
        // An empty view may have no data at all, which memcpy must not see.
        if (!text.empty())
            std::memcpy(at, text.data(), text.size());
        at += text.size();
    };
    auto put_number = [&](std::int32_t value, bool empty) {
        if (!(file && empty))
            at = std::to_chars(at, at + number_room, value).ptr;
    };
    auto put_path = [&](std::string_view value) {
        if (file && value.size() >= 2 && value[1] == ':') {
            *at++ = '$';
            *at++ = value[0];
            put(value.substr(2));
        } else {
            put(value);
        }
    };
    put(e.name);
    *at++ = ':';
    put(e.password);
    *at++ = ':';
    put_number(e.uid, e.uid_empty);
    *at++ = ':';
    put_number(e.gid, e.gid_empty);
    *at++ = ':';
    put(e.comment);
    *at++ = ':';
    put_path(e.home);
    *at++ = ':';
    put_path(e.shell);
    if (extra) {
        *at++ = ':';
        put(*extra);
    }
    *at++ = '\n';
    out.resize(static_cast<std::size_t>(at - out.data()));
}

std::string format_account_file(account_table &table)
{
    table.sort_by_uid();
    std::string out;
    for (const account_entry &e : table)
        if (!e.name.empty())
            append_account_line(out, e, line_form::file, table.extra_of(e));
    return out;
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

int refuse_name_takeovers(const std::string &path, const account_table &table)
{
    if (table.name_takeovers == 0)
        return 0;
    // The load keeps no line numbers: the file, which the run's lock keeps
    // as it was, is read again to name the lines.
    text_buffer text;
    std::string error;
    std::vector<line_takeover> found;
    system_account zero = user_zero_record();
    account_entry first{zero.name, zero.password, static_cast<std::int32_t>(zero.uid),
                        static_cast<std::int32_t>(zero.gid), zero.comment, zero.home, zero.shell};
    if (read_whole_account_file(path, text, error))
        found = find_line_takeovers(std::string_view(text.data(), text.size()), first);
    // A few name the fault; a file of thousands of accounts that share
    // one uid would otherwise bury the advice.
    constexpr std::size_t shown = 3;
    for (std::size_t i = 0; i < found.size() && i < shown; ++i) {
        const line_takeover &t = found[i];
        print_error("%s: line %u (%s) shares uid %d with line %u (%s) and takes its place: a save would drop "
                    "line %u\n",
                    path.c_str(), t.by_line, escaped_text(t.by_name).c_str(), static_cast<int>(t.uid), t.line,
                    escaped_text(t.name).c_str(), t.line);
    }
    std::size_t count = found.empty() ? table.name_takeovers : found.size();
    if (found.size() > shown)
        print_error("%s: %zu more lines like these\n", path.c_str(), found.size() - shown);
    else if (found.empty())
        print_error("%s: %zu lines share a uid with a line of another name and take its place\n", path.c_str(),
                    count);
    print_error("nothing written: `--check' lists such lines; with --non-unique, accounts that share a uid "
                "are all kept\n");
    return -1;
}

int save_database(const std::string &path, account_table &table)
{
    if (refuse_name_takeovers(path, table) != 0)
        return -1;
    table.sort_by_uid();
    std::string error;
    file_replacement replacement;
    bool saved = replacement.begin(path, error);
    // The text goes out in pieces, so a large file is never held twice; of
    // 256 KiB, so that 10 MB take 40 writes rather than 150.
    std::string piece;
    constexpr std::size_t piece_size = 256 * 1024;
    for (auto e = table.begin(); saved && e != table.end(); ++e) {
        if (!e->name.empty())
            append_account_line(piece, *e, line_form::file, table.extra_of(*e));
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
