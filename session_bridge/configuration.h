#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The bridge's configuration file, morvex_config: the init-script text handed
// to the session program and the two translation tables of the relay.

inline constexpr std::size_t table_size = 256;
using translation_table = std::array<unsigned char, table_size>;

// The table that changes no byte.
constexpr translation_table identity_table()
{
    translation_table table{};
    for (std::size_t i = 0; i < table_size; ++i)
        table[i] = static_cast<unsigned char>(i);
    return table;
}

// Applied to every byte from standard input (or the keyboard) on its way to
// the session program: byte b is sent as input_table[b]. Identity unless the
// file configures a translation; filled by read_configuration, read-only
// afterwards.
extern translation_table input_table;

// Applied to every byte from the session program on its way to standard
// output. Identity unless configured.
extern translation_table output_table;

// The value of the last init-script line; empty unless configured. Never
// holds a zero byte (an escape that makes one cuts the value there).
extern std::string init_script;

// The terminal type that the bridge names in its reply to the session
// program's question: the value of the last terminal-type line, 1 to 40
// letters, digits and '-', '+', '.', '_'; empty unless configured, and then
// the reply names "ansi".
extern std::string terminal_type;

// The session's code page: the value of the last charset line, a name that
// iconv knows for a single-byte code page; empty unless configured, and then
// the relay converts nothing.
extern std::string charset;

// Whether `name` may be named as a terminal type: 1 to 40 bytes, each an
// ASCII letter or digit or one of '-', '+', '.', '_'. Nothing else can stand
// in the telnet subnegotiation (no IAC, no byte that ends or splits it) or
// in TERM.
[[nodiscard]] bool valid_terminal_type(std::string_view name);

// The file's location: the value of ETC followed by "/morvex_config", or
// "/etc/morvex_config" when ETC is not set. The two are joined as they are:
// an ETC that ends in "/" gives "//".
std::string configuration_path();

// The next token of a configuration line, read from `cursor` on: blanks
// (space, tab) are skipped, then either a run of characters up to the next
// blank, or a double-quoted string with its backslash escapes resolved. Works
// in place: the line is a NUL-terminated text that the call overwrites, the
// result points into it, and `cursor` moves behind the token. Never reads past
// the line's terminating NUL. At the end of the line it returns the empty
// text and leaves the cursor there. A quoted string without its closing quote
// makes it return nullptr and store "File <path> line <n>: no closing quote
// in string" in `error`; `path` and `line_number` are used only for that.
[[nodiscard]] char *next_token(char *&cursor, const char *path, int line_number,
                               std::string &error);

// Fills both tables from the from-text and the to-text: a byte of `from`
// (other than 0 and the space) shows on the way out as its partner in `to`;
// a byte of `to` typed on the way in reaches the session program as its
// partner in `from`; the first occurrence decides. When the two differ in
// length, appends the "different length" warning line (with its newline) to
// `messages` and uses both up to the shorter length. The tables must hold
// identities when it is called.
void fill_translation_tables(const std::string &from, const std::string &to,
                             translation_table &input, translation_table &output,
                             std::string &messages);

// What the text of a configuration file sets, and what reading it had to say.
struct configuration {
    translation_table input_table = identity_table();
    translation_table output_table = identity_table();
    // The value of the last init-script line; absent when the text has none,
    // so that whatever the caller held stands. Never holds a zero byte.
    std::optional<std::string> init_script;
    // The value of the last terminal-type line, always a valid_terminal_type;
    // absent when the text has none.
    std::optional<std::string> terminal_type;
    // The value of the last charset line, a code page that iconv knows and
    // that is single-byte; absent when the text has none.
    std::optional<std::string> charset;
    // Every message line (each with its newline), in the order in which it
    // arose: warnings, and after them at most one error.
    std::string messages;
    // True after an error in the text (no closing quote, unknown keyword, a
    // terminal type that cannot be named, a code page that cannot be used):
    // `messages` then ends with that error, reading stopped at the faulty
    // line, the tables are identities and the bridge must not go on.
    bool failed = false;
};

// Reads a configuration file's text as it comes, in pieces of any size, and
// stops at the first error, so that neither a huge file nor an endless stream
// is ever held whole. Touches nothing outside its result.
//
// Lines are taken as C text, at most 499 characters at a time, each part
// counted as a line of its own: a NUL byte ends the line's text there (the
// rest of that part is ignored) and can never make the parser look past the
// line. A carriage return ends it too (CR LF lines); text after one is
// ignored with a warning, once per file, since a file with CR-only line ends
// would otherwise lose everything after its first line in silence.
class configuration_reader {
public:
    // `path` is used only in messages.
    explicit configuration_reader(std::string path);

    // Takes the next bytes of the text. False once an error has ended the
    // reading: what follows need not be read, and is not looked at.
    [[nodiscard]] bool take(std::string_view bytes);

    // The result, at the end of the text. With `read_failed`, a part that the
    // failing read cut short (no line feed, fewer than 499 characters) does
    // not count, as fgets never hands it on; otherwise it is the last line.
    [[nodiscard]] configuration finish(bool read_failed = false);

private:
    bool take_part();

    std::string path;
    int line_number = 1;
    // The part being gathered, at most 499 characters and the NUL.
    char part[500];
    std::size_t part_length = 0;
    std::optional<std::string> from;
    std::optional<std::string> to;
    bool carriage_return_warned = false;
    configuration result;
};

// The whole of `text` through a configuration_reader: for tests and the
// fuzzer.
[[nodiscard]] configuration parse_configuration(std::string_view text, const char *path);

// Reads the configuration file at `path` with a configuration_reader, writes
// the messages to standard error and fills input_table, output_table,
// init_script, terminal_type and charset. A path that cannot be opened, or is no
// regular file (a FIFO, a device, a directory), is never opened for reading:
// a writer waiting on a FIFO stays blocked, a device is not touched. It
// gives the "cannot read configuration file" warning with the reason,
// identity tables and the init-script, terminal type and charset as they were. A read
// that fails part way counts the lines read before it. False after an error
// in the file, with the tables as identities and the init-script and terminal
// type as they were: the bridge must not go on.
[[nodiscard]] bool read_configuration(const char *path);
