#include "account_line.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The characters that strtol skips before a number (the "C" locale's
// isspace).
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives, in order, each ':' and NUL of [at, end), then `end`: a line's
// fields are a few bytes each, and one pass over the line, 16 bytes at a
// time, costs less than a search from every field's start.
class stop_finder {
public:
    stop_finder(const char *at, const char *end) : start(at), block(at), end(end), mask(stops_from(at)) {}

    const char *next()
    {
        while (mask == 0) {
            block += block_size;
            if (block >= end)
                return end;
            mask = stops_from(block);
        }
        const char *stop = block + std::countr_zero(mask);
        mask &= mask - 1;
        return stop;
    }

private:
    static constexpr std::ptrdiff_t block_size = 16;

    // One bit a byte of the block at `from` that is a stop, bit 0 first.
    std::uint32_t stops_from(const char *from) const
    {
        std::uint32_t found = 0;
#if defined(__SSE2__)
        auto stops_at = [](const char *at) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
            __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')),
                                        _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
            return static_cast<std::uint32_t>(_mm_movemask_epi8(stop));
        };
        if (end - from >= block_size)
            return stops_at(from);
        // The last block of a longer line: the last 16 bytes of the line,
        // without those seen already.
        if (end - start >= block_size)
            return stops_at(end - block_size) >> (from - (end - block_size));
#endif
        // The bytes before the end, fewer than a block but for the scalar build.
        std::ptrdiff_t count = std::min(end - from, block_size);
        for (std::ptrdiff_t i = 0; i < count; ++i)
            if (from[i] == ':' || from[i] == '\0')
                found |= std::uint32_t{1} << i;
        return found;
    }

    const char *start;
    const char *block;
    const char *end;
    std::uint32_t mask;
};

} // namespace

std::int32_t read_account_number(std::string_view field)
{
    bool written_as_read;
    return read_account_number(field, written_as_read);
}

std::int32_t read_any_account_number(std::string_view field, bool &written_as_read)
{
    // The usual field, a few digits and nothing else, needs neither the
    // blanks, the sign nor the limit: nine digits stay below it. Longer
    // plain numbers are rare enough to be formatted again.
    if (field.size() <= 9) {
        std::int32_t value = 0;
        std::size_t digits = 0;
        for (; digits < field.size() && field[digits] >= '0' && field[digits] <= '9'; ++digits)
            value = value * 10 + (field[digits] - '0');
        if (digits == field.size()) {
            written_as_read = field.size() < 2 || field[0] != '0';
            return value;
        }
    }
    written_as_read = false;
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

bool split_account_line(std::string_view line, account_line_fields &split)
{
    const char *end = line.data() + line.size();
    const char *at = first_field(line.data(), end);
    if (at == nullptr)
        return false;

    // The line ends at its first NUL, as a C string would. Each field runs
    // to the next ':' or the end of the line; at the end of the line the
    // rest of the fields stay empty. Both stops are found in one pass.
    stop_finder stops(at, end);
    split.count = 0;
    split.has_surplus = false;
    constexpr std::size_t field_limit = std::size(account_line_fields{}.fields);
    for (const char *start = at;;) {
        const char *stop = stops.next();
        split.fields[split.count++] = std::string_view(start, static_cast<std::size_t>(stop - start));
        if (stop == end || *stop == '\0')
            break;
        if (split.count == field_limit) {
            // The rest, up to a NUL, colons and all.
            const char *rest_end = stops.next();
            while (rest_end != end && *rest_end != '\0')
                rest_end = stops.next();
            split.surplus = std::string_view(stop + 1, static_cast<std::size_t>(rest_end - stop - 1));
            split.has_surplus = true;
            break;
        }
        start = stop + 1;
    }
    for (std::size_t i = split.count; i < field_limit; ++i)
        split.fields[i] = {};
    if (!split.has_surplus)
        split.surplus = {};
    return true;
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


void append_line_as_written(std::string &out, const account_entry &e, std::optional<std::string_view> extra)
{
    const char *start = e.name.data();
    const char *end = extra ? extra->data() + extra->size() : e.shell.data() + e.shell.size();
    std::size_t at = out.size();
    out.append(start, end);
    out.push_back('\n');
    // The load turned "$c" into "c:" where it lay; the file holds "$c".
    for (std::string_view path : {e.home, e.shell})
        if (path.size() >= 2 && path[1] == ':') {
            char *place = out.data() + at + (path.data() - start);
            place[0] = '$';
            place[1] = path[0];
        }
}
