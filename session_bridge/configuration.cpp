#include "configuration.h"

#include "code_page.h"
#include "shown_text.h"

#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The text is taken in parts of at most 499 characters, as fgets with a
// buffer of this size reads it.
constexpr std::size_t line_buffer_size = 500;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The value of a hexadecimal digit, or -1. Not isxdigit: that depends on the
// locale and is undefined for negative chars.
int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Keywords are compared without regard to case, ASCII letters only, whatever
// the locale.
bool same_keyword(const char *token, const char *keyword)
{
    for (; *token != '\0' && *keyword != '\0'; ++token, ++keyword) {
        if (ascii_lower(*token) != *keyword)
            return false;
    }
    return *token == '\0' && *keyword == '\0';
}

// The message line, the path and the token shown as shown_text shows them.
std::string format_message(const char *format, const char *path, int line_number,
                           const char *token = nullptr)
{
    const std::string shown_path = shown_text(path);
    const std::string shown_token = token != nullptr ? shown_text(token) : std::string();
    // The path and token may be long; ask for the size first.
    int size = token != nullptr
                   ? std::snprintf(nullptr, 0, format, shown_path.c_str(), line_number, shown_token.c_str())
                   : std::snprintf(nullptr, 0, format, shown_path.c_str(), line_number);
    if (size < 0)
        return "configuration error\n";
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    if (token != nullptr)
        std::snprintf(text.data(), text.size(), format, shown_path.c_str(), line_number, shown_token.c_str());
    else
        std::snprintf(text.data(), text.size(), format, shown_path.c_str(), line_number);
    text.back() = '\n';
    return text;
}

// Reads a quoted string; `cursor` is on the opening quote. The text is
// written back over the line from the character after the quote: each
// escape is at least two characters and becomes one byte, so writing never
// overtakes reading.
char *quoted_token(char *&cursor, const char *path, int line_number, std::string &error)
{
    char *start = cursor + 1;
    char *in = start;
    char *out = start;
    for (;;) {
        char c = *in;
        if (c == '\0') {
            cursor = in;
            error = format_message("File %s line %d: no closing quote in string", path,
                                   line_number);
            return nullptr;
        }
        if (c == '"') {
            *out = '\0';
            cursor = in + 1;
            return start;
        }
        if (c != '\\') {
            *out++ = c;
            ++in;
            continue;
        }
        // A backslash at the end of the line escapes nothing: the loop then
        // finds the end of the line and reports the missing quote.
        char escaped = in[1];
        if (escaped == '\0') {
            ++in;
            continue;
        }
        in += 2;
        switch (escaped) {
        case 'a': *out++ = '\a'; break;
        case 'b': *out++ = '\b'; break;
        case 'e': *out++ = '\x1b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'x': {
            // Every digit that follows counts; only the last two matter.
            unsigned value = 0;
            for (int digit; (digit = hex_digit_value(*in)) >= 0; ++in)
                value = (value * 16 + static_cast<unsigned>(digit)) % 256;
            // A zero byte ends the token's text: the value is cut there.
            *out++ = static_cast<char>(value);
            break;
        }
        default: *out++ = escaped; break;
        }
    }
}

} // namespace

translation_table input_table = identity_table();
translation_table output_table = identity_table();
std::string init_script;
std::string terminal_type;
std::string charset;

bool valid_terminal_type(std::string_view name)
{
    constexpr std::size_t longest = 40;
    if (name.empty() || name.size() > longest)
        return false;
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '+' || c == '.' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

std::string configuration_path()
{
    const char *etc = std::getenv("ETC");
    return std::string(etc != nullptr ? etc : "/etc") + "/morvex_config";
}

char *next_token(char *&cursor, const char *path, int line_number, std::string &error)
{
    while (is_blank(*cursor))
        ++cursor;
    if (*cursor == '"')
        return quoted_token(cursor, path, line_number, error);

    char *start = cursor;
    while (*cursor != '\0' && !is_blank(*cursor))
        ++cursor;
    if (*cursor != '\0')
        *cursor++ = '\0';
    return start;
}

void fill_translation_tables(const std::string &from, const std::string &to,
                             translation_table &input, translation_table &output,
                             std::string &messages)
{
    std::size_t length = from.size();
    if (from.size() != to.size()) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "WARNING: `from' and `to' translation tables are different length! "
                      "(%d vs %d)\n",
                      static_cast<int>(from.size()), static_cast<int>(to.size()));
        messages += text;
        length = std::min(from.size(), to.size());
    }
    for (unsigned c = 1; c < table_size; ++c) {
        if (c == ' ')
            continue;
        if (const void *found = std::memchr(from.data(), static_cast<int>(c), length)) {
            auto position = static_cast<const char *>(found) - from.data();
            output[c] = static_cast<unsigned char>(to[position]);
        }
        if (const void *found = std::memchr(to.data(), static_cast<int>(c), length)) {
            auto position = static_cast<const char *>(found) - to.data();
            input[c] = static_cast<unsigned char>(from[position]);
        }
    }
}

configuration_reader::configuration_reader(std::string path) : path(std::move(path)) {}

bool configuration_reader::take(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (result.failed)
            return false;
        // A part ends after its line feed or at 499 characters, as fgets
        // with a buffer of 500 reads it.
        std::size_t room = line_buffer_size - 1 - part_length;
        std::string_view piece = bytes.substr(0, room);
        std::size_t line_feed = piece.find('\n');
        bool ends = line_feed != std::string_view::npos || piece.size() == room;
        if (line_feed != std::string_view::npos)
            piece = piece.substr(0, line_feed + 1);
        piece.copy(part + part_length, piece.size());
        part_length += piece.size();
        bytes.remove_prefix(piece.size());
        if (ends && !take_part())
            return false;
    }
    return !result.failed;
}

bool configuration_reader::take_part()
{
    part[part_length] = '\0';
    part_length = 0;
    int number = line_number++;

    // Cut at the line feed, then at a carriage return (CR LF lines). strchr
    // stops at the first NUL, so a NUL in the text ends the line's text too.
    if (char *end = std::strchr(part, '\n'))
        *end = '\0';
    if (char *end = std::strchr(part, '\r')) {
        *end = '\0';
        // Only more carriage returns may follow (CR CR LF is still a line
        // end); anything else is text that the cut drops.
        if (!carriage_return_warned && end[1 + std::strspn(end + 1, "\r")] != '\0') {
            carriage_return_warned = true;
            result.messages += format_message("WARNING: File %s line %d: text after a carriage return is "
                                              "ignored (lines end with a line feed)",
                                              path.c_str(), number);
        }
    }

    std::string error;
    char *cursor = part;
    const char *keyword = next_token(cursor, path.c_str(), number, error);
    if (keyword == nullptr) {
        result.messages += error;
        result.failed = true;
        return false;
    }
    if (keyword[0] == '\0' || keyword[0] == '#')
        return true;

    std::optional<std::string> *target = nullptr;
    if (same_keyword(keyword, "init-script"))
        target = &result.init_script;
    else if (same_keyword(keyword, "terminal-type"))
        target = &result.terminal_type;
    else if (same_keyword(keyword, "charset"))
        target = &result.charset;
    else if (same_keyword(keyword, "translate-from"))
        target = &from;
    else if (same_keyword(keyword, "translate-to"))
        target = &to;
    else {
        result.messages += format_message("File %s line %d: unknown keyword `%s'", path.c_str(),
                                          number, keyword);
        result.failed = true;
        return false;
    }

    const char *value = next_token(cursor, path.c_str(), number, error);
    if (value == nullptr) {
        result.messages += error;
        result.failed = true;
        return false;
    }
    if (target == &result.terminal_type && !valid_terminal_type(value)) {
        result.messages += format_message("File %s line %d: invalid terminal type `%s'",
                                          path.c_str(), number, value);
        result.failed = true;
        return false;
    }
    if (target == &result.charset) {
        if (std::string fault = code_page_fault(value); !fault.empty()) {
            std::string named = std::string(value) + "' (" + fault + ")";
            result.messages += format_message("File %s line %d: unusable charset `%s", path.c_str(), number,
                                              named.c_str());
            result.failed = true;
            return false;
        }
    }
    *target = std::string(value);
    return true;
}

configuration configuration_reader::finish(bool read_failed)
{
    if (!result.failed && part_length > 0 && !read_failed)
        (void)take_part();
    if (!result.failed && from && to)
        fill_translation_tables(*from, *to, result.input_table, result.output_table,
                                result.messages);
    return std::move(result);
}

configuration parse_configuration(std::string_view text, const char *path)
{
    configuration_reader reader(path);
    (void)reader.take(text);
    return reader.finish();
}

namespace {

void warn_unreadable(const char *path, const char *reason)
{
    std::string warning = "WARNING: cannot read configuration file ";
    warning += shown_text(path);
    // A missing file keeps the warning as it always was.
    if (reason != nullptr) {
        warning += " (";
        warning += reason;
        warning += ')';
    }
    warning += '\n';
    std::fputs(warning.c_str(), stderr);
}

// Opens the file at `path` for reading only when it is a regular file. Its
// type is looked at on a descriptor that opens nothing (O_PATH): opening a
// FIFO for reading, even without blocking, would release a writer that waits
// on it, whose data would then be lost, and opening a device may act on it.
// The regular file is then opened through that descriptor, so that it is
// the very file looked at, whatever the name has meanwhile become. None, with
// `reason` (nullptr for a file that does not exist), when it cannot be read.
unique_fd open_regular_file(const char *path, const char *&reason)
{
    reason = nullptr;
    unique_fd located = open_retrying(path, O_PATH | O_CLOEXEC);
    if (!located) {
        if (errno != ENOENT)
            reason = std::strerror(errno);
        return unique_fd();
    }
    struct stat status {};
    if (fstat(located.get(), &status) != 0) {
        reason = std::strerror(errno);
        return unique_fd();
    }
    if (!S_ISREG(status.st_mode)) {
        reason = S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return unique_fd();
    }
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(located.get());
    unique_fd file = open_retrying(by_descriptor.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (file || errno != ENOENT) {
        if (!file)
            reason = std::strerror(errno);
        return file;
    }
    // No /proc (a bare chroot): by name again, and only the file looked at
    // counts. Non-blocking, so that a FIFO put there meanwhile cannot hold
    // the open.
    file = open_retrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (!file || fstat(file.get(), &opened) != 0) {
        reason = std::strerror(errno);
        return unique_fd();
    }
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
        reason = "replaced while it was opened";
        return unique_fd();
    }
    return file;
}

} // namespace

bool read_configuration(const char *path)
{
    input_table = identity_table();
    output_table = identity_table();

    const char *reason = nullptr;
    unique_fd file = open_regular_file(path, reason);
    if (!file) {
        warn_unreadable(path, reason);
        return true;
    }

    // Parsed as it is read: the first error ends the reading, and no more
    // than one buffer of the file is ever held.
    configuration_reader reader(path);
    bool read_failed = false;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            read_failed = count < 0;
            break;
        }
        if (!reader.take(std::string_view(buffer, static_cast<std::size_t>(count))))
            break;
    }
    configuration read = reader.finish(read_failed);
    std::fputs(read.messages.c_str(), stderr);
    if (read.failed)
        return false;
    input_table = read.input_table;
    output_table = read.output_table;
    if (read.init_script)
        init_script = *read.init_script;
    if (read.terminal_type)
        terminal_type = *read.terminal_type;
    if (read.charset)
        charset = *read.charset;
    return true;
}
