#pragma once

// What the audit finds: the kinds of finding, each with its word and
// whether it is a fault, and the settings and result of a check. A new
// kind is a row here and in finding.cpp; its rule goes in field_checks.cpp
// or hash_checks.cpp.

#include "account_platform.h"
#include "format.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// What a finding is about. The order is the order of the summary.
enum class finding_kind : unsigned char {
    malformed,       // not an account line: a field count other than 7, a bad number
    dropped,         // a run of comment or blank lines, which a save drops
    replaced,        // a later line takes this line's place in the table
    shared_uid,      // --non-unique: an earlier line of another name has this uid (information)
    bad_name,        // a name that -a refuses and readers of such files refuse or misread
    upper_case_name, // upper case in a name, which -a takes (information)
    empty_password,  // an empty password field
    clear_text,      // a password stored in the clear ("{PLAIN}"), which nginx takes
    locked,          // "!" before the password field (information)
    disabled,        // "*", "x" and the like as the password field (information)
    weak_hash,       // DES, MD5 and their kin, or a cost below the method's default
    bad_hash,        // nothing that this system's crypt(3) can verify
    no_home,         // --local: the home does not exist here (information)
    no_shell,        // --local: the shell does not exist here (information)
    other_scheme,    // a strong scheme that Dovecot takes and crypt(3) does not ("{ARGON2ID}"; information)
    refused_uid,     // a number that the format's server refuses (uid 0 in a Dovecot file)
};
inline constexpr std::size_t finding_kind_count = 16;

// The stable word of a kind, which scripts filter on: "malformed",
// "dropped", "replaced", "shared-uid", "bad-name", "upper-case-name",
// "empty-password", "clear-text", "locked", "disabled", "weak-hash",
// "bad-hash", "no-home", "no-shell", "other-scheme", "refused-uid".
const char *finding_word(finding_kind kind);

// True when a finding of `kind` is a fault (the run's status is then 3),
// false when it is information only.
bool is_fault(finding_kind kind);

struct finding {
    std::uint32_t line = 0;  // in the file, from 1
    finding_kind kind = finding_kind::malformed;
    std::string_view name;   // the line's name as the load reads it; empty for `dropped`
    std::string_view text;   // what is wrong, bytes outside printable ASCII escaped
};

struct check_settings {
    std::vector<std::string> names;  // only the lines of these names; empty: every line
    bool local = false;              // tell of homes and shells that this system lacks
    bool non_unique = false;         // lines match by name only (line_matching::name_only)
    // The file's format: its rules of fields and numbers, and what its
    // readers refuse; passwd when nullptr.
    const account_format *format = nullptr;
};

// Large enough to be worth the large allocations of a load.
using finding_list = std::vector<finding, large_allocator<finding>>;

struct check_result {
    finding_list findings;          // in file order
    std::vector<bool> name_found;   // for each of the settings' names: a line has it
    std::deque<std::string> texts;  // what findings' texts see, where not fixed
};
