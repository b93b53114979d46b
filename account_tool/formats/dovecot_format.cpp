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
    split_line split = split_fields(line, 7);
    entry = {};
    entry.name = split.fields[0];
    if (split.count < 2) {
        reason = "no ':' after the name: Dovecot finds no password in it";
        return line_kind::faulty;
    }
    if (entry.name.empty()) {
        reason = "the name is empty";
        return line_kind::faulty;
    }
    entry.password = split.fields[1];
    if (!read_number(split.fields[2], entry.uid, entry.uid_empty)) {
        reason = "the uid `" + std::string(split.fields[2]) + "' is not a number, which Dovecot refuses";
        return line_kind::faulty;
    }
    if (!read_number(split.fields[3], entry.gid, entry.gid_empty)) {
        reason = "the gid `" + std::string(split.fields[3]) + "' is not a number, which Dovecot refuses";
        return line_kind::faulty;
    }
    entry.comment = split.fields[4];
    entry.home = split.fields[5];
    entry.shell = split.fields[6];
    rest = split.rest;
    return line_kind::account;
}

// The scheme name Dovecot verifies each crypt(3) method under; {CRYPT}
// takes whatever crypt(3) does (yescrypt among them).
std::string dovecot_password_field(const hash_method &method, std::string_view hash)
{
    struct scheme_of {
        const char *method;
        const char *scheme;
    };
    constexpr scheme_of schemes[] = {
        {"des", "{DES-CRYPT}"},         {"md5", "{MD5-CRYPT}"},         {"sha256", "{SHA256-CRYPT}"},
        {"sha512", "{SHA512-CRYPT}"},   {"bcrypt", "{BLF-CRYPT}"},
    };
    for (const scheme_of &s : schemes)
        if (std::strcmp(method.name, s.method) == 0)
            return s.scheme + std::string(hash);
    return "{CRYPT}" + std::string(hash);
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
    .default_method = "sha512",
    .default_prefix = "",
    .read_line = read_dovecot_line,
    .new_password_field = dovecot_password_field,
};
