#pragma once

// The audit of the account file (`user --check`): what in the file will
// hurt before it does. Each finding is tied to a line of the file; one pass
// over the file's text finds them all, in file order.

#include "account_table.h"
#include "finding.h"

#include <string>
#include <string_view>

// The findings of the account file's `text`, which the findings' names see.
// `first` is the table's first entry (the system's record for user number
// 0): a line may take its place, as the load lets it, without a finding.
check_result check_account_text(std::string_view text, const account_entry &first, const check_settings &settings);

// user --check: reads the account file at `path` once (no lock), prints a
// line "SHOWN:LINE: NAME: word: text" per finding on standard output and,
// unless `quiet`, a summary line. Returns 0 when nothing but information was
// found, 3 when a fault was found, a name has no line, the file cannot be
// read (after a diagnostic; a missing file is an empty one) or the output
// cannot be written.
int check_accounts(const std::string &path, const std::string &shown, const check_settings &settings, bool quiet);
