#pragma once

// The one engine of the formats that keep their lines (every format but
// passwd): it reads each line of the file and keeps its text; the accounts
// go into the run's table, where the commands find and change them; a save
// writes every line as it was, but the lines of changed accounts (rewritten
// in their place, their unchanged fields byte for byte), drops the lines of
// removed ones and appends new accounts at the end. Accounts are matched by
// name only, and no entry is added that the file does not hold.

#include "account_file.h"
#include "account_table.h"
#include "format.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One line of a kept file.
struct kept_line {
    std::uint32_t number = 0;  // from 1
    std::string_view text;     // without its line end
    std::string_view end;      // "\n", or "" for a last line without one
    line_kind kind = line_kind::other;
    std::string_view name;     // of an account or faulty line (may be empty)
    std::size_t slot = 0;      // the account's index in the table; 0 for none
    account_entry read;        // the account as read, its texts seeing `text`
    std::optional<std::string_view> rest;  // the text after the account's fields
    std::string reason;        // why a faulty line is one
};

class kept_file {
public:
    // Reads `text` (the whole file) as `format` reads it into `table`, which
    // is reset to hold no account: its slot 0 is an entry removed already,
    // whose empty name no command can give. The table keeps `text`. A line
    // holding a NUL byte or ending in a carriage return is faulty, whatever
    // the format: its readers would not read it as written.
    void read(text_buffer text, const account_format &format, account_table &table);

    // Loads the file at `path` (a missing file is an empty one) and reads
    // it as `read` does. Like load_database otherwise.
    load_status load(const std::string &path, const account_format &format, account_table &table,
                     std::string &error);

    // Refuses what the file does not let a command do, naming the lines:
    // when `writes`, a file in which two lines hold one name (a write would
    // have to choose); for each of `names`, a name whose line is faulty or
    // that two lines hold. `shown` is the file as the messages name it. 0,
    // or -1 after the diagnostic.
    int refuse(const std::vector<std::string_view> &names, bool writes, const std::string &shown) const;

    // -l: prints every line of an account named `name` (every account line
    // and faulty line when nullptr), whole, as the file has it.
    void list(const char *name) const;

    // The file's text after the run's changes to `table`. Refuses (nothing,
    // after the diagnostic) a new account whose name a faulty line holds.
    std::optional<std::string> text_after(const account_table &table, const std::string &shown) const;

    // Replaces the file at `path` with text_after, atomically, keeping its
    // mode, owner and ACL. Where the format needs it, the new file's
    // modification time is in another second than the old file's: the save
    // waits for the next second if need be, and never sets a time ahead of
    // the clock. 0, or -1 after the diagnostic.
    int save(const std::string &path, const account_table &table, const std::string &shown) const;

    const std::vector<kept_line> &lines() const { return all_lines; }

private:
    std::string changed_line(const kept_line &line, const account_entry &now,
                             std::optional<std::string_view> now_rest) const;
    std::string new_line(const account_entry &entry, std::optional<std::string_view> rest) const;

    const account_format *format = &dovecot_format;
    std::vector<kept_line> all_lines;
    std::size_t loaded_slots = 1;
};
