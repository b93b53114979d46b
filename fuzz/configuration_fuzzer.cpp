// Reads arbitrary bytes as the bridge's configuration file. Beyond "no crash,
// no sanitizer report" it checks that a failed read ends with one of the two
// fatal errors and that its tables are then identities, and that only the
// known warnings are ever written.

#include "configuration.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

const std::string &scratch_path()
{
    static const std::string path = [] {
        char name[] = "/tmp/morvex_config_fuzz.XXXXXX";
        int fd = mkstemp(name);
        check(fd >= 0);
        close(fd);
        return std::string(name);
    }();
    return path;
}

bool identity(const translation_table &table)
{
    for (std::size_t i = 0; i < table_size; ++i)
        if (table[i] != i)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string &path = scratch_path();
    FILE *file = std::fopen(path.c_str(), "wb");
    check(file != nullptr);
    check(std::fwrite(data, 1, size, file) == size);
    check(std::fclose(file) == 0);

    init_script.clear();
    std::string messages;
    bool ok = load_configuration(path.c_str(), messages);

    // A fatal error stops the read before the tables are filled, so it is
    // then the only message; otherwise only the length warning can appear.
    if (!ok) {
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
        check(unclosed || unknown);
        check(identity(input_table) && identity(output_table));
    } else {
        static const std::regex warning(
            "WARNING: `from' and `to' translation tables are different length! \\(\\d+ vs \\d+\\)\n");
        check(messages.empty() || std::regex_match(messages, warning));
    }
    check(init_script.find('\0') == std::string::npos);
    // Byte 0 and the space are never looked up.
    check(input_table[0] == 0 && output_table[0] == 0);
    check(input_table[' '] == ' ' && output_table[' '] == ' ');
    return 0;
}
