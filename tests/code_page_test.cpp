#include "code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::unique_ptr<code_page_conversion> open_or_fail(const std::string &session, const std::string &terminal)
{
    std::string error;
    auto conversion = open_code_page(session, terminal, error);
    EXPECT_NE(conversion, nullptr) << error;
    return conversion;
}

std::string to_terminal(session_to_terminal &output, const std::string &bytes)
{
    std::string out(bytes.size() * session_to_terminal::longest, '\0');
    auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    out.resize(output.convert(in, bytes.size(), reinterpret_cast<unsigned char *>(out.data())));
    return out;
}

std::string to_session(terminal_to_session &input, const std::string &bytes)
{
    std::string out(bytes.size() + 1, '\0');
    auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    out.resize(input.convert(in, bytes.size(), reinterpret_cast<unsigned char *>(out.data())));
    return out;
}

struct row {
    const char *session;
    const char *terminal;
    std::string from;
    std::string to;
};

} // namespace

// Session bytes as the terminal shows them.
TEST(code_page, output_rows)
{
    const row rows[] = {
        {"CP437", "UTF-8", "\xc9\xcd\xbb", "╔═╗"},                          // box drawing: three bytes each
        {"CP437", "UTF-8", "\x84\x94\x81\xe1", "äöüß"},                      // umlauts
        {"CP437", "UTF-8", std::string("\x00\x01\x1f\x7f", 4), std::string("\x00\x01\x1f\x7f", 4)}, // controls, not CP437's glyphs ☺ ▼ ⌂
        {"CP437", "UTF-8", "\x1b[1;31mA\x1b[0m", "\x1b[1;31mA\x1b[0m"},    // a colour sequence passes
        {"CP437", "UTF-8", "\x1b]0;\x84\x07", "\x1b]0;ä\x07"},              // a title's text is text
        {"CP437", "UTF-8", "\x1b[\x84", "\x1b[ä"},                          // a high byte cannot belong to CSI: it is text
        {"CP437", "UTF-8", "\x1b\x84", "\x1bä"},                            // nor after ESC
        {"CP437", "UTF-8", "\x1b[\x18\x84", "\x1b[\x18ä"},                  // CAN cancels the sequence
        {"CP437", "UTF-8", "\x1b(0qqq\x1b(B", "\x1b(0qqq\x1b(B"},           // the terminal's own line drawing passes
        {"ISO-8859-3", "UTF-8", "\xa5\xe4", "\xef\xbf\xbd" "ä"},            // 0xA5 is undefined there: U+FFFD
        {"CP437", "ISO-8859-1", "\x84\xc9", "\xe4?"},                       // Latin-1 lacks ╔ and U+FFFD: '?'
        {"CP437", "ANSI_X3.4-1968", "A\x84", "A?"},                         // the C locale: ASCII only
        {"KOI8-R", "UTF-8", "\xc1\xc2", "аб"},                              // another code page
        {"ISO646-DE", "UTF-8", "\x1b[A[", "\x1b[AÄ"},                       // '[' is Ä there, but not in a sequence
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.session) + " to " + r.terminal + ": " + r.to);
        auto conversion = open_or_fail(r.session, r.terminal);
        ASSERT_NE(conversion, nullptr);
        EXPECT_EQ(to_terminal(conversion->output, r.from), r.to);
    }
}

// Typed characters as the session gets them.
TEST(code_page, input_rows)
{
    const row rows[] = {
        {"CP437", "UTF-8", "ä", "\x84"},                                    // two bytes typed, one sent
        {"CP437", "UTF-8", "╔", "\xc9"},                                    // three bytes typed
        {"CP437", "UTF-8", "€", "?"},                                       // CP437 lacks it
        {"CP437", "UTF-8", "\xf0\x9f\x98\x80", "?"},                        // beyond the basic plane, lacked
        {"CP437", "UTF-8", "\x1b[A\x1bOP\x1b[15~", "\x1b[A\x1bOP\x1b[15~"}, // arrow, F1, F5
        {"CP437", "UTF-8", std::string("\x00\x03\x1a\x7f", 4), std::string("\x00\x03\x1a\x7f", 4)}, // NUL, ^C, ^Z, DEL
        {"CP437", "UTF-8", "\x1b" "ä", "\x1b\x84"},                         // Alt-ä: ESC and the character
        {"CP437", "UTF-8", "\x1b[200~ä\x1b[201~", "\x1b[200~\x84\x1b[201~"}, // bracketed paste: its text converted
        {"CP437", "UTF-8", "\xff", "?"},                                    // never in UTF-8
        {"CP437", "UTF-8", "\xc3" "A", "?A"},                               // a broken character does not eat the next key
        {"CP437", "UTF-8", "\xc3\x1b[A", "?\x1b[A"},                        // nor the ESC of an arrow
        {"CP437", "UTF-8", "\xc3\xc3\xa4", "?\x84"},                        // a lead that breaks a lead
        {"CP437", "UTF-8", "\xc0\xaf", "??"},                               // overlong '/': no character
        {"CP437", "UTF-8", "\xed\xa0\x80", "???"},                          // a surrogate: no character
        {"CP437", "UTF-8", "\xe2\x94\r", "?\r"},                            // cut short by Enter
        {"CP437", "ISO-8859-1", "\xe4\xa4", "\x84?"},                       // Latin-1 terminal: ä, and ¤ which CP437 lacks
        {"ISO646-DE", "UTF-8", "Ä[\x1b[A", "[?\x1b[A"},                     // '[' typed is lacked, the arrow's passes
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.session) + " from " + r.terminal + ": " + r.from);
        auto conversion = open_or_fail(r.session, r.terminal);
        ASSERT_NE(conversion, nullptr);
        EXPECT_EQ(to_session(conversion->input, r.from), r.to);
    }
}

// However the stream is cut into reads, the result is that of the whole:
// characters, escape sequences and titles split at every offset.
TEST(code_page, splits_at_every_offset_change_nothing)
{
    const std::string typed = "äx╔\x1b[A€\x1b" "ä\xc3\x1b[15~\xf0\x9f\x98\x80\r";
    const std::string sent = "\xc9\xcd\xbb\r\n\xba\x84\xba\x1b]0;\x84\x07\x1b[?7l\x1b(0q";
    auto whole = open_or_fail("CP437", "UTF-8");
    ASSERT_NE(whole, nullptr);
    const std::string typed_whole = to_session(whole->input, typed);
    const std::string sent_whole = to_terminal(whole->output, sent);
    for (std::size_t split = 0; split <= typed.size(); ++split) {
        SCOPED_TRACE(split);
        auto conversion = open_or_fail("CP437", "UTF-8");
        std::string first = to_session(conversion->input, typed.substr(0, split));
        EXPECT_EQ(first + to_session(conversion->input, typed.substr(split)), typed_whole);
    }
    for (std::size_t split = 0; split <= sent.size(); ++split) {
        SCOPED_TRACE(split);
        auto conversion = open_or_fail("CP437", "UTF-8");
        std::string first = to_terminal(conversion->output, sent.substr(0, split));
        EXPECT_EQ(first + to_terminal(conversion->output, sent.substr(split)), sent_whole);
    }
}

// A character begun when input ends is still reported, as '?'.
TEST(code_page, end_of_input_mid_character_gives_a_question_mark)
{
    auto conversion = open_or_fail("CP437", "UTF-8");
    ASSERT_NE(conversion, nullptr);
    EXPECT_EQ(to_session(conversion->input, "a\xe2\x94"), "a");
    unsigned char last = 0;
    ASSERT_EQ(conversion->input.finish(&last), 1u);
    EXPECT_EQ(last, '?');
    EXPECT_EQ(conversion->input.finish(&last), 0u);
}

// What the relay writes as it is must be what the conversion gives.
TEST(code_page, unchanged_only_where_nothing_changes)
{
    auto conversion = open_or_fail("CP437", "UTF-8");
    ASSERT_NE(conversion, nullptr);
    auto holds = [](const auto &side, const std::string &bytes) {
        return side.unchanged(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    };
    const std::string plain(std::string("plain text, 17 bytes and more\r\n\0\t", 34));
    EXPECT_TRUE(holds(conversion->output, plain));
    EXPECT_TRUE(holds(conversion->input, plain));
    for (const std::string &changed : {plain + "\x84", plain + "\x1b", "\x84" + plain}) {
        EXPECT_FALSE(holds(conversion->output, changed));
        EXPECT_FALSE(holds(conversion->input, changed));
    }
    // In a sequence or mid-character, what follows is not judged alone.
    (void)to_session(conversion->input, "\xc3");
    EXPECT_FALSE(holds(conversion->input, plain));
    (void)to_terminal(conversion->output, "\x1b[");
    EXPECT_FALSE(holds(conversion->output, plain));
}

// Names iconv does not know, and code pages whose characters take more than
// one byte, cannot be used.
TEST(code_page, faults)
{
    const struct {
        const char *name;
        const char *fault;
    } rows[] = {
        {"CP437", ""},                                    // the usual case
        {"cp850", ""},                                    // iconv's names are not case-sensitive
        {"NO-SUCH-CODE-PAGE", "unknown to iconv"},        // a typing error
        {"UTF-16", "not a single-byte code page"},        // every character takes two bytes
        {"SHIFT_JIS", "not a single-byte code page"},     // a lead byte waits for a second
        {"UTF-8", "not a single-byte code page"},         // nothing to convert; refused rather than half done
        {"IBM930", "not a single-byte code page"},        // SO and SI shift into and out of two-byte characters
        {"TSCII", "a byte stands for several characters"},  // ligatures of up to four characters
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(code_page_fault(r.name), r.fault);
    }
    std::string error;
    EXPECT_EQ(open_code_page("CP437", "EUC-JP", error), nullptr);
    EXPECT_NE(error.find("EUC-JP"), std::string::npos) << error;
}
