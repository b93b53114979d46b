#include "account_listing.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

