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

namespace {

// Appends entry `index` to an order of runs: to the last run when it
// follows it.
void append_to_order(std::vector<index_run> &order, std::size_t index)
{
    auto at = static_cast<std::uint32_t>(index);
    if (!order.empty() && order.back().end == at)
        ++order.back().end;
    else
        order.push_back({at, at + 1});
}

} // namespace

std::vector<index_run> account_table::order_by_uid() const
{
    std::vector<index_run> order;
    auto by_uid_order = [](const account_entry &a, const account_entry &b) { return compare_by_uid(a, b) < 0; };
    auto unsorted = std::is_sorted_until(entries.begin(), entries.end(), by_uid_order);
    if (unsorted == entries.end()) {
        if (!entries.empty())
            order.push_back({0, static_cast<std::uint32_t>(entries.size())});
        return order;
    }
    // The usual case of a run that added accounts to a file in order: a few
    // entries at the end. Each goes after the last entry before them whose
    // uid is not greater, so equal uids keep their order.
    constexpr std::ptrdiff_t short_tail = 16;
    if (entries.end() - unsorted <= short_tail) {
        auto sorted_end = static_cast<std::size_t>(unsorted - entries.begin());
        std::vector<std::uint32_t> tail;
        for (std::size_t i = sorted_end; i < entries.size(); ++i)
            tail.push_back(static_cast<std::uint32_t>(i));
        std::stable_sort(tail.begin(), tail.end(),
                         [this](std::uint32_t a, std::uint32_t b) { return entries[a].uid < entries[b].uid; });
        std::size_t from = 0;
        for (std::uint32_t moving : tail) {
            auto place = static_cast<std::size_t>(
                std::upper_bound(entries.begin() + static_cast<std::ptrdiff_t>(from), unsorted, entries[moving],
                                 by_uid_order) -
                entries.begin());
            if (place != from)
                order.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(place)});
            from = place;
            append_to_order(order, moving);
        }
        if (from != sorted_end)
            order.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(sorted_end)});
    } else if (!merge_strays(order)) {
        sort_by_keys(order);
    }
    return order;
}

void account_table::sort_by_uid()
{
    std::vector<index_run> order = order_by_uid();
    if (order.size() <= 1)
        return;
    // Rebuilt when next asked.
    drop_indexes();
    std::vector<account_entry, large_allocator<account_entry>> sorted;
    sorted.reserve(entries.size());
    for (index_run run : order)
        sorted.insert(sorted.end(), entries.begin() + run.begin, entries.begin() + run.end);
    entries.swap(sorted);
}

bool account_table::merge_strays(std::vector<index_run> &order) const
{
    // A file kept by hand is in uid order but for a few lines. Such a line
    // is out of step with a neighbour, or below a line before it: taken out
    // with every line it is out of step with, the rest is in order, and the
    // few taken out are sorted and merged back in. Ordered by (uid, index),
    // which no two entries share, so this is the stable sort by uid exactly.
    using key = std::pair<std::int32_t, std::uint32_t>;
    std::size_t count = entries.size();
    // Else the full sort.
    const std::size_t stray_limit = count / 16 + 16;
    // In table order; sorted by key once all are found.
    std::vector<key> strays;
    std::int32_t last = std::numeric_limits<std::int32_t>::min();
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t uid = entries[i].uid;
        if ((i > 0 && entries[i - 1].uid > uid) || (i + 1 < count && uid > entries[i + 1].uid) || uid < last) {
            if (strays.size() == stray_limit)
                return false;
            strays.emplace_back(uid, static_cast<std::uint32_t>(i));
        } else {
            last = uid;
        }
    }
    std::vector<std::uint32_t> stray_indexes(strays.size());
    for (std::size_t s = 0; s < strays.size(); ++s)
        stray_indexes[s] = strays[s].second;
    std::sort(strays.begin(), strays.end());
    // The entries left in place, in table order, are in key order: the
    // strays go in between.
    std::size_t next_stray = 0, next_index = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (next_index < stray_indexes.size() && stray_indexes[next_index] == i) {
            ++next_index;
            continue;
        }
        key here(entries[i].uid, static_cast<std::uint32_t>(i));
        while (next_stray < strays.size() && strays[next_stray] < here)
            append_to_order(order, strays[next_stray++].second);
        append_to_order(order, i);
    }
    while (next_stray < strays.size())
        append_to_order(order, strays[next_stray++].second);
    return true;
}

void account_table::sort_by_keys(std::vector<index_run> &order) const
{
    // Sorting (uid, index) pairs is the stable sort by uid.
    std::vector<std::pair<std::int32_t, std::uint32_t>, large_allocator<std::pair<std::int32_t, std::uint32_t>>> keys(
        entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys[i] = {entries[i].uid, static_cast<std::uint32_t>(i)};
    std::sort(keys.begin(), keys.end());
    for (const auto &k : keys)
        append_to_order(order, k.second);
}
