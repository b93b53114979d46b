#pragma once

// The accounts of a run: one entry per account, and the indexed table that
// the account file is read into (account_file.h reads and writes it).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_platform.h"
#include "lowest_index.h"

// Text that a table keeps for its entries to see; its bytes stay where they
// are when the buffer is moved.
using text_buffer = std::vector<char, large_allocator<char>>;

// One account. The texts are views: an entry in a table sees texts that the
// table keeps (the account file's text as read, or copies of what was added
// or changed). An empty `name` marks an entry removed during this run: it
// stays in the table (its uid still counts as taken) but is never written.
struct account_entry {
    std::string_view name;
    std::string_view password;
    std::int32_t uid = 0;
    std::int32_t gid = 0;
    std::string_view comment;
    std::string_view home;
    std::string_view shell;
    // Which of the table's extra texts (account_table::extra_of) the line
    // carries after its seventh field; 0 for none. Kept apart from the
    // entry, since few files have them and every entry would pay for a view.
    std::uint32_t extra = 0;
    // The file left the uid or gid field empty (or had no such field), as
    // files of mail and FTP servers do where the server supplies the number.
    // The number reads as 0 all the same; a save writes the field empty again
    // rather than 0, root's number.
    bool uid_empty = false;
    bool gid_empty = false;
    // The load found the entry's line, from `name` on, to be what a save
    // writes for it, but for the drive letters that it decoded in place: a
    // save copies the line instead of formatting the entry. Only the load
    // sets it, and the table clears it with any change. How an entry was
    // read is no part of its value: not compared.
    bool line_as_written = false;

    bool operator==(const account_entry &other) const
    {
        return name == other.name && password == other.password && uid == other.uid && gid == other.gid &&
               comment == other.comment && home == other.home && shell == other.shell && extra == other.extra &&
               uid_empty == other.uid_empty && gid_empty == other.gid_empty;
    }
};

// -1, 0 or 1 as a's uid is smaller than, equal to or greater than b's: the
// order the file is written in.
int compare_by_uid(const account_entry &a, const account_entry &b);

// Consecutive entries of a table, [begin, end) by index.
struct index_run {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// The ordered entries of the account file: index 0 is the system's record for
// user number 0 unless a line took its place, then the file's lines, then
// appended entries. No fixed capacity.
//
// Entries are read-only from outside: a name or uid changes only through the
// members below, which keep the look-ups right. The look-ups give the entry
// with the lowest index that matches, as a scan from index 0 would, without
// scanning. A pointer they return stays valid until the next append_entry,
// append_kept_entry, reset or sort_by_uid. The texts that entries see stay
// valid until the next reset (or the table's end).
class account_table {
public:
    std::size_t size() const { return entries.size(); }
    const account_entry &operator[](std::size_t index) const { return entries[index]; }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }

    // The first entry whose name equals `name` byte for byte, or nullptr.
    // Removed entries count: an empty name finds the first removed entry.
    const account_entry *find_by_name(std::string_view name) const;

    // The first entry whose uid equals `uid`, removed ones included, or nullptr.
    const account_entry *find_by_uid(std::int32_t uid) const;

    // A hint for a reader of many lines: the look-ups of `entry`'s name and
    // uid come soon.
    void prefetch(const account_entry &entry) const;

    // Adds a complete entry at the end, its texts copied into the table; its
    // index is the previous size.
    void append_entry(const account_entry &entry);

    // Writes `entry`, its texts copied, over the table's entry `old`, which
    // keeps its place.
    void replace_entry(const account_entry &old, const account_entry &entry);

    // Marks the table's entry removed: empties its name, keeps everything else.
    void remove_entry(const account_entry &entry);

    // Gives the table's entry a new password (an encrypted one), copied.
    void set_password(const account_entry &entry, std::string_view password);

    // The text after the seventh field of `entry`'s line (without the colon
    // before it), or nothing when the line ends with its seventh field.
    // `entry` is one of this table's entries, or a copy of one.
    std::optional<std::string_view> extra_of(const account_entry &entry) const;

    // Gives the table's entry `text` (copied) after its seventh field, or
    // none when `text` is nothing.
    void set_extra(const account_entry &entry, std::optional<std::string_view> text);

    // For a reader of many lines: the number of an extra text that lies in
    // a text given to keep_text, for an entry's `extra`, without a copy.
    std::uint32_t keep_extra(std::string_view kept);

    // Makes the table hold exactly `first` (copied), and keep no other text.
    void reset(const account_entry &first);

    // Makes the table hold exactly `first` again, with its look-ups, but
    // keeps its texts and extra texts: for a reader that read lines in one
    // way and must place them again in another. `first`'s texts lie in
    // what the table keeps.
    void restart(const account_entry &first);

    // For a reader of many entries, such as the load of a file: the table
    // keeps `text` until the next reset and gives a view of it, so that
    // entries can see its parts without a copy each.
    std::string_view keep_text(text_buffer text);

    // As append_entry and replace_entry, without the copy: every text of
    // `entry` must lie in a text given to keep_text (or never end).
    void append_kept_entry(const account_entry &entry);
    void replace_with_kept_entry(const account_entry &old, const account_entry &entry);

    // The entries in ascending uid order (compare_by_uid), entries with
    // equal uids in table order, as runs of consecutive entries: a table
    // in that order is one run, one with a few entries out of it a few
    // more. For a save, which writes them in that order without moving
    // them.
    std::vector<index_run> order_by_uid() const;

    // Puts the entries in the order of order_by_uid.
    void sort_by_uid();

    // Room for `count` entries without growing.
    void reserve(std::size_t count);

    // For a reader of many lines that no line of which can take the place
    // of another: the look-ups are not kept up to date while it appends.
    // A look-up after it scans the entries, the first few times, and then
    // builds them again.
    void drop_indexes();

    // Lines of the account file that the load let take the place of a line
    // of another name (they shared a uid), so that the account of the
    // earlier line is not in the table. A save of such a table would drop
    // it from the file: save_database refuses. Cleared by reset.
    std::size_t name_takeovers = 0;

private:
    std::size_t index_of(const account_entry &entry) const;
    void index_entry(std::size_t index) const;
    void unindex_entry(std::size_t index) const;
    auto name_of() const
    {
        return [this](std::uint32_t i) { return std::string_view(entries[i].name); };
    }
    auto uid_of() const
    {
        return [this](std::uint32_t i) { return entries[i].uid; };
    }
    void rebuild_indexes() const;
    bool scan_instead() const;
    bool merge_strays(std::vector<index_run> &order) const;
    account_entry kept_copy(const account_entry &entry);
    void sort_by_keys(std::vector<index_run> &order) const;

    std::vector<account_entry, large_allocator<account_entry>> entries;
    // What the entries' texts see.
    std::vector<text_buffer> kept_texts;
    // The extra texts that entries' `extra` numbers, from 1, stand for.
    std::vector<std::string_view, large_allocator<std::string_view>> extras;
    // Rebuilt on the next look-up after a sort.
    mutable lowest_index<std::string_view> by_name;
    mutable lowest_index<std::int32_t> by_uid;
    mutable bool indexes_valid = true;
    // Look-ups made by a scan since the indexes were dropped.
    mutable unsigned scans_made = 0;
};

// How a line of the account file finds the entry whose place it takes.
enum class line_matching {
    name_or_uid,  // the lowest-indexed entry with its name or its uid
    name_only,    // --non-unique: the entry with its name; accounts may share a uid
};

// The entry of `table` whose place the load gives the line's `entry`, or
// nullptr when the line is appended. `own_first`: index 0 still holds the
// system's record for user number 0, which a line with its name or with
// uid 0 takes over in either matching.
const account_entry *line_place(const account_table &table, const account_entry &entry, line_matching how,
                                bool own_first);

// True when the line's `entry`, placed over `place` (line_place), takes the
// place of a line of another name: under name_or_uid, a line that shares
// only its uid with the earlier one.
bool takes_over_other_name(const account_table &table, const account_entry *place, const account_entry &entry,
                           bool own_first);

// The run's table, from the load to the end of the run.
extern account_table &accounts;

// Set by the commands that change the table (add, change, remove); the run
// writes the file only when it is set.
extern bool database_changed;

// How the run's load matches lines (--non-unique: name_only). Under
// name_only, add and modify may also give a uid that another account has.
extern line_matching run_matching;
