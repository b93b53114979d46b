#include "format.h"

#include "new_account.h"

#include <cstring>

// Dovecot's passwd-file: "name:password:uid:gid:gecos:home:shell:extra",
// where every field after the password may be empty or missing (Dovecot's
// default_fields or userdb settings supply them) and the extra fields are
// space-separated KEY=VALUE pairs (userdb_quota_rule=*:storage=2G). A
// password field may begin with the name of its scheme ({SHA512-CRYPT}).

namespace {

// An empty number is Dovecot's "not given"; anything else must be one, or
// Dovecot refuses the whole user ("invalid UID").
bool read_number(std::string_view field, std::int32_t &number, bool &empty)
{
    empty = field.empty();
    number = 0;
    if (empty)
        return true;
    std::optional<std::int32_t> read = parse_account_number(field);
    if (!read)
        return false;
    number = *read;
    return true;
}

line_kind read_dovecot_line(std::string_view line, account_entry &entry, std::optional<std::string_view> &rest,
                            std::string &reason)
{
    // Every field after the password may be missing.
    auto too_few = [](std::size_t) -> std::string {
        return "no ':' after the name: Dovecot finds no password in it";
    };
    std::optional<split_line> split = read_shared_fields(line, 7, 2, too_few, entry, reason);
    if (!split)
        return line_kind::faulty;
    if (!read_number(split->fields[2], entry.uid, entry.uid_empty)) {
        reason = "the uid `" + std::string(split->fields[2]) + "' is not a number, which Dovecot refuses";
        return line_kind::faulty;
    }
    if (!read_number(split->fields[3], entry.gid, entry.gid_empty)) {
        reason = "the gid `" + std::string(split->fields[3]) + "' is not a number, which Dovecot refuses";
        return line_kind::faulty;
    }
    rest = split->rest;
    return line_kind::account;
}

} // namespace

const account_format dovecot_format = {
    .name = "dovecot",
    .keeps_lines = true,
    .account_fields = 7,
    .has_numbers = true,
    .numbers_required = false,
    .has_extra_fields = true,
    // Dovecot 2.3 reloads a passwd-file when its mtime (seconds) or size
    // changes: two changes in one second of equal size would go unseen.
    .needs_new_second = true,
    .home_required = false,
    .uid_zero_refused_by = "Dovecot refuses uid 0 (\"invalid UID\")",
    .indented_hash_read_as = "blanks before a '#': Dovecot's passwd-file takes the line for an account of that name, "
                             "blanks and '#' included (logins by it need an auth_username_chars that allows them)",
    .cr_ends_line = false,
    .default_method = "sha512",
    .default_prefix = "",
    .read_line = read_dovecot_line,
    .scheme_names = true,
    .password_readers = field_readers::crypt_and_dovecot,
};
