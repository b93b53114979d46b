#pragma once

// The audit's one pass over the file's lines. A scanner places the lines
// as the load does (scanner.cpp: the findings of placing them) and hands
// every line it is asked about to the rules of its fields (field_checks.cpp)
// and of its password (hash_checks.cpp). A new finding is a rule in one of
// those files; its kind and word are in finding.h and .cpp. Only the
// audit includes this.

#include "account_line.h"
#include "account_platform.h"
#include "account_table.h"
#include "finding.h"
#include "password_field.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A uid or gid field that a save writes back unchanged and that needs no
// more thought: fewer than 10 digits; a minus sign is looked at further.
// Its value, as read_account_number reads it, goes to `value`.
inline bool plain_number(std::string_view field, std::int32_t &value)
{
    const char *at = field.data();
    const char *end = at + field.size();
    if (at == end || end - at > 9)
        return false;
    std::int32_t read = 0;
    for (; at != end; ++at) {
        auto digit = static_cast<unsigned>(static_cast<unsigned char>(*at)) - '0';
        if (digit > 9)
            return false;
        read = read * 10 + static_cast<std::int32_t>(digit);
    }
    value = read;
    return true;
}

class scanner {
public:
    scanner(const account_entry &first, const check_settings &settings);
    // The findings of `text`'s lines, one pass in file order.
    void scan(std::string_view text);
    // The findings in file order, those found late among them.
    check_result finish();

private:
    struct replacement {
        std::uint32_t line;  // the line replaced
        std::uint32_t by;    // the line that replaced it
        std::size_t slot;    // their place in the table
        std::string_view name;
        std::int32_t uid;
        bool same_name;
        bool same_uid;
    };

    // scanner.cpp: the pass, the placing of lines as the load places them
    // and what it finds (dropped, replaced, shared-uid).
    std::string_view own(std::string_view text);
    void add(std::uint32_t line, finding_kind kind, std::string_view name, std::string_view text)
    {
        result.findings.push_back({line, kind, name, text});
    }

    bool wanted(std::string_view name);
    void end_dropped_run();
    void account_line(std::uint32_t number, std::string_view line, const account_line_fields &split);

    // As the load places the line: over the lowest-indexed entry with the
    // same name or the same uid, or at the end.
    struct parsed_line {
        std::uint32_t number = 0;
        account_entry entry;
    };

    void place(const parsed_line &line);
    void note_shared_uid(std::uint32_t number, const account_entry &entry);

    bool keeps_lines() const { return settings.format != nullptr && settings.format->keeps_lines; }

    // field_checks.cpp: the rules of a line's form and its fields (numbers,
    // name, home and shell).
    bool check_format_line(std::uint32_t number, std::string_view name, std::string_view line);
    void check_fields(std::uint32_t number, std::string_view name, const account_line_fields &split, bool plain_uid);
    void check_number(std::uint32_t number, std::string_view name, const char *what, std::string_view field);
    void check_name(std::uint32_t number, std::string_view name, std::string_view line);
    void check_path(std::uint32_t number, std::string_view name, std::string_view value, finding_kind kind,
                    const char *what);

    // hash_checks.cpp: the rules of the password field and its hash.
    void check_password(std::uint32_t number, std::string_view name, std::string_view password);
    void weak(std::uint32_t number, std::string_view name, std::string_view text);
    void unverifiable(std::uint32_t number, std::string_view name, std::string_view why);
    void check_hash(std::uint32_t number, std::string_view name, const field_judgement &form);

    const check_settings &settings;
    check_result result;
    account_table table;
    // The line whose entry each slot of the table holds; 0 for the
    // system's own record. As large as the table's entries: in huge pages
    // too, or its page faults cost more than its look-ups.
    std::vector<std::uint32_t, large_allocator<std::uint32_t>> line_of_slot;
    std::vector<replacement> replacements;
    // Found as lines are placed, a few lines behind their checks.
    std::vector<finding> shared_findings;
    static constexpr std::size_t ahead = 8;
    parsed_line parsed[ahead];
    std::size_t next = 0;
    std::size_t waiting = 0;
    std::string scratch;
    std::uint32_t dropped_from = 0;
    std::uint32_t dropped_lines = 0;
    // Homes and shells looked up so far: most lines share a few shells.
    std::unordered_map<std::string, bool> exists;
};
