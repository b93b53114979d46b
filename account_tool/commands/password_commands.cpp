#include "password_commands.h"

#include "account_table.h"
#include "diagnostics.h"
#include "escaped_text.h"
#include "format.h"
#include "hash_methods.h"
#include "new_account.h"
#include "password_field.h"
#include "passwords.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sodium.h>
#include <string_view>
#include <vector>

namespace {

std::optional<std::string_view> environment(const char *name)
{
    const char *value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string_view(value);
}

// A password entry that gave no password ends the command: the run then
// writes nothing. An empty line is a password; the end of the input is not,
// or `user -a joe </dev/null` would make an account without one. False
// after the diagnostic.
bool entry_succeeded(password_status status, const char *name)
{
    if (status == password_status::ok)
        return true;
    if (status == password_status::end_of_input)
        print_error("End of input at the password prompt for `%s'\n", name);
    else
        print_error("Cannot read the password for `%s': %s\n", name, std::strerror(errno));
    return false;
}

// The entry named `name`, or nullptr after "No such user".
const account_entry *named_entry(const char *name)
{
    const account_entry *entry = accounts.find_by_name(name);
    if (entry == nullptr)
        print_error("No such user `%s'\n", name);
    return entry;
}

// The account that test works on, once `read` has put the
// password typed for it in `password`; nullptr after the diagnostic when
// there is no such account or no password was entered.
const account_entry *existing_account(const char *name,
                                      password_status (*read)(const std::string &name, std::string &password),
                                      std::string &password)
{
    const account_entry *entry = named_entry(name);
    if (entry == nullptr)
        return nullptr;
    if (!entry_succeeded(read(name, password), name))
        return nullptr;
    return entry;
}

// The new hash for `password` with a fresh salt of the run's method and
// cost; empty (after a diagnostic) when the system's random source failed
// or libcrypt refused, which it does not for DES salts of our alphabet. For
// DES, warns first of what it ignores.
std::string new_hash(const std::string &password, const char *name, const hashing &how)
{
    if (password.size() > longest_password) {
        print_error("Cannot hash the password for `%s': it is %zu bytes long, and crypt(3) takes at most %zu\n", name,
                    password.size(), longest_password);
        return {};
    }
    if (how.method->scheme != nullptr) {
        // libsodium's own string, which Dovecot's ARGON2ID scheme reads.
        char hash[crypto_pwhash_STRBYTES];
        unsigned long long passes = how.cost != 0 ? how.cost : crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE;
        if (sodium_init() < 0
            || crypto_pwhash_argon2id_str(hash, password.data(), password.size(), passes,
                                          crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE)
                   != 0) {
            print_error("Cannot hash the password for `%s': crypto_pwhash_argon2id_str: %s\n", name,
                        std::strerror(errno));
            return {};
        }
        return hash;
    }
    if (how.method != &des_method) {
        std::string error;
        std::string setting = make_setting(how, error);
        std::string hash = setting.empty() ? std::string() : hash_password(password, setting);
        if (hash.empty())
            print_error("Cannot hash the password for `%s': %s\n", name,
                        setting.empty() ? error.c_str() : std::strerror(errno));
        return hash;
    }
    warn_of_ignored_password_bits(password, name);
    std::string salt = make_salt();
    if (salt.empty()) {
        print_error("Cannot draw a salt for `%s': %s\n", name, std::strerror(errno));
        return salt;
    }
    std::string hash = hash_password(password, salt);
    if (hash.empty())
        print_error("Cannot hash the password for `%s': %s\n", name, std::strerror(errno));
    return hash;
}

// The password field that add or change stores: `given` as it is when it
// is a ready one, else the hash of `given` or of a password asked for now.
// Empty after a diagnostic when none could be had.
std::string new_password_field(const char *name, const hashing &how, const given_password *given,
                               password_status (*ask)(const std::string &name, std::string &password))
{
    if (given != nullptr && given->hashed)
        return std::string(given->text);
    std::string password;
    secret_scope wipe_password(password);
    if (given != nullptr)
        password = given->text;
    else if (!entry_succeeded(ask(name, password), name))
        return {};
    return new_hash(password, name, how);
}

// A home, shell or comment that the account file cannot hold is refused
// before any prompt, instead of being written into a line that reads back
// as something else. True after the diagnostic, which shows the value with
// its control bytes escaped: it came from an option or the environment,
// never from a batch line, whose fields parse_batch_line has checked.
bool path_refused(const char *verb, const char *name, const char *what, const std::string &value, const char *source)
{
    const char *fault = path_fault(value);
    if (fault == nullptr)
        return false;
    print_error("Cannot %s `%s': the %s `%s' from %s does not fit the account file: %s\n", verb, name, what,
                escaped_text(value).c_str(), source, fault);
    return true;
}

bool extra_refused(const char *verb, const char *name, const std::optional<std::string> &extra)
{
    if (!extra || extra_fits_file(*extra))
        return false;
    print_error("Cannot %s `%s': the text after the seventh field holds a line end, NUL or other "
                "control byte, which the account file cannot hold\n",
                verb, name);
    return true;
}

bool comment_refused(const char *verb, const char *name, const std::optional<std::string> &comment)
{
    const char *fault = comment ? comment_fault(*comment) : nullptr;
    if (fault == nullptr)
        return false;
    print_error("Cannot %s `%s': the comment `%s' from --comment does not fit the account file: %s\n", verb, name,
                escaped_text(*comment).c_str(), fault);
    return true;
}

// True, after the diagnostic, when an entry other than `self` holds `uid`:
// removed entries too, whose numbers stay taken until the file is written.
bool uid_refused(const char *verb, const char *name, std::int32_t uid, const account_entry *self)
{
    // --non-unique: the load matches lines by name only, so accounts that
    // share a uid are all kept, as in the virtual-user files of mail and
    // FTP servers.
    if (run_matching == line_matching::name_only)
        return false;
    const account_entry *holder = accounts.find_by_uid(uid);
    if (holder == nullptr || holder == self)
        return false;
    if (holder->name.empty())
        print_error("Cannot %s `%s': uid %d belongs to an account removed in this run\n", verb, name, uid);
    else
        print_error("Cannot %s `%s': uid %d already belongs to `%.*s'\n", verb, name, uid,
                    static_cast<int>(holder->name.size()), holder->name.data());
    return true;
}

} // namespace

int add_user(const char *name, const hashing &how, const entry_fields &fields, uid_search &search,
             const given_password *given)
{
    // Shown escaped: a refused name may hold bytes that a terminal acts on.
    if (unsigned faults = name_traits(name) & refused_name_traits; faults != 0) {
        print_error("Cannot add `%s': %s (a user name is 1 to 32 bytes of printable ASCII without blanks, "
                    "and begins with neither '-' nor '+')\n",
                    escaped_text(name).c_str(), name_fault_reasons(faults, name).c_str());
        return -1;
    }
    if (!name_fits_file(name)) {
        print_error("Cannot add `%s': a user name must not begin with '#' or hold ':'\n", name);
        return -1;
    }
    if (accounts.find_by_name(name) != nullptr) {
        print_error("User %s already exists, use -c to change password\n", name);
        return -1;
    }
    if (fields.uid && uid_refused("add", name, *fields.uid, nullptr))
        return -1;

    // The entry sees these texts until append_entry copies them. A server's
    // file gets no home or shell from the environment of whoever runs this:
    // its server has defaults of its own, which a value here would override.
    const account_format &format = *run_format;
    if (format.home_required && !fields.home) {
        print_error("Cannot add `%s': a %s account needs a home directory, which its server changes into at the "
                    "login: give it with --home\n",
                    name, format.name);
        return -1;
    }
    std::string home = format.keeps_lines ? fields.home.value_or("")
                                          : fields.home.value_or(compose_home(environment("HOME"), name));
    std::string shell =
        format.keeps_lines
            ? fields.shell.value_or("")
            : fields.shell.value_or(choose_shell(environment("SHELL"), environment("EMX_SHELL"), environment("COMSPEC")));
    const char *home_source = fields.home ? "--home" : environment("HOME") ? "HOME" : "the default";
    if (path_refused("add", name, "home directory", home, home_source))
        return -1;
    const char *shell_source = fields.shell ? "--shell" : "the environment";
    for (const char *variable : {"SHELL", "EMX_SHELL", "COMSPEC"}) {
        if (fields.shell)
            break;
        if (environment(variable)) {
            shell_source = variable;
            break;
        }
    }
    if (path_refused("add", name, "shell", shell, shell_source) || comment_refused("add", name, fields.comment)
        || extra_refused("add", name, fields.extra))
        return -1;

    std::string password = new_password_field(name, how, given, read_new_password);
    if (password.empty())
        return -1;
    if (given == nullptr || !given->hashed)
        password = format_password_field(format, *how.method, password);

    // A Dovecot account leaves its numbers to Dovecot unless given.
    bool numbers_empty = format.keeps_lines && !format.numbers_required;
    // Every entry's number counts, removed entries' too: a number given up
    // in this run is free only once the file has been written without it.
    std::int32_t uid = fields.uid.value_or(-1);
    if (!fields.uid && !numbers_empty) {
        while (search.from <= last_free_uid && accounts.find_by_uid(search.from) != nullptr)
            ++search.from;
        if (search.from > last_free_uid) {
            print_error("User database is full\n");
            return -1;
        }
        uid = search.from;
    }
    // The entry's texts are views: each must outlive the append.
    const std::string comment = fields.comment.value_or("");
    account_entry entry{name, password, std::max(uid, 0), fields.gid.value_or(std::max(uid, 0)), comment, home, shell};
    entry.uid_empty = numbers_empty && !fields.uid;
    entry.gid_empty = numbers_empty && !fields.gid;
    if (numbers_empty && !fields.gid)
        entry.gid = 0;
    accounts.append_entry(entry);
    std::string extra = fields.extra.value_or("");
    for (const auto &[key, value] : fields.extra_edits)
        extra = edit_extra_fields(extra, key, value);
    if (!extra.empty())
        accounts.set_extra(accounts[accounts.size() - 1], extra);
    database_changed = true;
    return 0;
}

int change_user(const char *name, const hashing &how, const given_password *given)
{
    const account_entry *entry = named_entry(name);
    if (entry == nullptr)
        return -1;
    // Without a chosen method, a new password keeps the strength of the
    // old: the account's method and cost, not the DES of the default.
    password_field current = password_field::parse(entry->password);
    hashing like = how.chosen ? how : current.hashing_like();
    // In a server's file, a field of no method of this system's (htpasswd's
    // $apr1$, {SSHA}) gets the format's default, not DES.
    if (!how.chosen && like.method == &des_method && how.method != &des_method
        && current.judge().family != hash_family::des)
        like = how;
    std::string password = new_password_field(name, like, given, read_new_password);
    if (password.empty())
        return -1;
    // A Dovecot file keeps the scheme's name before the new hash, so that
    // its readers go on reading it as the administrator chose (a name of
    // another method gives way to the new method's). A given ready field
    // that names its own scheme is stored as it is.
    // A method that crypt(3) does not verify (Argon2) brings its own name,
    // and a field of another scheme (Argon2, clear text) takes the format's.
    bool ready = given != nullptr && given->hashed;
    // nginx and Apache read no such name: the new hash goes bare there.
    bool keeps_name = current.names_crypt_scheme() && run_format->password_readers != field_readers::web;
    if (ready && run_format->password_readers == field_readers::web)
        password = password_field::parse(password).text();
    else if (ready || (keeps_name && like.method->scheme == nullptr))
        password = current.with_hash(password).text();
    else
        password = format_password_field(*run_format, *like.method, password);
    accounts.set_password(*entry, password);
    database_changed = true;
    return 0;
}

int test_user(const char *name)
{
    std::string password;
    secret_scope wipe_password(password);
    const account_entry *entry = existing_account(name, read_password, password);
    if (entry == nullptr)
        return -1;
    password_field field = password_field::parse(entry->password);
    // "Bad password" would send the administrator after a typing error.
    if (const char *what = field.unverifiable()) {
        std::string_view scheme(what);
        scheme = scheme.substr(0, scheme.find(':'));
        print_error("Cannot verify the password of `%s': its password field holds %.*s, which user cannot verify\n",
                    name, static_cast<int>(scheme.size()), scheme.data());
        return -1;
    }
    if (field.matches(password, run_format->password_readers))
        return 0;
    print_error("Bad password for `%s'\n", name);
    return -1;
}

int modify_user(const char *name, const entry_fields &fields)
{
    const account_entry *entry = named_entry(name);
    if (entry == nullptr)
        return -1;
    if (fields.uid && uid_refused("modify", name, *fields.uid, entry))
        return -1;
    if ((fields.home && path_refused("modify", name, "home directory", *fields.home, "--home"))
        || (fields.shell && path_refused("modify", name, "shell", *fields.shell, "--shell"))
        || comment_refused("modify", name, fields.comment) || extra_refused("modify", name, fields.extra))
        return -1;
    account_entry changed = *entry;
    changed.uid = fields.uid.value_or(entry->uid);
    changed.gid = fields.gid.value_or(entry->gid);
    changed.uid_empty = entry->uid_empty && !fields.uid;
    changed.gid_empty = entry->gid_empty && !fields.gid;
    if (fields.comment)
        changed.comment = *fields.comment;
    if (fields.home)
        changed.home = *fields.home;
    if (fields.shell)
        changed.shell = *fields.shell;
    accounts.replace_entry(*entry, changed);
    // The entry keeps its place: `entry` is the changed one now.
    if (fields.extra)
        accounts.set_extra(*entry, fields.extra->empty() ? std::nullopt : std::optional<std::string_view>(*fields.extra));
    if (!fields.extra_edits.empty()) {
        std::string_view old = accounts.extra_of(*entry).value_or("");
        std::string extra(old);
        for (const auto &[key, value] : fields.extra_edits)
            extra = edit_extra_fields(extra, key, value);
        // A key that the line does not hold leaves it as it is.
        if (extra != old)
            accounts.set_extra(*entry, extra.empty() ? std::nullopt : std::optional<std::string_view>(extra));
    }
    database_changed = true;
    return 0;
}

// Locks or unlocks the account `name` (password_field::lock, unlock).
static int set_lock(const char *name, bool lock)
{
    const account_entry *entry = named_entry(name);
    if (entry == nullptr)
        return -1;
    password_field field = password_field::parse(entry->password);
    std::string why;
    if (!(lock ? field.lock(why, run_format->password_readers) : field.unlock(why))) {
        print_error("Cannot %s `%s': %s\n", lock ? "lock" : "unlock", name, why.c_str());
        return -1;
    }
    std::string text = field.text();
    if (text != entry->password) {
        accounts.set_password(*entry, text);
        database_changed = true;
    }
    return 0;
}

int lock_user(const char *name)
{
    return set_lock(name, true);
}

int unlock_user(const char *name)
{
    return set_lock(name, false);
}
