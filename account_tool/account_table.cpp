/*
 * Keeps the accounts in one array with two indexes over it, by name and by uid, which store
 * positions in the array. Edits update both indexes while indexes_valid is set; a sort that moves
 * entries empties them and clears the flag, and the next lookup rebuilds them. Lookups return
 * pointers into the array, and the edits turn such a reference back into its position, so an entry
 * found before an append, reset or sort must be looked up again.
 */
#include "account_table.h"

#include <algorithm>
#include <cassert>

// The table lives until the process ends, which frees it at once; taking a
// hundred thousand entries apart one by one would only slow the exit.
account_table &accounts = *new account_table;
bool database_changed = false;

int compare_by_uid(const account_entry &a, const account_entry &b)
{
    // Compared, not subtracted: the difference of a large positive and a negative uid would
    // overflow 32 bits.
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
    // Must run while the entry still holds its old name and uid, the keys it is filed under.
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

const account_entry *account_table::find_by_name(std::string_view name) const
{
    if (!indexes_valid)
        rebuild_indexes();
    std::uint32_t index = by_name.find(name, name_of());
    return index == by_name.none ? nullptr : &entries[index];
}

const account_entry *account_table::find_by_uid(std::int32_t uid) const
{
    if (!indexes_valid)
        rebuild_indexes();
    std::uint32_t index = by_uid.find(uid, uid_of());
    return index == by_uid.none ? nullptr : &entries[index];
}

void account_table::append_entry(account_entry entry)
{
    // The indexes hold positions as 32-bit numbers, so the table may not outgrow them.
    assert(entries.size() < by_name.index_limit);
    entries.push_back(std::move(entry));
    if (indexes_valid)
        index_entry(entries.size() - 1);
}

void account_table::replace_entry(const account_entry &old, account_entry entry)
{
    std::size_t index = index_of(old);
    if (indexes_valid)
        unindex_entry(index);
    entries[index] = std::move(entry);
    if (indexes_valid)
        index_entry(index);
}

void account_table::remove_entry(const account_entry &entry)
{
    std::size_t index = index_of(entry);
    // Only the name changes, so the uid index stays as it is. The emptied entry keeps its slot,
    // and no other position shifts.
    if (indexes_valid)
        by_name.remove(entries[index].name, static_cast<std::uint32_t>(index), name_of());
    entries[index].name.clear();
    entries[index].name.shrink_to_fit();
    if (indexes_valid)
        by_name.add(entries[index].name, static_cast<std::uint32_t>(index), name_of());
}

void account_table::set_password(const account_entry &entry, std::string password)
{
    // Neither index is keyed by password, so none needs an update.
    entries[index_of(entry)].password = std::move(password);
}

void account_table::reset(account_entry first)
{
    entries.clear();
    by_name.clear();
    by_uid.clear();
    indexes_valid = true;
    entries.push_back(std::move(first));
    index_entry(0);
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
    // Equal uids pass as sorted. Returning early also keeps valid indexes valid.
    bool sorted = std::is_sorted(entries.begin(), entries.end(), [](const account_entry &a, const account_entry &b) {
        return compare_by_uid(a, b) < 0;
    });
    if (sorted)
        return;

    // Sorting (uid, index) pairs is the stable sort by uid, without moving
    // whole entries around while it runs.
    std::vector<std::pair<std::int32_t, std::uint32_t>> keys(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys[i] = {entries[i].uid, static_cast<std::uint32_t>(i)};
    // The position breaks ties: uids 5, 3, 5 become (3,1), (5,0), (5,2), so the two fives keep
    // their order.
    std::sort(keys.begin(), keys.end());

    // Then every entry moves once, cycle by cycle: position k takes the
    // entry that was at keys[k].second.
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].second == k)
            continue;
        account_entry held = std::move(entries[k]);
        std::size_t at = k;
        // With sources 1, 0, 2 and k = 0, entry 0 is held, entry 1 moves to 0, and the held one
        // closes the cycle at 1.
        for (;;) {
            std::size_t from = keys[at].second;
            // Marks the position as filled, so the outer loop skips it later.
            keys[at].second = static_cast<std::uint32_t>(at);
            if (from == k) {
                entries[at] = std::move(held);
                break;
            }
            entries[at] = std::move(entries[from]);
            at = from;
        }
    }
    // Rebuilt when next asked: a run sorts only to save, as its last step.
    by_name.clear();
    by_uid.clear();
    indexes_valid = false;
}
