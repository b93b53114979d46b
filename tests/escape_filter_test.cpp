#include "escape_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr translation_table identity()
{
    translation_table table{};
    for (std::size_t i = 0; i < table_size; ++i)
        table[i] = static_cast<unsigned char>(i);
    return table;
}

// Runs the filter over the parts in turn, the state carried from one part to
// the next as from one receive to the next.
std::string filtered(std::initializer_list<std::string> parts)
{
    std::string out;
    filter_state state = filter_text;
    for (std::string part : parts) {
        state = run_escape_filter(reinterpret_cast<unsigned char *>(part.data()), part.size(),
                                  state);
        out += part;
    }
    return out;
}

} // namespace

// The sequences that switch automatic line wrap on are turned into "off";
// every other byte and sequence passes as it came.
TEST(escape_filter, rewrites_only_wrap_on_sequences)
{
    struct row {
        const char *in;
        const char *out;
    } rows[] = {
        {"\x1b[?7h", "\x1b[?7l"},         // automatic line wrap on
        {"\x1b[7h", "\x1b[7l"},           // without the '?'
        {"\x1b[h", "\x1b[l"},             // no parameter at all
        {"\x1b[?77?h", "\x1b[?77?l"},     // any mix of '?' and '7'
        {"\x1b[?25h", "\x1b[?25h"},       // cursor on: another parameter
        {"\x1b[17h", "\x1b[17h"},         // a digit other than 7
        {"\x1b[7;7h", "\x1b[7;7h"},       // ';' ends the sequence
        {"\x1b[?7l", "\x1b[?7l"},         // already off
        {"\x1b\x1b[7h", "\x1b\x1b[7h"},   // the second ESC returns to text
        {"\x1b[\x1b[7h", "\x1b[\x1b[7h"}, // so does an ESC after '['
        {"h\x1b h[?7h", "h\x1b h[?7h"},   // 'h' and "[?7h" outside a sequence
        {"\x1b[?7\x1b[?7h", "\x1b[?7\x1b[?7h"},         // ESC inside ends it, starts nothing
        {"a\x1b[?7hb\x1b[7hc", "a\x1b[?7lb\x1b[7lc"},   // several in one chunk
        {"\xff\xfb\x01\x1b[?7h\xff", "\xff\xfb\x01\x1b[?7l\xff"}, // telnet bytes are data
        {"\x1b[?7H", "\x1b[?7H"},         // capital H is another command
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(r.in)));
        EXPECT_EQ(filtered({r.in}), r.out);
    }
}

// A sequence split between receives is rewritten all the same, wherever the
// split falls; the result is the same as for the whole.
TEST(escape_filter, state_survives_between_receives)
{
    EXPECT_EQ(filtered({"\x1b[?", "7h"}), "\x1b[?7l");
    EXPECT_EQ(filtered({"\x1b", "[", "?", "7", "h"}), "\x1b[?7l");
    EXPECT_EQ(filtered({"x\x1b", "\x1b[7h"}), "x\x1b\x1b[7h");

    const std::string sample = "ab\x1b[?7hcd\x1b[?25h\x1b\x1b[7he\x1b[hf\x1b[7;7h\x1b[";
    const std::string whole = filtered({sample});
    for (std::size_t split = 0; split <= sample.size(); ++split) {
        SCOPED_TRACE(split);
        EXPECT_EQ(filtered({sample.substr(0, split), sample.substr(split)}), whole);
    }
}

// The state after a chunk says where the next one continues.
TEST(escape_filter, returns_the_state_at_the_end)
{
    auto end_state = [](std::string bytes, filter_state state = filter_text) {
        return run_escape_filter(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size(),
                                 state);
    };
    EXPECT_EQ(end_state(""), filter_text);
    EXPECT_EQ(end_state("", filter_after_bracket), filter_after_bracket);
    EXPECT_EQ(end_state("abc\x1b"), filter_after_escape);
    EXPECT_EQ(end_state("\x1b[?7"), filter_after_bracket);
    EXPECT_EQ(end_state("\x1b[?7h"), filter_text);
    EXPECT_EQ(end_state("[7", filter_after_escape), filter_after_bracket);
}

// Translation comes after the filter: a rewritten 'l' is translated like any
// byte, and a byte that the table turns into ESC starts no sequence.
TEST(escape_filter, translation_follows_the_filter)
{
    translation_table table = identity();
    table['l'] = 'L';
    table['E'] = 0x1b;
    table[0xff] = 0xff;

    std::string bytes = "\x1b[?7hl E[7h \xff";
    filter_state state = filter_and_translate(reinterpret_cast<unsigned char *>(bytes.data()),
                                              bytes.size(), filter_text, table);
    EXPECT_EQ(bytes, "\x1b[?7LL \x1b[7h \xff");
    EXPECT_EQ(state, filter_text);
}

TEST(escape_filter, translate_bytes_uses_every_entry)
{
    translation_table table{};
    for (std::size_t i = 0; i < table_size; ++i)
        table[i] = static_cast<unsigned char>(255 - i);
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    translate_bytes(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size(), table);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(static_cast<unsigned char>(bytes[i]), 255 - i);
}

// Piped input: every LF becomes CR, so CR LF arrives as CR CR.
TEST(escape_filter, line_feeds_become_returns)
{
    std::string bytes = "ab\ncd\r\n\n\xff\x0d";
    line_feeds_to_returns(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size());
    EXPECT_EQ(bytes, "ab\rcd\r\r\r\xff\x0d");
}
