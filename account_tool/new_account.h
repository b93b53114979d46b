#pragma once

// The defaults that add gives a new account, as pure functions of what they
// depend on, so every rule can be tested without a table or an environment.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The numbers that add hands out, both bounds included; --first-uid (or
// USER_FIRST_UID) moves the first, from 1 (0 is root's) to last_free_uid.
inline constexpr std::int32_t first_free_uid = 100;
inline constexpr std::int32_t last_free_uid = 9999;

// The largest uid or gid that --uid, --gid and a batch line may give.
inline constexpr std::int32_t largest_account_number = 2147483647;

// `text` as a uid or gid: decimal digits only (no sign, no blank), from 0
// to largest_account_number; nullopt for anything else.
std::optional<std::int32_t> parse_account_number(std::string_view text);

// The smallest number from first_free_uid to last_free_uid that is not in
// `taken`, or -1 when all of them are. Linear in the size of `taken`.
std::int32_t smallest_free_uid(std::span<const std::int32_t> taken);

// The text after the last '/', '\' or ':' of `path`, or all of it when it
// holds none of them.
std::string_view file_name_part(std::string_view path);

// `home` (nullopt when HOME is not set: "/home/") with its file-name part
// replaced by `name`. No separator is converted.
std::string compose_home(std::optional<std::string_view> home, std::string_view name);

// The value of the first of SHELL, EMX_SHELL and COMSPEC that is set (even
// to empty text); empty text when none is.
std::string choose_shell(std::optional<std::string_view> shell,
                         std::optional<std::string_view> emx_shell,
                         std::optional<std::string_view> comspec);

// The account file separates fields with ':' and lines with '\n', drops
// blanks and tabs before a name, takes a line that begins with '#' for a
// comment and an empty name for a removed account, and reads a `home` or
// `shell` that begins with '$' back as a drive letter. These say whether a
// value survives a save and a load unchanged.

// Not empty, no ':' or line end, and no blank, tab or '#' at the start.
bool name_fits_file(std::string_view name);
// No ':' or line end.
bool comment_fits_file(std::string_view comment);
// A ':' only as a drive letter's colon (the second character), no line end,
// and no '$' at the start of a value of two characters or more.
bool path_fits_file(std::string_view path);
// The text after the seventh field: ':' is welcome (its readers have
// "key=a:b" values), but no line end, NUL or other control byte but the tab,
// which would end the line early or show as something else.
bool extra_fits_file(std::string_view extra);
