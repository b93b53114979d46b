#include "format.h"

// The htpasswd file of Apache httpd and nginx: "name:hash", one account a
// line, as htpasswd writes it. Both readers take the hash up to the next
// ':' and ignore the rest of the line (nginx's comment field), which is
// kept. No numbers, home or shell.

namespace {

line_kind read_htpasswd_line(std::string_view line, account_entry &entry, std::optional<std::string_view> &rest,
                             std::string &reason)
{
    auto too_few = [](std::size_t) -> std::string {
        return "no ':' after the name: the readers find no password in it";
    };
    std::optional<split_line> split = read_shared_fields(line, 2, 2, too_few, entry, reason);
    if (!split)
        return line_kind::faulty;
    entry.uid_empty = entry.gid_empty = true;
    rest = split->rest;
    return line_kind::account;
}

} // namespace

const account_format htpasswd_format = {
    .name = "htpasswd",
    .keeps_lines = true,
    .account_fields = 2,
    .has_numbers = false,
    .numbers_required = false,
    .has_extra_fields = false,
    .needs_new_second = false,
    .home_required = false,
    .uid_zero_refused_by = nullptr,
    .indented_hash_read_as = "blanks before a '#': nginx takes the line for an account of that name, blanks and '#' "
                             "included (Apache skips it as a comment)",
    // $2y$ rather than libxcrypt's $2b$: Apache's own bcrypt reads only
    // $2y$ (and $2a$), nginx reads both through crypt(3).
    .cr_ends_line = true,
    .default_method = "bcrypt",
    .default_prefix = "$2y$",
    .read_line = read_htpasswd_line,
    .scheme_names = false,
    .password_readers = field_readers::web,
};
