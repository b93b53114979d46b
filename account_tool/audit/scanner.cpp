#include "scanner.h"

#include "escaped_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

scanner::scanner(const account_entry &first, const check_settings &settings) : settings(settings)
{
    result.name_found.assign(settings.names.size(), false);
    table.reset(first);
    line_of_slot.push_back(0);
}

void scanner::scan(std::string_view text)
{
    // Room for an entry and a finding per line, so that neither the
    // table nor the findings grow step by step. The memory is touched
    // only as it is used, but for the table's index slots: no more than
    // the densest file could hold ("1f::31\n" is an account of 7 bytes).
    std::size_t lines = 1;
    // An empty text may have no storage at all, which memchr must not see.
    for (const char *at = text.data(), *end = at + text.size(); at != end
         && (at = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr; ++at)
        ++lines;
    table.reserve(std::min(lines, text.size() / 7) + 1);
    line_of_slot.reserve(std::min(lines, text.size() / 7) + 1);
    result.findings.reserve(lines);

    std::uint32_t number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        account_line_fields split;
        // A server's file keeps its comments and blank lines: nothing to tell.
        if (keeps_lines() && holds_no_account(line))
            continue;
        // Not a comment to the readers that take it for an account: told,
        // as the line that a write keeps as it is.
        if (keeps_lines() && has_indented_hash(line)) {
            end_dropped_run();
            std::string_view name = line.substr(0, line.find(':'));
            if (wanted(name))
                add(number, finding_kind::malformed, name,
                    own(std::string(settings.format->indented_hash_read_as) + "; writes keep the line as it is"));
            continue;
        }
        if (!split_account_line(line, split)) {
            if (dropped_lines++ == 0)
                dropped_from = number;
            continue;
        }
        end_dropped_run();
        account_line(number, line, split);
    }
    end_dropped_run();
    for (std::size_t i = ahead - waiting; i < ahead; ++i)
        place(parsed[(next + i) % ahead]);
}

check_result scanner::finish()
{
    // The replacements were found as their later lines came; each goes
    // in among the findings of its own line.
    auto by_line = [](const finding &a, const finding &b) { return a.line < b.line; };
    // The shared uids too, in file order already, as lines are placed.
    if (!shared_findings.empty()) {
        std::size_t in_order = result.findings.size();
        result.findings.insert(result.findings.end(), shared_findings.begin(), shared_findings.end());
        std::inplace_merge(result.findings.begin(),
                           result.findings.begin() + static_cast<std::ptrdiff_t>(in_order),
                           result.findings.end(), by_line);
    }
    std::stable_sort(replacements.begin(), replacements.end(),
                     [](const replacement &a, const replacement &b) { return a.line < b.line; });
    if (replacements.empty())
        return std::move(result);
    std::size_t in_order = result.findings.size();
    char number[16];
    auto append_number = [&](std::string &out, std::int64_t value) {
        out.append(number, std::to_chars(number, number + sizeof number, value).ptr);
    };
    for (const replacement &r : replacements) {
        std::string &text = scratch;
        text = "line ";
        append_number(text, r.by);
        if (keeps_lines()) {
            text += " holds the same name: writing runs refuse until one of them is gone";
            result.findings.push_back({r.line, finding_kind::replaced, r.name, own(text)});
            continue;
        }
        text += r.same_name && r.same_uid ? " replaces it (same name and uid "
                : r.same_name         ? " replaces it (same name"
                                      : " replaces it (same uid ";
        if (r.same_uid)
            append_number(text, r.uid);
        text += ")";
        // The account of another name is lost to a save: a writing run
        // refuses such a file.
        if (!r.same_name)
            text += ": writing runs refuse, --non-unique keeps both";
        std::uint32_t kept = line_of_slot[r.slot];
        if (kept != r.by) {
            text += "; line ";
            append_number(text, kept);
            text += " is the one kept";
        }
        result.findings.push_back({r.line, finding_kind::replaced, r.name, own(text)});
    }
    // A stable merge: a line's own findings come before its replacement.
    std::inplace_merge(result.findings.begin(), result.findings.begin() + static_cast<std::ptrdiff_t>(in_order),
                       result.findings.end(),
                       [](const finding &a, const finding &b) { return a.line < b.line; });
    return std::move(result);
}

// A copy of `text` that lives as long as the result: the texts are
// packed into large chunks, as a file may give a finding to every line.
std::string_view scanner::own(std::string_view text)
{
    constexpr std::size_t chunk_size = 65536;
    if (result.texts.empty() || result.texts.back().capacity() - result.texts.back().size() < text.size()) {
        result.texts.emplace_back();
        result.texts.back().reserve(std::max(chunk_size, text.size()));
    }
    std::string &chunk = result.texts.back();
    std::size_t at = chunk.size();
    chunk.append(text);
    return std::string_view(chunk).substr(at);
}

// Whether the findings of a line named `name` are wanted; notes the name as found.
bool scanner::wanted(std::string_view name)
{
    if (settings.names.empty())
        return true;
    bool any = false;
    for (std::size_t i = 0; i < settings.names.size(); ++i) {
        if (settings.names[i] == name) {
            result.name_found[i] = true;
            any = true;
        }
    }
    return any;
}

void scanner::end_dropped_run()
{
    if (dropped_lines == 0)
        return;
    // A comment or a blank line has no name, so naming accounts leaves
    // them out.
    if (settings.names.empty()) {
        std::string_view text = "a comment or blank line, which a save drops";
        if (dropped_lines > 1)
            text = own(std::to_string(dropped_lines) + " comment or blank lines (" + std::to_string(dropped_from)
                       + "-" + std::to_string(dropped_from + dropped_lines - 1) + "), which a save drops");
        add(dropped_from, finding_kind::dropped, {}, text);
    }
    dropped_lines = 0;
}

void scanner::account_line(std::uint32_t number, std::string_view line, const account_line_fields &split)
{
    account_entry entry;
    entry.name = split.fields[0];
    // The number is read as it is checked; only one that is not plain
    // is read the load's way, and checked at length below.
    bool plain_uid = split.count <= 2 || plain_number(split.fields[2], entry.uid);
    if (!plain_uid)
        entry.uid = read_account_number(split.fields[2]);
    // A look-up waits on memory far longer than a line takes to check,
    // so lines are placed a few behind their checks, as the load does,
    // and the index slots of each are fetched meanwhile. They are still
    // placed in file order.
    table.prefetch(entry);
    if (waiting == ahead)
        place(parsed[next]);
    else
        ++waiting;
    parsed[next] = {number, entry};
    next = (next + 1) % ahead;

    if (!wanted(entry.name))
        return;
    if (keeps_lines()) {
        // The format's own reading, as the engine that writes it reads
        // the line: a faulty line is kept as it is by every write.
        if (!check_format_line(number, entry.name, line))
            return;
    } else {
        check_fields(number, entry.name, split, plain_uid);
        std::string_view last = split.has_surplus ? split.surplus : split.fields[split.count - 1];
        if (last.data() + last.size() != line.data() + line.size())
            add(number, finding_kind::malformed, entry.name,
                "a NUL byte, where user ends the line: a save drops the rest of it");
    }
    check_name(number, entry.name, line);
    check_password(number, entry.name, split.fields[1]);
    if (settings.local) {
        check_path(number, entry.name, split.fields[5], finding_kind::no_home, "home");
        check_path(number, entry.name, split.fields[6], finding_kind::no_shell, "shell");
    }
}

void scanner::place(const parsed_line &line)
{
    std::uint32_t number = line.number;
    const account_entry &entry = line.entry;
    // Slot 0 without a line is the system's own record, which a line
    // of the file is meant to be able to take over.
    bool own_first = line_of_slot[0] == 0;
    auto how = settings.non_unique ? line_matching::name_only : line_matching::name_or_uid;
    const account_entry *match = line_place(table, entry, how, own_first);
    // Shared numbers are the norm of a server's file, and htpasswd has none.
    if (settings.non_unique && !keeps_lines() && (match == nullptr || match->uid != entry.uid))
        note_shared_uid(number, entry);
    if (match == nullptr) {
        // The entry's texts are views of the file's text, which outlives the table.
        table.append_kept_entry(entry);
        line_of_slot.push_back(number);
        return;
    }
    auto slot = static_cast<std::size_t>(match - &table[0]);
    if (line_of_slot[slot] != 0 && wanted(match->name))
        replacements.push_back({line_of_slot[slot], number, slot, match->name, entry.uid,
                                match->name == entry.name, match->uid == entry.uid});
    table.replace_with_kept_entry(*match, entry);
    line_of_slot[slot] = number;
}

// --non-unique keeps every line that shares its uid with an earlier
// line of another name: worth knowing, since such accounts are one
// user to the system, but no fault.
void scanner::note_shared_uid(std::uint32_t number, const account_entry &entry)
{
    const account_entry *holder = table.find_by_uid(entry.uid);
    if (holder == nullptr || holder->name == entry.name || !wanted(entry.name))
        return;
    auto slot = static_cast<std::size_t>(holder - &table[0]);
    if (line_of_slot[slot] == 0)
        return;
    shared_findings.push_back({number, finding_kind::shared_uid, entry.name,
        own("uid " + std::to_string(entry.uid) + " is also line " + std::to_string(line_of_slot[slot])
            + "'s (" + escaped_text(holder->name) + ")")});
}
