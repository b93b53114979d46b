#include "child_process.h"
#include "configuration.h"
#include "scratch_files.h"
#include "shown_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The tokens of one line, read until the end of the line, or "ERROR: " and
// the message when next_token fails. The line lives in a buffer of exactly
// its size, so that AddressSanitizer sees any read past its end.
std::vector<std::string> tokens_of(const std::string &line)
{
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    std::vector<std::string> tokens;
    char *cursor = buffer.data();
    for (;;) {
        std::string error;
        const char *token = next_token(cursor, "/p", 7, error);
        if (token == nullptr) {
            EXPECT_LT(cursor, buffer.data() + buffer.size());
            tokens.push_back("ERROR: " + error);
            return tokens;
        }
        EXPECT_TRUE(error.empty());
        if (*token == '\0' && *cursor == '\0')
            return tokens;
        tokens.emplace_back(token);
    }
}

constexpr translation_table identity()
{
    translation_table table{};
    for (std::size_t i = 0; i < table_size; ++i)
        table[i] = static_cast<unsigned char>(i);
    return table;
}

// The whole of a file of the source tree (a shipped configuration), by its
// path from the tree's top; false when it cannot be opened.
bool read_source_file(const std::string &relative, std::string &text)
{
    std::ifstream file(std::string(SOURCE_DIR) + "/" + relative, std::ios::binary);
    if (!file)
        return false;
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// The text read as the file /c/morvex_config.
configuration parse(const std::string &content)
{
    return parse_configuration(content, "/c/morvex_config");
}

// The messages' opening for line `n` of that file.
std::string at_line(int n)
{
    return "File /c/morvex_config line " + std::to_string(n) + ": ";
}

// Whether process `pid` waits in the open of a FIFO (for a partner): with
// `until_it_waits`, once it does, within 5 seconds (stretched by
// failure_bound); otherwise, whether it still does after a second of
// watching for it to stop. Seen in /proc: where
// it sleeps, or else the system call it is in (openat).
bool waits_in_fifo_open(pid_t pid, bool until_it_waits)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(until_it_waits ? failure_bound(5000) : 1000);
    for (;;) {
        bool in_open = read_file(proc + "/wchan") == "fifo_open" || read_file(proc + "/syscall").starts_with("257 ");
        if (in_open == until_it_waits || std::chrono::steady_clock::now() >= deadline)
            return in_open;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A fresh temporary directory for each test of the file reader, removed
// afterwards.
class configuration_file : public testing::Test {
protected:
    void write_file(const std::string &content) { ::write_file(path, content); }

    scratch_dir scratch;
    std::string path = scratch.path + "/morvex_config";
};

} // namespace

// Blanks, quoting and the escapes of quoted strings.
TEST(next_token, tokens_and_escapes)
{
    using tokens = std::vector<std::string>;
    struct row {
        const char *line;
        tokens expected;
    } rows[] = {
        {"", {}},                                       // empty line
        {" \t ", {}},                                   // blanks only
        {"init-script a b", {"init-script", "a", "b"}}, // blank-separated
        {" \tabc\t", {"abc"}},                          // leading tabs and spaces
        {"a\"b\\c", {"a\"b\\c"}},                       // quote and backslash are plain outside quotes
        {"\"a b\"", {"a b"}},                           // quoted blanks
        {"\"ab\"cd", {"ab", "cd"}},                     // next token right after the quote
        {"\"\" x", {"", "x"}},                          // empty quoted token
        {"\"\\t\"", {"\t"}},
        {"\"\\a\\b\\e\\f\\n\\r\"", {"\a\b\x1b\f\n\r"}},
        {"\"\\x41\"", {"A"}},
        {"\"\\x4142\"", {"B"}},                         // all digits taken, last two count
        {"\"\\x141\"", {"A"}},                          // modulo 256
        {"\"\\xfF\"", {"\xff"}},                        // both cases of hex digits
        {"\"\\x41g\"", {"Ag"}},                         // digits end at the first non-digit
        {"\"\\q\"", {"q"}},                             // unknown escape: the character
        {"\"a\\\"b\"", {"a\"b"}},                       // escaped quote does not end the string
        {"\"\\\\\"", {"\\"}},                           // doubled backslash
        {"\"\\0\"", {"0"}},                             // no octal escapes
        {"\"\\X41\"", {"X41"}},                         // escape letters are lower case
        {"\"\\T\"", {"T"}},
        {"\"ab\\x00-cd\"", {"ab"}},                     // a zero byte cuts the value
        {"\"ab\\x00cd\"", {"ab\xcd"}},                 // (c and d are hex digits)
        {"\"\\x\" y", {"", "y"}},                       // \x without digits is a zero byte
        {"\"abc", {"ERROR: File /p line 7: no closing quote in string\n"}},
        {"\"", {"ERROR: File /p line 7: no closing quote in string\n"}},       // only a quote
        {"\"abc\\", {"ERROR: File /p line 7: no closing quote in string\n"}},  // trailing backslash
        {"\"\\\"", {"ERROR: File /p line 7: no closing quote in string\n"}},   // escaped last quote
        {"\"\\x4", {"ERROR: File /p line 7: no closing quote in string\n"}},   // hex to the end
        {"x \"abc", {"x", "ERROR: File /p line 7: no closing quote in string\n"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(r.line)));
        EXPECT_EQ(tokens_of(r.line), r.expected);
    }
}

// At the end of the line the token is empty and the cursor stays put.
TEST(next_token, end_of_line_is_stable)
{
    char line[] = "word  ";
    char *cursor = line;
    std::string error;
    EXPECT_STREQ(next_token(cursor, "/p", 1, error), "word");
    EXPECT_STREQ(next_token(cursor, "/p", 1, error), "");
    EXPECT_EQ(cursor, line + 6);
    EXPECT_STREQ(next_token(cursor, "/p", 1, error), "");
    EXPECT_EQ(cursor, line + 6);
}

TEST(configuration_path, follows_etc)
{
    const char *saved = std::getenv("ETC");
    std::string saved_value = saved != nullptr ? saved : "";

    setenv("ETC", "/srv/conf", 1);
    EXPECT_EQ(configuration_path(), "/srv/conf/morvex_config");
    setenv("ETC", "/srv/conf/", 1);
    EXPECT_EQ(configuration_path(), "/srv/conf//morvex_config");
    setenv("ETC", "", 1);
    EXPECT_EQ(configuration_path(), "/morvex_config");
    unsetenv("ETC");
    EXPECT_EQ(configuration_path(), "/etc/morvex_config");

    if (saved != nullptr)
        setenv("ETC", saved_value.c_str(), 1);
}

// Without the file: one warning naming the path, identity tables, and the
// init-script as it was.
TEST_F(configuration_file, missing_file_warns_once)
{
    EXPECT_EXIT(
        {
            output_table['a'] = 'z';
            init_script = "kept";
            bool kept = read_configuration(path.c_str()) && input_table == identity() &&
                        output_table == identity() && init_script == "kept";
            std::exit(kept ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^WARNING: cannot read configuration file .*/morvex_config\n$");
}

// The init-script value: keywords in any case or quoted, the last line
// winning, comments, CR LF line ends.
TEST(parse_configuration, init_script_values)
{
    struct row {
        const char *content;
        const char *expected; // nullptr: no init-script line
    } rows[] = {
        {"init-script\n", ""},                        // keyword alone: empty text
        {"init-script a b\n", "a"},                   // the rest of the line is ignored
        {"init-script \"a b\"\n", "a b"},
        {"INIT-SCRIPT x\n", "x"},                     // case does not matter
        {"\"init-script\" x\n", "x"},                 // a quoted keyword
        {"init-script one\ninit-script two\n", "two"}, // the last line wins
        {"init-script x\r\n", "x"},                   // CR LF
        {"init-script \"x\"\r\n", "x"},
        {"  # comment: xyz \"\n\t#x\n", nullptr},     // comments, whatever follows
        {"\"#quoted\" is a comment\n", nullptr},      // a quoted first token with '#'
        {"\n\n  \t\n\"\" xyz\n", nullptr},            // empty first tokens
        {"init-script x", "x"},                       // no final line feed
        {"", nullptr},                                // empty file
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(r.content)));
        configuration read = parse(r.content);
        EXPECT_FALSE(read.failed);
        EXPECT_EQ(read.messages, "");
        if (r.expected != nullptr)
            EXPECT_EQ(read.init_script, r.expected);
        else
            EXPECT_EQ(read.init_script, std::nullopt);
    }
}

// terminal-type names what the reply names: 1 to 40 letters, digits and
// '-', '+', '.', '_', bare or quoted, the last line winning. Anything else is
// an error with the file and line, as for the other keywords, and nothing is
// read after it.
TEST(parse_configuration, terminal_type_values)
{
    struct row {
        const char *line;
        const char *expected; // nullptr: an error
    } rows[] = {
        {"terminal-type xterm-256color", "xterm-256color"},
        {"Terminal-Type \"xterm-256color\"", "xterm-256color"}, // any case, quoted
        {"terminal-type ansi # the default, named", "ansi"},
        {"terminal-type vt100", "vt100"},
        {"terminal-type rxvt-unicode-256color", "rxvt-unicode-256color"},
        {"terminal-type a.b+c_d-E9", "a.b+c_d-E9"},             // every allowed character
        {"terminal-type x", "x"},                               // one byte
        {"terminal-type aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", // 40 bytes
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"terminal-type aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr}, // 41 bytes
        {"terminal-type", nullptr},                             // no value: empty
        {"terminal-type \"\"", nullptr},                        // empty
        {"terminal-type \"xterm 256\"", nullptr},               // a blank
        {"terminal-type xterm/256", nullptr},                   // '/'
        {"terminal-type \"x\\xff\"", nullptr},                  // IAC would split the reply
        {"terminal-type \"x\\ey\"", nullptr},                   // a control byte
        {"terminal-type \"x\\x00\"", "x"},                      // a zero byte cuts the value
        {"terminal-type \"xterm", nullptr},                     // no closing quote
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        configuration read = parse(std::string("# first\n") + r.line + "\ninit-script never\n");
        if (r.expected != nullptr) {
            EXPECT_FALSE(read.failed);
            EXPECT_EQ(read.messages, "");
            EXPECT_EQ(read.terminal_type, r.expected);
            EXPECT_EQ(read.init_script, "never");
        } else {
            EXPECT_TRUE(read.failed);
            EXPECT_TRUE(read.messages.starts_with(at_line(2))) << read.messages;
            EXPECT_EQ(read.terminal_type, std::nullopt);
            EXPECT_EQ(read.init_script, std::nullopt);
        }
    }
    EXPECT_EQ(parse("terminal-type xterm/256\n").messages,
              at_line(1) + "invalid terminal type `xterm/256'\n");
    EXPECT_EQ(parse("terminal-type a\nterminal-type b\n").terminal_type, "b");
    EXPECT_EQ(parse("init-script x\n").terminal_type, std::nullopt);
}

// charset names a single-byte code page that iconv knows; anything else is
// an error in the file's usual form, and nothing is read after it.
TEST(parse_configuration, charset_values)
{
    struct row {
        const char *line;
        const char *expected; // nullptr: an error
    } rows[] = {
        {"charset CP437", "CP437"},                 // the usual case
        {"Charset \"koi8-r\"", "koi8-r"},           // any case, quoted, as iconv takes it
        {"charset ISO-8859-1 # Latin-1", "ISO-8859-1"},
        {"charset NO-SUCH-CODE-PAGE", nullptr},     // unknown to iconv
        {"charset UTF-16", nullptr},                // not single-byte
        {"charset", nullptr},                       // no value
        {"charset \"CP437", nullptr},               // no closing quote
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        configuration read = parse(std::string("# first\n") + r.line + "\ninit-script never\n");
        if (r.expected != nullptr) {
            EXPECT_FALSE(read.failed);
            EXPECT_EQ(read.messages, "");
            EXPECT_EQ(read.charset, r.expected);
        } else {
            EXPECT_TRUE(read.failed);
            EXPECT_TRUE(read.messages.starts_with(at_line(2))) << read.messages;
            EXPECT_EQ(read.charset, std::nullopt);
            EXPECT_EQ(read.init_script, std::nullopt);
        }
    }
    EXPECT_EQ(parse("charset \"NO\\eSUCH\"\n").messages,
              at_line(1) + "unusable charset `NO\\x1bSUCH' (unknown to iconv)\n");
    EXPECT_EQ(parse("charset CP437\ncharset CP850\n").charset, "CP850");
    EXPECT_EQ(parse("init-script x\n").charset, std::nullopt);
}

// A NUL byte in the text ends that line's text: what follows it on the line
// is never looked at, and the line still counts once.
TEST(parse_configuration, nul_bytes_end_the_line_text)
{
    using namespace std::string_literals;
    configuration read = parse("init-script ab\0cd xyz\n\0xyz\ninit-script \"q\"\n"s);
    EXPECT_FALSE(read.failed);
    EXPECT_EQ(read.messages, "");
    EXPECT_EQ(read.init_script, "q");

    read = parse("# fine\ninit-script \"ab\0\"\n"s);
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(read.messages, at_line(2) + "no closing quote in string\n");
}

// The fatal errors: exact text, the line number, and nothing read after them.
TEST(parse_configuration, errors_stop_reading)
{
    struct row {
        const char *content;
        int line; // counted after the two translation lines in front
        const char *message;
    } rows[] = {
        {"# 1\n# 2\nxyz 1\n", 3, "unknown keyword `xyz'"},
        {"\"x y\" 1\n", 1, "unknown keyword `x y'"}, // quotes resolved
        {"init-scripts 1\n", 1, "unknown keyword `init-scripts'"},
        {"\n\n\ninit-script \"abc\nxyz\n", 4, "no closing quote in string"},
        {"\"#comment\n", 1, "no closing quote in string"}, // read before the comment test
        {"translate-from \"a\\\n", 1, "no closing quote in string"},
        {"init-script \"a\\\r\n", 1, "no closing quote in string"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.content);
        configuration read = parse(std::string("translate-from ab\ntranslate-to xy\n") + r.content +
                                   "init-script never\n");
        EXPECT_TRUE(read.failed);
        EXPECT_EQ(read.messages, at_line(r.line + 2) + r.message + "\n");
        EXPECT_EQ(read.input_table, identity());
        EXPECT_EQ(read.output_table, identity());
        EXPECT_NE(read.init_script, "never");
    }
}

// What a message shows of the file (the path, a keyword, a value) never
// reaches the terminal raw: bytes outside printable ASCII, and the backslash,
// as \xHH (the backslash as \\), as `user --check` shows them.
TEST(parse_configuration, messages_show_control_bytes_escaped)
{
    struct row {
        std::string content;
        const char *path;
        std::string message;
    } rows[] = {
        // A title request: the terminal would retitle itself.
        {"terminal-type \"\\e]2;TITLE\\a\"\n", "/c/morvex_config",
         "File /c/morvex_config line 1: invalid terminal type `\\x1b]2;TITLE\\x07'\n"},
        // Bytes above ASCII, a DEL, and the backslash itself.
        {"\"k\\xe9y\\x7f\\\\\" 1\n", "/c/morvex_config",
         "File /c/morvex_config line 1: unknown keyword `k\\xe9y\\x7f\\\\'\n"},
        // A raw escape byte in an unquoted keyword.
        {"\x1b[2Jxyz\n", "/c/morvex_config", "File /c/morvex_config line 1: unknown keyword `\\x1b[2Jxyz'\n"},
        // The path too: it comes from the environment.
        {"\"x\n", "/c/\x1b[31m/morvex_config", "File /c/\\x1b[31m/morvex_config line 1: no closing quote in string\n"},
        {"translate-from ab\ntranslate-to x\n", "/c/\n/morvex_config",
         "WARNING: `from' and `to' translation tables are different length! (2 vs 1)\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.content);
        EXPECT_EQ(parse_configuration(r.content, r.path).messages, r.message);
    }
    EXPECT_EQ(shown_text("plain text ~!"), "plain text ~!");
    EXPECT_EQ(shown_text(std::string("\0\t\x80\xff", 4)), "\\x00\\x09\\x80\\xff");
}

// A file with CR-only line ends is one line to the reader: everything after
// its first CR is dropped, as the text is cut there. The reader warns, once,
// naming the file and the line, and goes on. CR LF and CR CR LF are line
// ends as always, and a CR that an escape makes is a value's byte.
TEST(parse_configuration, text_after_a_carriage_return_is_warned_about)
{
    const std::string warning = "WARNING: File /c/morvex_config line 1: text after a carriage return is "
                                "ignored (lines end with a line feed)\n";
    struct row {
        std::string content;
        std::string messages;
        std::optional<std::string> terminal_type;
        std::optional<std::string> init_script;
    } rows[] = {
        {"terminal-type vt100\rinit-script \"x\"\r", warning, "vt100", std::nullopt},
        // Once per file, however many lines hold one.
        {"terminal-type vt100\r#\ninit-script y\rz\n", warning, "vt100", "y"},
        {"terminal-type vt100\r\ninit-script y\r\n", "", "vt100", "y"},
        {"terminal-type vt100\r\r\n\r\n", "", "vt100", std::nullopt},
        {"init-script \"a\\rb\"\r\n", "", std::nullopt, "a\rb"},
        // The warning comes before the line's error.
        {"xyz\rinit-script y\n", warning + "File /c/morvex_config line 1: unknown keyword `xyz'\n", std::nullopt,
         std::nullopt},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.content);
        configuration read = parse(r.content);
        EXPECT_EQ(read.messages, r.messages);
        EXPECT_EQ(read.terminal_type, r.terminal_type);
        EXPECT_EQ(read.init_script, r.init_script);
    }
}

// Reads of at most 499 characters, each counted as a line of its own.
TEST(parse_configuration, long_lines_are_read_in_parts)
{
    // 600 characters: a line of 499, then one of 101 whose first token is
    // taken as a keyword.
    std::string line = "init-script " + std::string(588, 'a');
    configuration read = parse(line + "\n");
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(read.messages, at_line(2) + "unknown keyword `" + std::string(101, 'a') + "'\n");

    // 499 characters and the line feed: the line feed alone is the next
    // "line", so what follows is line 3.
    line = "init-script " + std::string(487, 'b');
    read = parse(line + "\nxyz\n");
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(read.messages, at_line(3) + "unknown keyword `xyz'\n");

    // 498 characters and the line feed fit in one read.
    line = "init-script " + std::string(486, 'c');
    read = parse(line + "\nxyz\n");
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(read.messages, at_line(2) + "unknown keyword `xyz'\n");
    EXPECT_EQ(read.init_script, std::string(486, 'c'));
}

// How the from-text and the to-text fill the two tables.
TEST(parse_configuration, translation_tables)
{
    struct mapping {
        unsigned char from;
        unsigned char to;
    };
    struct row {
        const char *content;
        const char *warning;
        std::vector<mapping> output; // output_table[from] == to
        std::vector<mapping> input;  // input_table[from] == to
    } rows[] = {
        // Session's a and b are shown as x and y; typed x and y arrive as a, b.
        {"translate-from ab\ntranslate-to xy\n", "", {{'a', 'x'}, {'b', 'y'}}, {{'x', 'a'}, {'y', 'b'}}},
        // Order of the lines does not matter; keywords in any case.
        {"Translate-To xy\nTRANSLATE-FROM ab\n", "", {{'a', 'x'}, {'b', 'y'}}, {{'x', 'a'}, {'y', 'b'}}},
        // Different lengths: warning, then cut to the shorter.
        {"translate-from abc\ntranslate-to xy\n",
         "WARNING: `from' and `to' translation tables are different length! (3 vs 2)\n",
         {{'a', 'x'}, {'b', 'y'}, {'c', 'c'}}, {{'x', 'a'}, {'y', 'b'}}},
        {"translate-from a\ntranslate-to xyz\n",
         "WARNING: `from' and `to' translation tables are different length! (1 vs 3)\n",
         {{'a', 'x'}}, {{'x', 'a'}, {'y', 'y'}, {'z', 'z'}}},
        // The first occurrence decides.
        {"translate-from aa\ntranslate-to xy\n", "", {{'a', 'x'}}, {{'x', 'a'}, {'y', 'a'}}},
        // The space is never looked up, but can be a result.
        {"translate-from \"a \"\ntranslate-to xz\n", "", {{'a', 'x'}, {' ', ' '}}, {{'x', 'a'}, {'z', ' '}}},
        // Escapes and high bytes.
        {"translate-from \"\\xff\\e\"\ntranslate-to \"\\x01q\"\n", "",
         {{0xff, 0x01}, {0x1b, 'q'}}, {{0x01, 0xff}, {'q', 0x1b}}},
        // The last line of each keyword counts.
        {"translate-from ab\ntranslate-from cd\ntranslate-to xy\n", "",
         {{'a', 'a'}, {'c', 'x'}, {'d', 'y'}}, {{'x', 'c'}, {'y', 'd'}}},
        // Only one of the two: identities, no warning.
        {"translate-from ab\n", "", {{'a', 'a'}}, {}},
        {"translate-to xyz\n", "", {{'x', 'x'}}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.content);
        configuration read = parse(r.content);
        EXPECT_FALSE(read.failed);
        EXPECT_EQ(read.messages, r.warning);
        translation_table expected_output = identity();
        translation_table expected_input = identity();
        for (const mapping &m : r.output)
            expected_output[m.from] = m.to;
        for (const mapping &m : r.input)
            expected_input[m.from] = m.to;
        EXPECT_EQ(read.output_table, expected_output);
        EXPECT_EQ(read.input_table, expected_input);
    }
}

// Bytes 0 and the space keep their places whatever the texts hold.
TEST(fill_translation_tables, zero_and_space_stay)
{
    using namespace std::string_literals;
    translation_table input = identity();
    translation_table output = identity();
    std::string messages;
    fill_translation_tables("\0 a"s, "z\0b"s, input, output, messages);
    EXPECT_EQ(messages, "");
    EXPECT_EQ(output[0], 0);
    EXPECT_EQ(output[' '], ' ');
    EXPECT_EQ(output['a'], 'b');
    EXPECT_EQ(input[0], 0);
    EXPECT_EQ(input['z'], 0);  // a lookup may give byte 0
    EXPECT_EQ(input['b'], 'a');
}

// read_configuration prints the messages and reports an error, on which the
// bridge ends with status -1; a warning lets it go on with what the file set.
// A directory is not read: the warning with its reason, and the init-script
// as it was.
TEST_F(configuration_file, read_configuration_reports_errors)
{
    write_file("init-script ok\n\nxyz\n");
    EXPECT_EXIT(std::exit(read_configuration(path.c_str()) ? 0 : 255),
                testing::ExitedWithCode(255),
                "^File .*/morvex_config line 3: unknown keyword `xyz'\n$");

    write_file("translate-from abc\ntranslate-to x\ninit-script ok\n");
    EXPECT_EXIT(
        {
            bool read = read_configuration(path.c_str());
            std::exit(read && init_script == "ok" && output_table['a'] == 'x' &&
                              input_table['x'] == 'a'
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0),
        "^WARNING: `from' and `to' translation tables are different length! \\(3 vs 1\\)\n$");

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EXIT(
        {
            init_script = "kept";
            bool read = read_configuration(path.c_str());
            std::exit(read && init_script == "kept" && output_table == identity() ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^WARNING: cannot read configuration file .*/morvex_config \\(Is a directory\\)\n$");
}

// A FIFO in the file's place is not opened at all: a writer that waits on
// it stays blocked (opening the FIFO, even without blocking, would release
// it and lose its data), and what it writes reaches whoever opens the FIFO
// next, whole.
TEST_F(configuration_file, fifo_is_never_opened)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const std::string sent = "init-script from-the-writer\n";
    child_process writer;
    ASSERT_TRUE(writer.start_routine([&] {
        int fd = open(path.c_str(), O_WRONLY);
        return fd >= 0 && write(fd, sent.data(), sent.size()) == static_cast<ssize_t>(sent.size()) ? 0 : 1;
    }));
    ASSERT_TRUE(waits_in_fifo_open(writer.pid(), true)) << "the writer never came to wait";

    EXPECT_EXIT(std::exit(read_configuration(path.c_str()) && init_script.empty() ? 0 : 1),
                testing::ExitedWithCode(0),
                "^WARNING: cannot read configuration file .*/morvex_config \\(not a regular file\\)\n$");
    EXPECT_TRUE(waits_in_fifo_open(writer.pid(), false)) << "the writer was released";

    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(writer.wait_exit().exit_code, 0);
    char buffer[256];
    ssize_t count = read(reader, buffer, sizeof buffer);
    close(reader);
    EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<std::size_t>(count) : 0), sent);
}

// The file is read in pieces of whatever size a read returns: however the
// text is cut, the parts of at most 499 characters, the line numbers, the
// messages and the result are those of the whole text.
TEST(configuration_reader, pieces_of_any_size_read_as_the_whole)
{
    using namespace std::string_literals;
    const std::string long_value(700, 'v');
    const std::string texts[] = {
        "init-script a\ntranslate-from ab\ntranslate-to xyz\n",      // the length warning at the end
        "init-script " + long_value + "\n",                            // 701 characters: an error in part 2
        "init-script " + std::string(487, 'b') + "\nxyz\n",           // 499 and the line feed alone
        "# c\r\n\ninit-script \"q\\x41\"\r\ninit-script " + std::string(998, 'c'),
        "init-script ab\0cd\n\0xyz\ninit-script \"tail"s,              // NUL bytes, no closing quote
        std::string(499, '#') + std::string(499, ' ') + "init-script x", // a part of blanks, then text
    };
    for (const std::string &text : texts) {
        configuration whole = parse(text);
        for (std::size_t piece : {1u, 2u, 7u, 498u, 499u, 500u, 4096u}) {
            SCOPED_TRACE(testing::Message() << text.substr(0, 30) << "... in pieces of " << piece);
            configuration_reader reader("/c/morvex_config");
            bool going = true;
            for (std::size_t at = 0; at < text.size() && going; at += piece)
                going = reader.take(std::string_view(text).substr(at, piece));
            // An error in a last part without its line feed shows only at the end.
            EXPECT_TRUE(going || whole.failed);
            configuration read = reader.finish();
            EXPECT_EQ(read.failed, whole.failed);
            EXPECT_EQ(read.messages, whole.messages);
            EXPECT_EQ(read.init_script, whole.init_script);
            EXPECT_EQ(read.input_table, whole.input_table);
            EXPECT_EQ(read.output_table, whole.output_table);
        }
    }
}

// The first error ends the reading: nothing after it is looked at, not even
// a later piece. A read that fails leaves its last part, cut short, uncounted,
// as fgets never hands one on; at the end of the file that part is a line.
TEST(configuration_reader, stops_at_the_first_error_and_drops_a_cut_part)
{
    configuration_reader stopped("/c/morvex_config");
    EXPECT_FALSE(stopped.take("xyz\ninit-script never\n"));
    EXPECT_FALSE(stopped.take("init-script \"unclosed\n"));
    configuration read = stopped.finish();
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(read.messages, at_line(1) + "unknown keyword `xyz'\n");
    EXPECT_EQ(read.init_script, std::nullopt);

    for (bool read_failed : {false, true}) {
        SCOPED_TRACE(read_failed ? "the read failed" : "end of file");
        configuration_reader reader("/c/morvex_config");
        EXPECT_TRUE(reader.take("init-script a\nxy"));
        read = reader.finish(read_failed);
        EXPECT_EQ(read.failed, !read_failed);
        EXPECT_EQ(read.messages, read_failed ? "" : at_line(2) + "unknown keyword `xy'\n");
    }
}

// The sample that ships in docs/ reads without a message and does what its
// comments say.
TEST(parse_configuration, shipped_sample_reads_cleanly)
{
    std::string text;
    ASSERT_TRUE(read_source_file("docs/morvex_config", text));
    configuration read = parse(text);
    EXPECT_FALSE(read.failed);
    EXPECT_EQ(read.messages, "");
    EXPECT_EQ(read.init_script, "cd /srv/work && export LANG=C");
    EXPECT_EQ(read.output_table[0x84], 0xe4);
    EXPECT_EQ(read.input_table[0xe4], 0x84);
    EXPECT_EQ(read.output_table[0xe1], 0xdf);
    EXPECT_EQ(read.input_table[0xdf], 0xe1);
    EXPECT_EQ(read.output_table['a'], 'a');
}

// The file that the package installs as /etc/morvex_config holds only
// comments: a fresh install reads it without a warning, translates nothing
// and has no init-script. Its commented examples work once uncommented.
TEST(parse_configuration, installed_file_is_comments_only)
{
    std::string content;
    ASSERT_TRUE(read_source_file("packaging/morvex_config", content));

    configuration read = parse(content);
    EXPECT_FALSE(read.failed);
    EXPECT_EQ(read.messages, "");
    EXPECT_EQ(read.input_table, identity());
    EXPECT_EQ(read.output_table, identity());
    EXPECT_FALSE(read.init_script.has_value()); // no init-script line is read

    std::string uncommented;
    std::size_t examples = 0;
    for (std::size_t start = 0; start < content.size();) {
        std::size_t end = content.find('\n', start);
        std::string line = content.substr(start, end == std::string::npos ? end : end - start + 1);
        start = end == std::string::npos ? content.size() : end + 1;
        for (const char *keyword : {"#init-script ", "#translate-from ", "#translate-to "})
            if (line.starts_with(keyword)) {
                line.erase(0, 1);
                ++examples;
            }
        uncommented += line;
    }
    EXPECT_EQ(examples, 3u);
    configuration examples_read = parse(uncommented);
    EXPECT_FALSE(examples_read.failed);
    EXPECT_EQ(examples_read.messages, "");
    EXPECT_EQ(examples_read.init_script, "cd /srv/work && export LANG=C.UTF-8");
    EXPECT_EQ(examples_read.output_table[0x84], 0xe4);
    EXPECT_EQ(examples_read.input_table[0xdf], 0xe1);
}
