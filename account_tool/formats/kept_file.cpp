#include "kept_file.h"

#include "account_platform.h"
#include "diagnostics.h"
#include "escaped_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace {

std::string quoted_name(std::string_view name)
{
    return "`" + escaped_text(name) + "'";
}

} // namespace

void kept_file::read(text_buffer text, const account_format &how, account_table &table)
{
    format = &how;
    all_lines.clear();
    // Slot 0 is no account: removed already, at a uid that add never gives,
    // so that look-ups see only the file's lines.
    account_entry none;
    none.uid = std::numeric_limits<std::int32_t>::min();
    table.reset(none);
    std::string_view all = table.keep_text(std::move(text));
    std::uint32_t number = 0;
    while (!all.empty()) {
        kept_line line;
        line.number = ++number;
        std::size_t end = all.find('\n');
        line.text = all.substr(0, end);
        line.end = end == std::string_view::npos ? std::string_view() : all.substr(end, 1);
        all.remove_prefix(line.text.size() + line.end.size());

        if (holds_no_account(line.text)) {
            all_lines.push_back(std::move(line));
            continue;
        }
        line.kind = how.read_line(line.text, line.read, line.rest, line.reason);
        line.name = line.read.name;
        // Whoever indented it meant a comment, but the readers of most
        // formats take it for an account: neither reading is chosen for
        // it, and it stays as it is.
        if (has_indented_hash(line.text)) {
            line.kind = line_kind::faulty;
            line.name = line.text.substr(0, line.text.find(':'));
            line.reason = how.indented_hash_read_as;
        }
        // Whatever the format: the readers end the line at a NUL, or keep
        // the CR of a CR LF in its last field, so neither line says what it
        // seems to. Kept as they are, never rewritten.
        if (line.text.find('\0') != std::string_view::npos) {
            line.kind = line_kind::faulty;
            line.name = line.text.substr(0, std::min(line.text.find(':'), line.text.find('\0')));
            line.reason = "it holds a NUL byte, where its readers end the line";
        } else if (line.text.ends_with('\r')) {
            line.kind = line_kind::faulty;
            line.reason = how.cr_ends_line ? "it ends in a carriage return (a CR LF line end), which its readers "
                                             "take as a line end; user rewrites no such line"
                                           : "it ends in a carriage return (a CR LF line end), which its readers take "
                                             "as part of the last field";
        }
        if (line.kind == line_kind::account && table.find_by_name(line.name) == nullptr) {
            account_entry entry = line.read;
            if (line.rest)
                entry.extra = table.keep_extra(*line.rest);
            line.slot = table.size();
            table.append_kept_entry(entry);
        }
        all_lines.push_back(std::move(line));
    }
    loaded_slots = table.size();
}

load_status kept_file::load(const std::string &path, const account_format &how, account_table &table,
                            std::string &error)
{
    unique_fd fd;
    struct stat status {};
    load_status opened = open_account_file(path, fd, status, &error);
    text_buffer text;
    if (opened == load_status::unreadable)
        return opened;
    if (opened == load_status::loaded && !read_whole_account_file(path, text, error))
        return load_status::unreadable;
    read(std::move(text), how, table);
    return opened;
}

int kept_file::refuse(const std::vector<std::string_view> &names, bool writes, const std::string &shown) const
{
    // The lines of each name, in file order.
    std::unordered_map<std::string_view, std::vector<const kept_line *>> by_name;
    for (const kept_line &line : all_lines)
        if (line.kind != line_kind::other)
            by_name[line.name].push_back(&line);

    auto tell_duplicate = [&](const std::vector<const kept_line *> &holders) {
        print_error("lines %u and %u of %s both hold the account %s: a write would have to choose one of them; "
                    "mend the file by hand (or remove one line with an editor)\n",
                    holders[0]->number, holders[1]->number, shown.c_str(), quoted_name(holders[0]->name).c_str());
    };
    if (writes) {
        for (const kept_line &line : all_lines) {
            // A write keeps every '#' after blanks as it is: such lines,
            // alike or not, leave it nothing to choose.
            if (line.kind == line_kind::other || has_indented_hash(line.text))
                continue;
            const auto &holders = by_name[line.name];
            if (holders.size() > 1) {
                tell_duplicate(holders);
                return -1;
            }
        }
    }
    for (std::string_view name : names) {
        auto found = by_name.find(name);
        if (found == by_name.end())
            continue;
        if (found->second.size() > 1) {
            tell_duplicate(found->second);
            return -1;
        }
        const kept_line &line = *found->second[0];
        if (line.kind == line_kind::faulty) {
            print_error("line %u of %s holds %s, but not as a %s line: %s; it is left as it is (mend it by hand)\n",
                        line.number, shown.c_str(), quoted_name(name).c_str(), format->name, line.reason.c_str());
            return -1;
        }
    }
    return 0;
}

void kept_file::list(const char *name) const
{
    std::string out;
    for (const kept_line &line : all_lines) {
        if (line.kind == line_kind::other || (name != nullptr && line.name != name))
            continue;
        out.append(line.text);
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
}

std::string kept_file::changed_line(const kept_line &line, const account_entry &now,
                                    std::optional<std::string_view> now_rest) const
{
    split_line old = split_fields(line.text, format->account_fields);
    // Each field keeps its bytes unless its value changed; the line grows
    // only as far as a changed field needs (a Dovecot line may stop after
    // its password).
    std::string fields[7];
    std::size_t count = old.count;
    for (std::size_t i = 0; i < format->account_fields; ++i) {
        bool changed = field_text(line.read, i) != field_text(now, i);
        if (changed) {
            fields[i] = field_text(now, i);
            count = std::max(count, i + 1);
        } else if (i < old.count) {
            fields[i] = std::string(old.fields[i]);
        }
    }
    if (now_rest)
        count = format->account_fields;
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ':';
        out += fields[i];
    }
    if (now_rest) {
        out += ':';
        out += *now_rest;
    }
    return out;
}

std::string kept_file::new_line(const account_entry &entry, std::optional<std::string_view> rest) const
{
    std::string out;
    for (std::size_t i = 0; i < format->account_fields; ++i) {
        if (i > 0)
            out += ':';
        out += field_text(entry, i);
    }
    if (rest) {
        out += ':';
        out += *rest;
    }
    return out;
}

std::optional<std::string> kept_file::text_after(const account_table &table, const std::string &shown) const
{
    std::string out;
    bool ended = true;
    for (const kept_line &line : all_lines) {
        if (line.slot == 0) {
            out.append(line.text);
            out.append(line.end);
            ended = !line.end.empty();
            continue;
        }
        const account_entry &now = table[line.slot];
        if (now.name.empty())
            continue;
        std::optional<std::string_view> now_rest = table.extra_of(now);
        bool same = now.name == line.read.name && now.password == line.read.password;
        for (std::size_t i = 2; same && i < format->account_fields; ++i)
            same = field_text(now, i) == field_text(line.read, i);
        same = same && now_rest == line.rest;
        out.append(same ? std::string(line.text) : changed_line(line, now, now_rest));
        out.append(line.end);
        ended = !line.end.empty();
    }
    for (std::size_t slot = loaded_slots; slot < table.size(); ++slot) {
        const account_entry &entry = table[slot];
        if (entry.name.empty())
            continue;
        for (const kept_line &line : all_lines) {
            if (line.kind == line_kind::faulty && line.name == entry.name) {
                print_error("cannot add %s: line %u of %s holds that name already, though not as a %s line: %s\n",
                            quoted_name(entry.name).c_str(), line.number, shown.c_str(), format->name,
                            line.reason.c_str());
                return std::nullopt;
            }
        }
        // A last line without its line end gets one, or the new line
        // would run on in it.
        if (!ended)
            out += '\n';
        out += new_line(entry, table.extra_of(entry));
        out += '\n';
        ended = true;
    }
    return out;
}

int kept_file::save(const std::string &path, const account_table &table, const std::string &shown) const
{
    std::optional<std::string> text = text_after(table, shown);
    if (!text)
        return -1;
    std::optional<long long> found = format->needs_new_second ? modification_second(path) : std::nullopt;
    bool new_second = found.has_value();
    long long old_second = found.value_or(0);
    if (new_second)
        wait_for_second_after(old_second);
    std::string error;
    file_replacement replacement;
    bool saved = replacement.begin(path, error) && replacement.write(*text, error) && replacement.commit(error);
    if (saved && new_second && modification_second(path) == old_second) {
        // The kernel stamps files from a clock that may lag the one waited
        // on by a tick: the second is moved on by hand then.
        wait_for_second_after(old_second);
        saved = set_times_to_now(path, error);
    }
    if (!saved) {
        print_error("cannot save %s: %s\n", path.c_str(), error.c_str());
        return -1;
    }
    return 0;
}
