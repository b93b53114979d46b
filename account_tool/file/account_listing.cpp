#include "account_listing.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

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

} // namespace

// Lists the lines of [text, text + size) as list_users lists the table the
// load makes of them, when lines_stand_alone found that no line takes the
// place of another: `first` or `first_line` first, then every other line
// in file order. No entry is made.
void list_lines(const char *text, std::size_t size, const account_entry &first, const char *first_line)
{
    constexpr std::size_t piece_size = 65536;
    constexpr std::size_t line_room = 32;
    std::unique_ptr<char[]> piece(new char[piece_size]);
    std::size_t piece_capacity = piece_size;
    char *at = piece.get();
    auto flush = [&] {
        std::fwrite(piece.get(), 1, static_cast<std::size_t>(at - piece.get()), stdout);
        at = piece.get();
    };
    auto list_line = [&](const char *line, const char *line_end) {
        account_line_fields split;
        if (!split_account_line(std::string_view(line, static_cast<std::size_t>(line_end - line)), split))
            return;
        std::size_t room = static_cast<std::size_t>(line_end - line) + line_room;
        if (room > piece_capacity - static_cast<std::size_t>(at - piece.get()))
            flush();
        if (room > piece_capacity) {
            piece.reset(new char[room]);
            piece_capacity = room;
            at = piece.get();
        }
        at = put_listing_line(at, split);
    };
    const char *end = text + size;
    auto end_of = [end](const char *line) {
        const void *line_end = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
        return line_end == nullptr ? end : static_cast<const char *>(line_end);
    };
    if (first_line != nullptr) {
        list_line(first_line, end_of(first_line));
    } else {
        std::string zero;
        append_account_line(zero, first, line_form::listing);
        std::fwrite(zero.data(), 1, zero.size(), stdout);
    }
    for (const char *line = text; line != end;) {
        const char *line_end = end_of(line);
        if (line != first_line)
            list_line(line, line_end);
        line = line_end == end ? end : line_end + 1;
    }
    flush();
}

