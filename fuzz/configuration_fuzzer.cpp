// Reads arbitrary bytes as the bridge's configuration file. Beyond "no crash,
// no sanitizer report" it checks that a failed read ends with one of the
// fatal errors and that its tables are then identities, that only the known
// warnings are ever written, and that the text read in pieces, as the file
// reader gets it from read(2), gives what the whole text gives.

#include "configuration.h"
#include "code_page.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

namespace {

#define check(c) check_at((c), __LINE__)
void check_at(bool condition, int line)
{
    if (!condition)
        { std::fprintf(stderr, "check failed at line %d\n", line); std::abort(); }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string path = "/etc/morvex_config";
    configuration read = parse_configuration(
        std::string_view(reinterpret_cast<const char *>(data), size), path.c_str());
    // The carriage-return warning may come first, whatever follows.
    std::string messages = read.messages;
    static const std::regex carriage_return(
        "WARNING: File " + path + " line \\d+: text after a carriage return is ignored "
        "\\(lines end with a line feed\\)\n");
    std::smatch found;
    if (std::regex_search(messages, found, carriage_return, std::regex_constants::match_continuous))
        messages.erase(0, static_cast<std::size_t>(found.length(0)));

    // A fatal error stops the read before the tables are filled, so it is
    // then the only message; otherwise only the length warning can appear.
    if (read.failed) {
        std::string head = "File " + path + " line ";
        check(messages.compare(0, head.size(), head) == 0);
        std::size_t digits = head.size();
        while (digits < messages.size() && std::isdigit(static_cast<unsigned char>(messages[digits])))
            ++digits;
        check(digits > head.size());
        std::string tail = messages.substr(digits);
        bool unclosed = tail == ": no closing quote in string\n";
        bool unknown = tail.rfind(": unknown keyword `", 0) == 0 && tail.size() >= 21 &&
                       tail.compare(tail.size() - 2, 2, "'\n") == 0;
        bool bad_type = tail.rfind(": invalid terminal type `", 0) == 0 && tail.size() >= 27 &&
                        tail.compare(tail.size() - 2, 2, "'\n") == 0;
        bool bad_charset = tail.rfind(": unusable charset `", 0) == 0 && tail.size() >= 2 &&
                           tail.compare(tail.size() - 2, 2, ")\n") == 0;
        check(unclosed || unknown || bad_type || bad_charset);
        check(read.input_table == identity_table() && read.output_table == identity_table());
    } else {
        static const std::regex warning(
            "WARNING: `from' and `to' translation tables are different length! \\(\\d+ vs \\d+\\)\n");
        check(messages.empty() || std::regex_match(messages, warning));
    }
    check(!read.init_script || read.init_script->find('\0') == std::string::npos);
    check(!read.terminal_type || valid_terminal_type(*read.terminal_type));
    check(!read.charset || code_page_fault(*read.charset).empty());

    // The piece size comes from the input itself, so that every size is tried.
    std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64 + (data[size - 1] % 4) * 499;
    configuration_reader reader(path);
    std::string_view text(reinterpret_cast<const char *>(data), size);
    for (std::size_t at = 0; at < size; at += piece)
        if (!reader.take(text.substr(at, piece)))
            break;
    configuration pieces = reader.finish();
    check(pieces.failed == read.failed && pieces.messages == read.messages &&
          pieces.init_script == read.init_script && pieces.terminal_type == read.terminal_type &&
          pieces.charset == read.charset &&
          pieces.input_table == read.input_table &&
          pieces.output_table == read.output_table);
    // Byte 0 and the space are never looked up.
    check(read.input_table[0] == 0 && read.output_table[0] == 0);
    check(read.input_table[' '] == ' ' && read.output_table[' '] == ' ');
    return 0;
}
