#include "format.h"

// The file that `user` has always kept. Its reading and writing are those of
// account_file.h: the table below only names it, so that --format and
// USER_FORMAT can choose it and the other formats' properties have a
// counterpart.

namespace {

line_kind no_line_reading(std::string_view, account_entry &, std::optional<std::string_view> &, std::string &)
{
    return line_kind::other;
}

} // namespace

const account_format passwd_format = {
    .name = "passwd",
    .keeps_lines = false,
    .account_fields = 7,
    .has_numbers = true,
    .numbers_required = false,
    .has_extra_fields = false,
    .needs_new_second = false,
    .home_required = false,
    .uid_zero_refused_by = nullptr,
    .indented_hash_read_as = nullptr,
    .cr_ends_line = false,
    .default_method = "des",
    .default_prefix = "",
    .read_line = no_line_reading,
    .scheme_names = false,
    .password_readers = field_readers::crypt_and_dovecot,
};
