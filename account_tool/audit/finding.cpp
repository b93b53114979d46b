/*
 * Gives each kind of finding its word and tells faults from information.
 */
#include "finding.h"

namespace {

// Indexed by the kind's value, so the order must match finding_kind.
constexpr const char *kind_words[finding_kind_count] = {
    "malformed",      "dropped",  "replaced",  "shared-uid", "bad-name", "upper-case-name", "empty-password",
    "clear-text",     "locked",   "disabled",  "weak-hash",  "bad-hash", "no-home",         "no-shell",
    "other-scheme",   "refused-uid",
};

} // namespace

const char *finding_word(finding_kind kind)
{
    return kind_words[static_cast<std::size_t>(kind)];
}

bool is_fault(finding_kind kind)
{
    // A kind not listed here counts as a fault, so a new informational kind needs a case.
    switch (kind) {
    case finding_kind::dropped:
    case finding_kind::upper_case_name:
    case finding_kind::shared_uid:
    case finding_kind::locked:
    case finding_kind::disabled:
    case finding_kind::no_home:
    case finding_kind::no_shell:
    case finding_kind::other_scheme:
        return false;
    default:
        return true;
    }
}
