#include "account_check.h"

#include "account_file.h"
#include "account_platform.h"
#include "diagnostics.h"
#include "escaped_text.h"
#include "scanner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The findings as lines "SHOWN:LINE: NAME: word: text" on standard output,
// in pieces, so that a large file's findings are never held twice.
bool print_findings(const std::string &shown, const finding_list &findings)
{
    std::string prefix = escaped_text(shown) + ":";
    std::string out;
    constexpr std::size_t piece_size = 65536;
    std::string escaped_name;
    for (const finding &f : findings) {
        std::string_view name = f.name;
        if (needs_escape(name)) {
            escaped_name = escaped_text(name);
            name = escaped_name;
        }
        std::string_view word = finding_word(f.kind);
        // Written straight into room made for the line, as a listing
        // writes its lines: an append at a time checked the room nine
        // times a finding.
        constexpr std::size_t number_room = 10;
        std::size_t old_size = out.size();
        out.resize(old_size + prefix.size() + number_room + name.size() + word.size() + f.text.size() + 7);
        char *at = out.data() + old_size;
        auto put = [&at](std::string_view text) {
            // An empty view may have no data at all, which memcpy must not see.
            if (!text.empty())
                std::memcpy(at, text.data(), text.size());
            at += text.size();
        };
        put(prefix);
        at = std::to_chars(at, at + number_room, f.line).ptr;
        put(": ");
        put(name);
        put(": ");
        put(word);
        put(": ");
        put(f.text);
        *at++ = '\n';
        out.resize(static_cast<std::size_t>(at - out.data()));
        if (out.size() >= piece_size) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
                return false;
            out.clear();
        }
    }
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
}

// "passwd: 5 findings, 3 faults: 1 dropped, 1 replaced, 1 locked, 2 weak-hash",
// the words in the order of finding_kind.
std::string summary_line(const std::string &shown, const finding_list &findings)
{
    std::array<std::size_t, finding_kind_count> counts{};
    std::size_t faults = 0;
    for (const finding &f : findings) {
        ++counts[static_cast<std::size_t>(f.kind)];
        faults += is_fault(f.kind) ? 1 : 0;
    }
    std::string line = escaped_text(shown) + ": ";
    if (findings.empty())
        return line + "no findings\n";
    line += std::to_string(findings.size()) + (findings.size() == 1 ? " finding, " : " findings, ");
    line += std::to_string(faults) + (faults == 1 ? " fault" : " faults");
    const char *separator = ": ";
    for (std::size_t kind = 0; kind < finding_kind_count; ++kind) {
        if (counts[kind] == 0)
            continue;
        line += separator + std::to_string(counts[kind]) + " " + finding_word(static_cast<finding_kind>(kind));
        separator = ", ";
    }
    return line + "\n";
}

} // namespace

check_result check_account_text(std::string_view text, const account_entry &first, const check_settings &settings)
{
    scanner scan(first, settings);
    scan.scan(text);
    return scan.finish();
}

int check_accounts(const std::string &path, const std::string &shown, const check_settings &settings, bool quiet)
{
    // One read of the whole file, as the load makes it; no lock, as for a
    // listing: the check never writes.
    text_buffer text;
    std::string error;
    if (!read_whole_account_file(path, text, error)) {
        print_error("cannot read the account file: %s\n", error.c_str());
        return 3;
    }
    system_account zero = user_zero_record();
    account_entry first{zero.name, zero.password, static_cast<std::int32_t>(zero.uid),
                        static_cast<std::int32_t>(zero.gid), zero.comment, zero.home, zero.shell};
    // A server's file has no system record in it: no line takes one's place.
    if (settings.format != nullptr && settings.format->keeps_lines) {
        first = {};
        first.uid = std::numeric_limits<std::int32_t>::min();
    }
    check_result result = check_account_text(std::string_view(text.data(), text.size()), first, settings);

    bool faults = std::any_of(result.findings.begin(), result.findings.end(),
                              [](const finding &f) { return is_fault(f.kind); });
    bool written = print_findings(shown, result.findings);
    if (written && !quiet) {
        std::string summary = summary_line(shown, result.findings);
        written = std::fwrite(summary.data(), 1, summary.size(), stdout) == summary.size();
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || !written) {
        print_error("cannot write the output: %s\n", std::strerror(errno));
        return 3;
    }
    bool all_found = true;
    for (std::size_t i = 0; i < settings.names.size(); ++i) {
        if (!result.name_found[i]) {
            print_error("no line of %s holds the account `%s'\n", shown.c_str(), escaped_text(settings.names[i]).c_str());
            all_found = false;
        }
    }
    return faults || !all_found ? 3 : 0;
}
