#pragma once

// The command routines of `user` that set or test a password, or change an
// account's other fields: add, change, test, modify, lock and unlock.
// Called as those of account_commands.h are: once per account name, 0 or -1
// after their own diagnostic.

#include "hash_methods.h"
#include "new_account.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The fields that add gives a new account instead of its defaults, or that
// modify changes; a field not given keeps its default (add) or its value
// (modify). Numbers are from 0 to 2147483647.
struct entry_fields {
    std::optional<std::int32_t> uid;
    std::optional<std::int32_t> gid;
    std::optional<std::string> comment;
    std::optional<std::string> home;
    std::optional<std::string> shell;
    // The text after the seventh field, without the ':' before it; empty
    // means none.
    std::optional<std::string> extra;
    // --set-extra=KEY=VALUE (a value) and --unset-extra=KEY (none), in
    // order: one extra field each, the others kept.
    std::vector<std::pair<std::string, std::optional<std::string>>> extra_edits;

    bool any() const { return uid || gid || comment || home || shell || extra || !extra_edits.empty(); }
};

// A new password that the run already holds (a line of a batch), taken
// instead of asking. `hashed`: `text` is a ready password field that
// is_ready_password_field accepts, stored as it is.
struct given_password {
    std::string_view text;
    bool hashed = false;
};

// Where add looks for a free uid: every number from the run's first one
// (first_free_uid, or --first-uid) below `from` is known to be taken. A run
// never gives a number back (a removed entry keeps its uid), so each search
// goes on where the last one stopped instead of starting again.
struct uid_search {
    std::int32_t from = first_free_uid;
};

// -a: adds an account. Its password is asked for (twice) unless `given`
// holds it; it is hashed as `how` says unless it is a ready one. Its uid is
// the smallest free one from the run's first (found through `search`), its
// gid the same, its home and shell from the environment, its comment and
// extra text empty, except for what `fields` gives. Refuses before any prompt a name that exists or
// that the file cannot hold, a uid that another entry holds, and a text
// field that the file cannot hold.
int add_user(const char *name, const hashing &how, const entry_fields &fields, uid_search &search,
             const given_password *given = nullptr);

// -c: gives an existing account a new password, asked for unless `given`
// holds it.
int change_user(const char *name, const hashing &how, const given_password *given = nullptr);

// -t: asks for the account's password; 0 when it matches the stored one.
// A locked password field ("!" before the hash) matches nothing.
int test_user(const char *name);

// --modify: changes the fields given in `fields` (at least one) of an
// existing account; its password and the other fields stay. A uid or gid
// given is written as a number even where the file had the field empty; an
// empty extra text takes the account's away. Refuses a uid that another
// entry holds and a text that the file cannot hold.
int modify_user(const char *name, const entry_fields &fields);

// --lock: puts '!' before the password field, so that no password matches
// it. An account that is locked already stays as it is (0, no change).
int lock_user(const char *name);

// --unlock: takes one leading '!' away again; an account that is not locked
// stays as it is (0, no change). Refuses a password field that is "!"
// alone, which would be left empty: an account without a password.
int unlock_user(const char *name);
