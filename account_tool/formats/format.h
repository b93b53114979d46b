#pragma once

// The formats of the account file: one small table of rules per format, and
// one engine (kept_file.h) that reads and writes every format but passwd.
//
// passwd is the file that `user` has always kept: its own reading (a later
// line of the same uid takes the place of an earlier one), the system's
// record for uid 0 written on every save, comments dropped, lines sorted by
// uid (account_file.h). The other formats are the files of the servers that
// read them, which their administrators also edit by hand: accounts are
// matched by name only, nothing is added that the file does not hold, and a
// save changes only the lines of the accounts that changed.

#include "account_table.h"
#include "hash_methods.h"
#include "password_field.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What one line of a kept file is to its format.
enum class line_kind {
    other,    // a comment or blank line: kept as it is, no account
    account,  // an account line of the format
    faulty,   // meant as an account line, but not one the format's readers take
};

// The rules of one format. Each format has one of these, in its own file.
struct account_format {
    const char *name;  // as --format and USER_FORMAT give it
    // False only for passwd, which keeps its own reading and writing.
    bool keeps_lines;
    // The fields of an account that its line holds before the rest of the
    // line (extra fields, or whatever the readers ignore): 7, or 2 for
    // htpasswd's "name:hash".
    std::size_t account_fields;
    // Whether the line may carry uid, gid, comment, home and shell at all,
    // and whether the readers refuse a line whose numbers are empty.
    bool has_numbers;
    bool numbers_required;
    // The readers take the rest of the line as space-separated KEY=VALUE
    // fields, which --set-extra and --unset-extra edit one by one.
    bool has_extra_fields;
    // The readers reload the file only when its modification time in whole
    // seconds (or its size) changes: a save must move it on.
    bool needs_new_second;
    // A new account gets a home directory only when one is given: the
    // readers refuse one without (ProFTPD changes into it at the login).
    bool home_required;
    // The readers that refuse a line of uid 0, for --check; nullptr when
    // none does.
    const char *uid_zero_refused_by;
    // What the readers make of a line whose '#' comes after blanks: some
    // take it for an account of that name, blanks and '#' included.
    const char *indented_hash_read_as;
    // The readers end a line at a carriage return as at a line feed (nginx
    // and Apache): a CR LF line is read as meant, though never rewritten.
    bool cr_ends_line;
    // The hash method, and the prefix crypt(3) is asked for, of new
    // passwords when neither --method nor USER_METHOD chose one.
    const char *default_method;
    const char *default_prefix;  // "" for the method's own

    // Reads one line (without its line end; no NUL, no CR) into `entry`,
    // whose texts then see `line`, and `rest` (the text after the account's
    // fields and the ':' before it; nothing when the line ends with them).
    // For `faulty`, `reason` says what the readers would do with the line.
    line_kind (*read_line)(std::string_view line, account_entry &entry, std::optional<std::string_view> &rest,
                           std::string &reason);

    // The readers take Dovecot's scheme names before a hash ({SHA512-CRYPT}):
    // new hashes carry one, and a method that crypt(3) does not verify
    // (Argon2id) may be chosen.
    bool scheme_names;

    // Who reads the password field, and so where a lock mark goes.
    field_readers password_readers;
};

extern const account_format passwd_format;
extern const account_format dovecot_format;
extern const account_format proftpd_format;
extern const account_format htpasswd_format;

// A blank line, or a comment: '#' in the first column, the only place
// where nginx, Dovecot and ProFTPD take it as one.
bool holds_no_account(std::string_view line);

// A line whose first byte that is no blank or tab is a '#', after blanks:
// a comment to its writer, an account to most readers.
bool has_indented_hash(std::string_view line);

// The format named `name` exactly, or nullptr.
const account_format *find_format(std::string_view name);

// "passwd, dovecot, proftpd or htpasswd", for messages.
const char *format_names();

// The run's format: passwd unless --format or USER_FORMAT chose another.
extern const account_format *run_format;

// The password field that `format` stores for a new hash made by `method`
// (bare, as crypt(3) or libsodium gave it): with the scheme name that its
// readers verify it by where they take names (password_field::for_new_hash).
std::string format_password_field(const account_format &format, const hash_method &method, std::string_view hash);

// The field `index` of an account line (0 the name ... 6 the shell) as the
// format writes it: numbers in decimal, or empty where the file had none.
std::string field_text(const account_entry &entry, std::size_t index);

// A line of these formats split at its first `count` colons: the fields
// (at most `count`), and the rest after the `count`-th colon, if any.
struct split_line {
    std::string_view fields[7];
    std::size_t count = 0;
    std::optional<std::string_view> rest;
};
split_line split_fields(std::string_view line, std::size_t count);

// What every kept format's reading of an account line shares. The line is
// split at its first `count` colons, and `entry` cleared and named: a faulty
// line still reports its name. A line of fewer than `least` fields is faulty
// for the reason `too_few` gives, then one whose name is empty; checked in
// that order, so that a line faulty both ways tells the same reason in every
// format. Otherwise `entry` takes the password and the comment, home and
// shell (empty where the line has no such fields), and the split comes back
// for the format to read the numbers and the rest from it.
std::optional<split_line> read_shared_fields(std::string_view line, std::size_t count, std::size_t least,
                                             std::string (*too_few)(std::size_t fields), account_entry &entry,
                                             std::string &reason);

// The extra fields of a Dovecot line (`extra`, space separated) with the
// field KEY set to `value` (replacing the first field of that key, else
// appended), or with every field of that key removed when `value` is
// nothing. The other fields keep their bytes.
std::string edit_extra_fields(std::string_view extra, std::string_view key, std::optional<std::string_view> value);

// Why KEY or VALUE cannot be an extra field of a Dovecot line ("it holds a
// blank", ...), or nullptr when it can.
const char *extra_key_fault(std::string_view key);
const char *extra_value_fault(std::string_view value);
