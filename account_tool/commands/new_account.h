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

// Why a comment, home or shell does not fit the file: a text such as "it
// holds a control byte", for a message; nullptr when it fits. The one rule
// for a batch line's fields and for --comment, --home and --shell (and the
// environment's HOME and SHELL): no control byte
// (below 0x20, and 0x7f), which a reader would take for a line end or a
// terminal would act on; a comment holds no ':'; a path holds ':' only as a
// drive letter's colon (its second character) and does not begin with '$'
// when it has two characters or more.
const char *comment_fault(std::string_view comment);
const char *path_fault(std::string_view path);
bool comment_fits_file(std::string_view comment);
bool path_fits_file(std::string_view path);

// utmp and wtmp keep 32 bytes of a name (UT_NAMESIZE); useradd refuses
// longer ones.
inline constexpr std::size_t longest_account_name = 32;

// What the name rule sees in an account name, one bit each.
enum name_trait : unsigned {
    name_empty = 1U << 0,
    name_leading_dash = 1U << 1,   // commands take it for an option
    name_leading_plus = 1U << 2,   // an NIS entry to some readers of passwd files
    name_blank = 1U << 3,          // a blank or a tab anywhere
    name_not_printable = 1U << 4,  // a byte outside printable ASCII, the tab excepted
    name_too_long = 1U << 5,       // more than longest_account_name bytes
    name_upper_case = 1U << 6,     // allowed: useradd refuses it, some readers fold it
};

// The traits that add (-a, --batch -a) refuses in a new name and that
// --check calls a fault in any line's name: one rule, so that --check
// faults nothing that -a made.
inline constexpr unsigned refused_name_traits =
    name_empty | name_leading_dash | name_leading_plus | name_blank | name_not_printable | name_too_long;

// The traits of `name`: 0 for an ordinary lower-case name.
unsigned name_traits(std::string_view name);

// Why the refused traits of `traits` (those of `name`) make a bad name:
// one reason each, joined by "; ", the first byte outside printable ASCII
// shown as \xHH. Empty when `traits` has none of them.
std::string name_fault_reasons(unsigned traits, std::string_view name);
// The text after the seventh field: ':' is welcome (its readers have
// "key=a:b" values), but no line end, NUL or other control byte but the tab,
// which would end the line early or show as something else.
bool extra_fits_file(std::string_view extra);
