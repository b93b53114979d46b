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
// no account and are skipped, as in the account file. A message about a
// line names its number and the field, never the field's text: a password
// that holds ':' spreads over the fields after it.

#include "password_commands.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The account lines of a batch, taken from its input as it is read. A
// batch is applied whole or not at all, so reading ends at the first line
// that fails it, and the run then writes nothing: a NUL byte anywhere (a
// comment line included, which reading on past it could not tell from the
// end of a string), or an account line that parse_batch_line refuses.
// Comment and empty lines are looked at byte by byte and kept nowhere, so
// the memory of a batch is bounded by its account lines, whatever its
// comments. Everything kept is wiped when the reader goes.
class batch_reader {
public:
    batch_reader(batch_command command, bool hashed) : command(command), hashed(hashed) {}
    ~batch_reader();
    batch_reader(const batch_reader &) = delete;
    batch_reader &operator=(const batch_reader &) = delete;

    // Takes the next bytes of the input. False once a line has failed the
    // batch (bad_line and error then say which and why): the rest of the
    // input need not be read.
    bool take(std::string_view piece);

    // Takes the end of the input, and with it a last line without its line
    // feed. False as take.
    bool finish();

    // The number (from 1) of the line that failed the batch, 0 while none has.
    std::size_t bad_line() const { return failed_line; }
    // Why it failed, without quoting anything of the line.
    const std::string &error() const { return failure; }

    // The account lines taken, in input order: each with its line feed,
    // and its number in the input.
    std::string_view accounts() const { return {kept.data(), kept_size}; }
    const std::vector<std::size_t> &line_numbers() const { return numbers; }

private:
    enum class line_kind { at_start, comment, account };

    bool fail(std::string reason);
    // Checks the account line that ends at kept_size, and keeps it.
    bool end_account_line();
    // Appends to `kept`, growing it by hand so the old buffer is wiped.
    void keep(std::string_view bytes);

    batch_command command;
    bool hashed;
    std::string kept;  // its size is its capacity: what is used ends at kept_size
    std::size_t kept_size = 0;
    std::size_t line_start = 0;  // where the line being read begins in `kept`
    std::vector<std::size_t> numbers;
    std::size_t line_number = 1;
    line_kind kind = line_kind::at_start;
    std::size_t failed_line = 0;
    std::string failure;
};

// Runs `command` for every account line that `lines` took, in order:
// add_user or change_user with the line's password, hashed as `how` says
// unless `hashed`, and for add the line's fields over `defaults`. 0 when
// every line succeeded; else -1 after a diagnostic that names the line
// ("line 3: ...") at the first line that repeats an earlier line's name or
// fails its command. New uids are found through `search`. The caller
// writes nothing then.
int run_batch(const batch_reader &lines, batch_command command, bool hashed, const hashing &how,
              const entry_fields &defaults, uid_search &search);
