#pragma once

// --batch: the accounts of an add or change run come from standard input,
// one line each, instead of the command line and the password prompts.
//
// A line is "name:password", or for add the seven fields of the account
// file ("name:password:uid:gid:comment:home:shell"), where an empty uid,
// gid, comment, home or shell takes add's default, and after a further ':'
// the account's extra text (the rest of the line, ':' and all). A line ends at its line
// feed; the last one may lack it. A carriage return before the line feed
// (a file with CR LF line ends) fails the line instead of becoming part of
// the password or the shell. Empty lines and lines that begin with '#' hold
// no account and are skipped, as in the account file.

#include "password_commands.h"

#include <cstddef>
#include <string>
#include <string_view>

enum class batch_command { add, change };

// One line of a batch, split. The views see the line.
struct batch_line {
    std::string_view name;
    std::string_view password;
    entry_fields fields;  // the seven-field form's non-empty uid, gid, comment, home, shell, extra
};

// Splits `line` (without its line feed) for `command`. False when the line is
// malformed, `error` then saying how: without quoting the password, which
// may be a secret. `hashed`: the password must be a ready password field
// (is_ready_password_field). Whether the name exists is the command's
// business, not the line's.
bool parse_batch_line(std::string_view line, batch_command command, bool hashed, batch_line &out,
                      std::string &error);

// For reading a batch: true when `text` holds a NUL byte from `from` on, or
// a complete line from `from` on that parse_batch_line refuses; `from` moves
// past the complete lines looked at. Input that is no batch at all (a
// binary file, a device) is then read no further than its first bad line.
bool malformed_line_read(std::string_view text, std::size_t &from, batch_command command, bool hashed);

// Runs `command` for every account line of `input`, in order: add_user or
// change_user with the line's password, hashed as `how` says unless
// `hashed`, and for add the line's fields over `defaults`, new uids found
// through `search`. 0 when every line
// succeeded; else -1 after a diagnostic that names the line ("line 3: ...")
// at the first line that is malformed, repeats an earlier line's name or
// fails its command. The caller writes nothing then.
int run_batch(std::string_view input, batch_command command, bool hashed, const hashing &how,
              const entry_fields &defaults, uid_search &search);
