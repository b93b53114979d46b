#include "format.h"

#include "new_account.h"

// ProFTPD's AuthUserFile: the seven fields of a passwd line. Tried with
// ProFTPD 1.3 (mod_auth_file): a login fails for a line of fewer fields, an
// empty or non-numeric uid or gid, an empty home, and uid 0 (RootLogin off);
// a line of more fields logs in (the rest is ignored, and kept here), and so
// does an empty shell under RequireValidShell off. Virtual users commonly
// share one uid and gid. Its password field is a bare crypt(3) hash: it
// knows no scheme names.

namespace {

line_kind read_proftpd_line(std::string_view line, account_entry &entry, std::optional<std::string_view> &rest,
                            std::string &reason)
{
    auto too_few = [](std::size_t fields) {
        return "only " + std::to_string(fields) + " of 7 fields, which ProFTPD refuses";
    };
    std::optional<split_line> split = read_shared_fields(line, 7, 7, too_few, entry, reason);
    if (!split)
        return line_kind::faulty;
    std::optional<std::int32_t> uid = parse_account_number(split->fields[2]);
    std::optional<std::int32_t> gid = parse_account_number(split->fields[3]);
    if (!uid || !gid) {
        reason = std::string(!uid ? "the uid `" : "the gid `") + std::string(!uid ? split->fields[2] : split->fields[3])
                 + "' is not a number, which ProFTPD refuses";
        return line_kind::faulty;
    }
    entry.uid = *uid;
    entry.gid = *gid;
    rest = split->rest;
    return line_kind::account;
}

} // namespace

const account_format proftpd_format = {
    .name = "proftpd",
    .keeps_lines = true,
    .account_fields = 7,
    .has_numbers = true,
    .numbers_required = true,
    .has_extra_fields = false,
    .needs_new_second = false,
    .home_required = true,
    // RootLogin is off unless configured: uid 0 is refused at the login.
    .uid_zero_refused_by = "ProFTPD refuses a login of uid 0 (RootLogin off)",
    .indented_hash_read_as = "blanks before a '#': ProFTPD takes the line for an account of that name, blanks and '#' "
                             "included, and logs it in",
    .cr_ends_line = false,
    .default_method = "sha512",
    .default_prefix = "",
    .read_line = read_proftpd_line,
    .scheme_names = false,
    .password_readers = field_readers::crypt_and_dovecot,
};
