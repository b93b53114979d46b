#include "escape_filter.h"

#include <cstring>

namespace {

constexpr unsigned char escape = 0x1b;

} // namespace

std::atomic<bool> wrap_request_rewritten{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

filter_state run_escape_filter(unsigned char *bytes, std::size_t count,
                               filter_state state) noexcept
{
    unsigned char *p = bytes;
    unsigned char *const end = bytes + count;
    while (p < end) {
        if (state == filter_text) {
            // Most output is text: skip to the next ESC in one sweep.
            auto *found = static_cast<unsigned char *>(std::memchr(p, escape, end - p));
            if (found == nullptr)
                return filter_text;
            state = filter_after_escape;
            p = found + 1;
            continue;
        }
        unsigned char byte = *p++;
        if (state == filter_after_escape) {
            // A second ESC does not start a new sequence: it ends this one.
            state = byte == '[' ? filter_after_bracket : filter_text;
        } else if (byte != '?' && byte != '7') {
            if (byte == 'h') {
                p[-1] = 'l';
                wrap_request_rewritten.store(true, std::memory_order_relaxed);
            }
            state = filter_text;
        }
    }
    return state;
}

void translate_bytes(unsigned char *bytes, std::size_t count,
                     const translation_table &table) noexcept
{
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = table[bytes[i]];
}

void line_feeds_to_returns(unsigned char *bytes, std::size_t count) noexcept
{
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] == '\n')
            bytes[i] = '\r';
    }
}

filter_state filter_and_translate(unsigned char *bytes, std::size_t count, filter_state state,
                                  const translation_table &table) noexcept
{
    // The filter sees the bytes as the session program sent them; a byte that
    // the table turns into ESC starts no sequence.
    state = run_escape_filter(bytes, count, state);
    translate_bytes(bytes, count, table);
    return state;
}
