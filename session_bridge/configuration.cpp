#include "configuration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr translation_table identity_table()
{
    translation_table table{};
    for (std::size_t i = 0; i < table_size; ++i)
        table[i] = static_cast<unsigned char>(i);
    return table;
}

// fgets with this size takes at most 499 characters per read.
constexpr int line_buffer_size = 500;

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

std::string format_message(const char *format, const char *path, int line_number,
                           const char *token = nullptr)
{
    // The path and token may be long; ask for the size first.
    int size = token != nullptr ? std::snprintf(nullptr, 0, format, path, line_number, token)
                                : std::snprintf(nullptr, 0, format, path, line_number);
    if (size < 0)
        return "configuration error\n";
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    if (token != nullptr)
        std::snprintf(text.data(), text.size(), format, path, line_number, token);
    else
        std::snprintf(text.data(), text.size(), format, path, line_number);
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
            output_table[c] = static_cast<unsigned char>(to[position]);
        }
        if (const void *found = std::memchr(to.data(), static_cast<int>(c), length)) {
            auto position = static_cast<const char *>(found) - to.data();
            input_table[c] = static_cast<unsigned char>(from[position]);
        }
    }
}

bool load_configuration(const char *path, std::string &messages)
{
    input_table = identity_table();
    output_table = identity_table();

    std::FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        messages += "WARNING: cannot read configuration file ";
        messages += path;
        messages += '\n';
        return true;
    }

    std::optional<std::string> from;
    std::optional<std::string> to;
    bool ok = true;
    char line[line_buffer_size];
    // A read error ends the file like its end does: the lines before it count.
    for (int line_number = 1; std::fgets(line, sizeof line, file) != nullptr; ++line_number) {
        // Cut at the line feed, then at a carriage return (CR LF lines).
        // strchr stops at the first NUL, so a NUL read from the file ends the
        // line's text too.
        if (char *end = std::strchr(line, '\n'))
            *end = '\0';
        if (char *end = std::strchr(line, '\r'))
            *end = '\0';

        std::string error;
        char *cursor = line;
        const char *keyword = next_token(cursor, path, line_number, error);
        if (keyword == nullptr) {
            messages += error;
            ok = false;
            break;
        }
        if (keyword[0] == '\0' || keyword[0] == '#')
            continue;

        std::optional<std::string> *target = nullptr;
        bool is_init_script = false;
        if (same_keyword(keyword, "init-script"))
            is_init_script = true;
        else if (same_keyword(keyword, "translate-from"))
            target = &from;
        else if (same_keyword(keyword, "translate-to"))
            target = &to;
        else {
            messages += format_message("File %s line %d: unknown keyword `%s'", path,
                                       line_number, keyword);
            ok = false;
            break;
        }

        const char *value = next_token(cursor, path, line_number, error);
        if (value == nullptr) {
            messages += error;
            ok = false;
            break;
        }
        if (is_init_script)
            init_script = value;
        else
            *target = std::string(value);
    }
    std::fclose(file);

    if (ok && from && to)
        fill_translation_tables(*from, *to, messages);
    return ok;
}

void read_configuration(const char *path)
{
    std::string messages;
    bool ok = load_configuration(path, messages);
    std::fputs(messages.c_str(), stderr);
    if (!ok)
        std::exit(-1);
}
