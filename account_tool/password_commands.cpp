#include "password_commands.h"

#include "account_table.h"
#include "diagnostics.h"
#include "hash_methods.h"
#include "new_account.h"
#include "passwords.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// The account that change and test work on, once `read` has put the
// password typed for it in `password`; nullptr after the diagnostic when
// there is no such account or no password was entered.
const account_entry *existing_account(const char *name,
                                      password_status (*read)(const std::string &name, std::string &password),
                                      std::string &password)
{
    const account_entry *entry = accounts.find_by_name(name);
    if (entry == nullptr) {
        print_error("No such user `%s'\n", name);
        return nullptr;
    }
    if (!entry_succeeded(read(name, password), name))
        return nullptr;
    return entry;
}

// The new hash for `password` with a fresh salt of the run's method; empty
// (after a diagnostic) when the system's random source failed or libcrypt
// refused, which it does not for DES salts of our alphabet. For DES, warns
// first of what it ignores.
std::string new_hash(const std::string &password, const char *name)
{
    if (new_password_method != &des_method) {
        std::string error;
        std::string setting = make_setting(*new_password_method, error);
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

// Home and shell come from the environment; a value that the account file
// cannot hold is refused before any prompt, instead of being written into
// a line that reads back as something else.
bool path_refused(const char *name, const char *what, const std::string &value, const char *source)
{
    if (path_fits_file(value))
        return false;
    print_error("Cannot add `%s': the %s `%s' from %s does not fit the account file "
                "(':' only as a drive letter's colon, no line end, no leading '$')\n",
                name, what, value.c_str(), source);
    return true;
}

} // namespace

int add_user(const char *name)
{
    if (!name_fits_file(name)) {
        print_error("Cannot add `%s': a user name must not be empty, begin with a blank, "
                    "a tab or '#', or hold ':' or a line end\n",
                    name);
        return -1;
    }
    if (accounts.find_by_name(name) != nullptr) {
        print_error("User %s already exists, use -c to change password\n", name);
        return -1;
    }

    // The entry sees these texts until append_entry copies them.
    std::string home = compose_home(environment("HOME"), name);
    std::string shell = choose_shell(environment("SHELL"), environment("EMX_SHELL"), environment("COMSPEC"));
    if (path_refused(name, "home directory", home, environment("HOME") ? "HOME" : "the default"))
        return -1;
    const char *shell_source = "the environment";
    for (const char *variable : {"SHELL", "EMX_SHELL", "COMSPEC"}) {
        if (environment(variable)) {
            shell_source = variable;
            break;
        }
    }
    if (path_refused(name, "shell", shell, shell_source))
        return -1;

    std::string password;
    secret_scope wipe_password(password);
    if (!entry_succeeded(read_new_password(name, password), name))
        return -1;
    std::string hash = new_hash(password, name);
    if (hash.empty())
        return -1;

    // Every entry's number counts, removed entries' too: a number given up
    // in this run is free only once the file has been written without it.
    std::vector<std::int32_t, large_allocator<std::int32_t>> taken;
    taken.reserve(accounts.size());
    for (const account_entry &existing : accounts)
        taken.push_back(existing.uid);
    std::int32_t uid = smallest_free_uid(taken);
    if (uid < 0) {
        print_error("User database is full\n");
        return -1;
    }
    accounts.append_entry({name, hash, uid, uid, "", home, shell});
    database_changed = true;
    return 0;
}

int change_user(const char *name)
{
    std::string password;
    secret_scope wipe_password(password);
    const account_entry *entry = existing_account(name, read_new_password, password);
    if (entry == nullptr)
        return -1;
    std::string hash = new_hash(password, name);
    if (hash.empty())
        return -1;
    accounts.set_password(*entry, hash);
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
    if (password_matches(password, std::string(entry->password)))
        return 0;
    print_error("Bad password for `%s'\n", name);
    return -1;
}
