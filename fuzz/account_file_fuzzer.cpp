// Loads arbitrary bytes as an account file, saves the table, loads and saves
// again. Beyond "no crash, no sanitizer report" it checks that every account
// line of the first save whose name and uid are unique in it comes through
// the next load and save unchanged, and that repeated round trips settle.
// They need not settle at once: a file with two lines of one name, or one
// that drops the record of user number 0, is tidied by the load's
// replacement rule and the built-in first entry over a round or two.

#include "account_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

account_entry built_in()
{
    return {"root", "*", 0, 0, "System administrator", "/root", "/bin/sh"};
}

std::string load_and_save(std::string_view text)
{
    account_table table;
    table.reset(built_in());
    read_account_lines(text, table);
    return format_account_file(table);
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::string_view field(std::string_view line, int index)
{
    for (int i = 0; i < index; ++i)
        line.remove_prefix(line.find(':') + 1);
    return line.substr(0, line.find(':'));
}

#define check(c) check_at((c), __LINE__)
void check_at(bool condition, int line)
{
    if (!condition)
        { std::fprintf(stderr, "check failed at line %d\n", line); std::abort(); }
}

// The uid as the load reads it: a field written back empty is number 0,
// the same as a "0" of another line.
std::string_view uid_of(std::string_view line)
{
    std::string_view uid = field(line, 2);
    return uid.empty() ? std::string_view("0") : uid;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string first = load_and_save(input);
    std::string second = load_and_save(first);
    std::string previous = second;
    int rounds = 0;
    for (;;) {
        std::string next = load_and_save(previous);
        if (next == previous)
            break;
        check(++rounds < 4);
        previous = std::move(next);
    }

    // Every line the first save wrote is a whole account: seven fields.
    auto first_lines = lines_of(first);
    std::multiset<std::string_view> names, uids;
    for (auto line : first_lines) {
        check(std::count(line.begin(), line.end(), ':') >= 6);
        names.insert(field(line, 0));
        uids.insert(uid_of(line));
    }
    auto second_lines = lines_of(second);
    std::set<std::string_view> kept(second_lines.begin(), second_lines.end());
    for (auto line : first_lines)
        if (names.count(field(line, 0)) == 1 && uids.count(uid_of(line)) == 1)
            check(kept.count(line) == 1);
    return 0;
}
