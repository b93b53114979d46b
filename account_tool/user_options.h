#pragma once

// What the command line asks of `user`: read once by parse_options, then
// completed and checked by the choices of format and method
// (run_choices.cpp) before user_main dispatches it. Only the run includes
// this.

#include "format.h"
#include "hash_methods.h"
#include "password_commands.h"

#include <cstdint>
#include <optional>
#include <string>

enum class command { none, add, change, list, remove, test, modify, lock, unlock, check };

// Every command but list, test and check may write the file, so they hold its lock.
inline bool may_write(command chosen)
{
    return chosen != command::none && chosen != command::list && chosen != command::test &&
           chosen != command::check;
}

inline bool sets_passwords(command chosen)
{
    return chosen == command::add || chosen == command::change;
}

// What the command line asks for.
struct run_options {
    command chosen = command::none;  // a later command option replaces an earlier one
    std::string database_path;
    bool quiet = false;
    const hash_method *method = nullptr;  // nullptr: the default (USER_METHOD, else DES)
    std::optional<unsigned long> cost;    // checked against the method once it is known
    bool batch = false;
    bool hashed = false;
    entry_fields fields;  // for add and modify
    std::optional<std::int32_t> first_uid;  // where add's search for a free uid starts
    bool local = false;   // --check also looks for homes and shells here
    bool non_unique = false;  // lines match by name only; accounts may share a uid
    const account_format *format = nullptr;  // --format; else USER_FORMAT's, else passwd
    bool directory_given = false;  // -d
    bool file_given = false;       // -f, --file
    bool format_method = false;    // `method` is the format's default, not chosen
    const char *method_source = "--method";  // where `method` was named, for messages
};

// Reads the options of argv into `options`; optind is then the index of the
// first account name. The run's exit status when an option ends it (help,
// version, an unknown option, a bad method, no command), else nothing.
std::optional<int> parse_options(int argc, char **argv, run_options &options);

// Without --method, a command that sets passwords takes the method named by
// USER_METHOD, if set. The environment's default matters only to those
// commands, so a stale one does not break a listing. False after the
// diagnostic when the name is bad.
bool take_method_default(run_options &options);

// A method whose hashes only readers of scheme names verify (Argon2id,
// which crypt(3) does not know) fits only a format whose readers take them.
// False after the diagnostic.
bool method_fits_format(const run_options &options);

// The run's format: --format's, else USER_FORMAT's, else passwd. False
// after the diagnostic when USER_FORMAT names none.
bool take_format_default(run_options &options);

// The rules of the format that some options break; `names` is the number of
// account names. False after the diagnostic.
bool options_fit_format(const run_options &options);

// The options that only make sense together, checked once all are read;
// `names` is the number of account names. False after the diagnostic.
bool options_agree(const run_options &options, int names);

// The hashing of the run's new passwords: the method (USER_METHOD's or
// DES, without --method) and the cost, which must be one the method takes.
// Nothing after the diagnostic when it is not.
std::optional<hashing> run_hashing(const run_options &options);
