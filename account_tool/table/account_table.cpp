#include "account_table.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>

// The table lives until the process ends, which frees it at once; taking a
// hundred thousand entries apart one by one would only slow the exit.
account_table &accounts = *new account_table;
bool database_changed = false;
line_matching run_matching = line_matching::name_or_uid;

const account_entry *line_place(const account_table &table, const account_entry &entry, line_matching how,
                                bool own_first)
{
    const account_entry *by_name = table.find_by_name(entry.name);
    if (how == line_matching::name_only) {
        if (by_name == nullptr && own_first && entry.uid == table[0].uid)
            return &table[0];
        return by_name;
    }
    const account_entry *by_uid = table.find_by_uid(entry.uid);
    if (by_uid != nullptr && (by_name == nullptr || by_uid < by_name))
        return by_uid;
    return by_name;
}

bool takes_over_other_name(const account_table &table, const account_entry *place, const account_entry &entry,
                           bool own_first)
{
    // The system's own record is no line: a line of the file may take it over.
    if (place == nullptr || (own_first && place == &table[0]))
        return false;
    return place->name != entry.name;
}

int compare_by_uid(const account_entry &a, const account_entry &b)
{
    return a.uid < b.uid ? -1 : a.uid > b.uid ? 1 : 0;
}

std::size_t account_table::index_of(const account_entry &entry) const
{
    assert(!entries.empty() && &entry >= entries.data() && &entry < entries.data() + entries.size());
    return static_cast<std::size_t>(&entry - entries.data());
}

void account_table::index_entry(std::size_t index) const
{
    auto at = static_cast<std::uint32_t>(index);
    by_name.add(entries[index].name, at, name_of());
    by_uid.add(entries[index].uid, at, uid_of());
}

void account_table::unindex_entry(std::size_t index) const
{
    auto at = static_cast<std::uint32_t>(index);
    by_name.remove(entries[index].name, at, name_of());
    by_uid.remove(entries[index].uid, at, uid_of());
}

void account_table::rebuild_indexes() const
{
    by_name.clear();
    by_uid.clear();
    by_name.reserve(entries.size());
    by_uid.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        index_entry(i);
    indexes_valid = true;
}

bool account_table::scan_instead() const
{
    // Building both indexes costs some forty scans of the names: a run that
    // looks up once or twice after a load or a sort (a removal, the save
    // of an added account) scans, one that looks up more builds them.
    constexpr unsigned scan_limit = 8;
    if (indexes_valid)
        return false;
    if (scans_made < scan_limit) {
        ++scans_made;
        return true;
    }
    rebuild_indexes();
    return false;
}

const account_entry *account_table::find_by_name(std::string_view name) const
{
    if (scan_instead()) {
        for (const account_entry &e : entries)
            if (e.name == name)
                return &e;
        return nullptr;
    }
    std::uint32_t index = by_name.find(name, name_of());
    return index == by_name.none ? nullptr : &entries[index];
}

const account_entry *account_table::find_by_uid(std::int32_t uid) const
{
    if (scan_instead()) {
        for (const account_entry &e : entries)
            if (e.uid == uid)
                return &e;
        return nullptr;
    }
    std::uint32_t index = by_uid.find(uid, uid_of());
    return index == by_uid.none ? nullptr : &entries[index];
}

void account_table::prefetch(const account_entry &entry) const
{
    if (indexes_valid) {
        by_name.prefetch(entry.name);
        by_uid.prefetch(entry.uid);
    }
}

std::string_view account_table::keep_text(text_buffer text)
{
    kept_texts.push_back(std::move(text));
    return {kept_texts.back().data(), kept_texts.back().size()};
}

account_entry account_table::kept_copy(const account_entry &entry)
{
    // One allocation for all five texts: an added or changed entry is rare
    // beside the file's, but the tests and the fuzzer make many.
    std::string_view account_entry::*texts[] = {&account_entry::name, &account_entry::password,
                                               &account_entry::comment, &account_entry::home,
                                               &account_entry::shell};
    std::size_t size = 0;
    for (auto text : texts)
        size += (entry.*text).size();
    account_entry copy = entry;
    copy.line_as_written = false;
    if (size == 0)
        return copy;
    text_buffer storage(size);
    char *at = storage.data();
    for (auto text : texts) {
        std::string_view from = entry.*text;
        std::copy(from.begin(), from.end(), at);
        copy.*text = std::string_view(at, from.size());
        at += from.size();
    }
    kept_texts.push_back(std::move(storage));
    return copy;
}

void account_table::append_entry(const account_entry &entry)
{
    append_kept_entry(kept_copy(entry));
}

void account_table::append_kept_entry(const account_entry &entry)
{
    assert(entries.size() < by_name.index_limit);
    entries.push_back(entry);
    if (indexes_valid)
        index_entry(entries.size() - 1);
}

void account_table::replace_entry(const account_entry &old, const account_entry &entry)
{
    replace_with_kept_entry(old, kept_copy(entry));
}

void account_table::replace_with_kept_entry(const account_entry &old, const account_entry &entry)
{
    std::size_t index = index_of(old);
    if (indexes_valid)
        unindex_entry(index);
    entries[index] = entry;
    if (indexes_valid)
        index_entry(index);
}

void account_table::remove_entry(const account_entry &entry)
{
    std::size_t index = index_of(entry);
    if (indexes_valid)
        by_name.remove(entries[index].name, static_cast<std::uint32_t>(index), name_of());
    entries[index].name = {};
    entries[index].line_as_written = false;
    if (indexes_valid)
        by_name.add(entries[index].name, static_cast<std::uint32_t>(index), name_of());
}

void account_table::set_password(const account_entry &entry, std::string_view password)
{
    std::size_t index = index_of(entry);
    entries[index].password = keep_text(text_buffer(password.begin(), password.end()));
    entries[index].line_as_written = false;
}

std::optional<std::string_view> account_table::extra_of(const account_entry &entry) const
{
    if (entry.extra == 0)
        return std::nullopt;
    assert(entry.extra <= extras.size());
    return extras[entry.extra - 1];
}

void account_table::set_extra(const account_entry &entry, std::optional<std::string_view> text)
{
    std::size_t index = index_of(entry);
    entries[index].extra = text ? keep_extra(keep_text(text_buffer(text->begin(), text->end()))) : 0;
    entries[index].line_as_written = false;
}

std::uint32_t account_table::keep_extra(std::string_view kept)
{
    assert(extras.size() < by_name.index_limit);
    extras.push_back(kept);
    return static_cast<std::uint32_t>(extras.size());
}

void account_table::reset(const account_entry &first)
{
    // Copied before the old texts go: `first` may be one of them.
    std::vector<text_buffer> old_texts = std::move(kept_texts);
    kept_texts.clear();
    account_entry copy = kept_copy(first);
    copy.extra = 0;
    extras.clear();
    restart(copy);
}

void account_table::restart(const account_entry &first)
{
    account_entry copy = first;
    entries.clear();
    name_takeovers = 0;
    by_name.clear();
    by_uid.clear();
    indexes_valid = true;
    entries.push_back(copy);
    index_entry(0);
}

void account_table::drop_indexes()
{
    by_name.clear();
    by_uid.clear();
    indexes_valid = false;
    scans_made = 0;
}

void account_table::reserve(std::size_t count)
{
    entries.reserve(count);
    if (indexes_valid) {
        by_name.reserve(count);
        by_uid.reserve(count);
    }
}

void account_table::sort_by_uid()
{
    auto by_uid_order = [](const account_entry &a, const account_entry &b) { return compare_by_uid(a, b) < 0; };
    auto unsorted = std::is_sorted_until(entries.begin(), entries.end(), by_uid_order);
    if (unsorted == entries.end())
        return;
    // Rebuilt when next asked: a run sorts only to save, as its last step.
    // Their memory goes before the sort takes some.
    drop_indexes();
    // The usual case of a run that added accounts to a file in order: a few
    // entries at the end. Each moves in after the last entry whose uid is
    // not greater, so equal uids keep their order.
    constexpr std::ptrdiff_t short_tail = 16;
    if (entries.end() - unsorted <= short_tail) {
        for (auto next = unsorted; next != entries.end(); ++next) {
            account_entry moving = *next;
            auto place = std::upper_bound(entries.begin(), next, moving, by_uid_order);
            std::move_backward(place, next, next + 1);
            *place = moving;
        }
    } else if (!merge_strays()) {
        sort_by_keys();
    }
}

bool account_table::merge_strays()
{
    // A file kept by hand is in uid order but for a few lines. Such a line
    // is out of step with a neighbour, or below a line before it: taken out
    // with every line it is out of step with, the rest is in order, and the
    // few taken out are sorted and merged back in. Ordered by (uid, index),
    // which no two entries share, so this is the stable sort by uid exactly.
    using key = std::pair<std::int32_t, std::uint32_t>;
    std::size_t count = entries.size();
    // Whether entries[i] is taken out, `before` the uid of entries[i - 1]
    // and `last` that of the last entry kept, before any entry moved.
    auto is_stray = [this, count](std::size_t i, std::int32_t before, std::int32_t &last) {
        std::int32_t uid = entries[i].uid;
        if ((i > 0 && before > uid) || (i + 1 < count && uid > entries[i + 1].uid) || uid < last)
            return true;
        last = uid;
        return false;
    };
    // Else the full sort.
    const std::size_t stray_limit = count / 16 + 16;
    std::size_t stray_count = 0;
    std::int32_t last = std::numeric_limits<std::int32_t>::min();
    for (std::size_t i = 0; i < count; ++i)
        if (is_stray(i, i > 0 ? entries[i - 1].uid : 0, last) && ++stray_count > stray_limit)
            return false;
    // The strays out, the rest moved up in order, each with its old index.
    std::vector<std::pair<key, account_entry>> strays;
    strays.reserve(stray_count);
    std::vector<std::uint32_t, large_allocator<std::uint32_t>> index_of_kept(count - stray_count);
    std::size_t kept = 0;
    last = std::numeric_limits<std::int32_t>::min();
    // The uid entries[i - 1] had: the moves may have reached it.
    std::int32_t before = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto index = static_cast<std::uint32_t>(i);
        std::int32_t uid = entries[i].uid;
        bool stray = is_stray(i, before, last);
        before = uid;
        if (stray) {
            strays.emplace_back(key(uid, index), entries[i]);
        } else {
            index_of_kept[kept] = index;
            entries[kept++] = entries[i];
        }
    }
    std::sort(strays.begin(), strays.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // Merged from the back: the place written is always past the last kept
    // entry not yet moved, by the strays still to come.
    std::size_t to = count;
    while (!strays.empty()) {
        --to;
        if (kept > 0 && key(entries[kept - 1].uid, index_of_kept[kept - 1]) > strays.back().first) {
            --kept;
            entries[to] = entries[kept];
        } else {
            entries[to] = strays.back().second;
            strays.pop_back();
        }
    }
    return true;
}

void account_table::sort_by_keys()
{
    // Sorting (uid, index) pairs is the stable sort by uid, without moving
    // whole entries around while it runs.
    std::vector<std::pair<std::int32_t, std::uint32_t>, large_allocator<std::pair<std::int32_t, std::uint32_t>>> keys(
        entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys[i] = {entries[i].uid, static_cast<std::uint32_t>(i)};
    std::sort(keys.begin(), keys.end());

    // Then every entry moves once, cycle by cycle: position k takes the
    // entry that was at keys[k].second.
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].second == k)
            continue;
        account_entry held = entries[k];
        std::size_t at = k;
        for (;;) {
            std::size_t from = keys[at].second;
            keys[at].second = static_cast<std::uint32_t>(at);
            if (from == k) {
                entries[at] = held;
                break;
            }
            entries[at] = entries[from];
            at = from;
        }
    }
}
