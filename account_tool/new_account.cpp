/*
 * Works out a new account's number, home and shell, and tests whether texts fit the account file.
 * It keeps no state and reads no environment: callers pass in the taken numbers and the variables'
 * values. add_user tests the name first, then puts the composed home and the chosen shell through
 * path_fits_file before it prompts.
 */
#include "new_account.h"

#include <vector>

std::int32_t smallest_free_uid(std::span<const std::int32_t> taken)
{
    // One mark per number that can be handed out: one pass over the table,
    // one over the marks, instead of a new scan of the table per taken number.
    std::vector<bool> in_use(last_free_uid - first_free_uid + 1, false);
    // The range test keeps the index inside in_use: 100 marks slot 0, 9999 slot 9899. Duplicates
    // mark the same slot again.
    for (std::int32_t uid : taken)
        if (uid >= first_free_uid && uid <= last_free_uid)
            in_use[static_cast<std::size_t>(uid - first_free_uid)] = true;
    for (std::size_t i = 0; i < in_use.size(); ++i)
        if (!in_use[i])
            return first_free_uid + static_cast<std::int32_t>(i);
    return -1;
}

std::optional<std::int32_t> parse_account_number(std::string_view text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t value = 0;
    for (char digit : text) {
        value = value * 10 + (digit - '0');
        // Testing after each digit stops a long text before the 64-bit value can overflow. Leading
        // zeros pass: "007" gives 7.
        if (value > largest_account_number)
            return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::string_view file_name_part(std::string_view path)
{
    std::size_t last = path.find_last_of("/\\:");
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

std::string compose_home(std::optional<std::string_view> home, std::string_view name)
{
    std::string_view base = home.value_or("/home/");
    // With HOME "/home/joe" and name "ann", 9 - 3 = 6 characters stay, giving "/home/ann";
    // "/home/joe/" loses nothing and gives "/home/joe/ann".
    std::string composed(base.substr(0, base.size() - file_name_part(base).size()));
    composed += name;
    return composed;
}

std::string choose_shell(std::optional<std::string_view> shell,
                         std::optional<std::string_view> emx_shell,
                         std::optional<std::string_view> comspec)
{
    for (const auto &value : {shell, emx_shell, comspec})
        if (value)
            return std::string(*value);
    return {};
}

bool name_fits_file(std::string_view name)
{
    if (name.empty() || name[0] == ' ' || name[0] == '\t' || name[0] == '#')
        return false;
    return name.find_first_of(":\n") == std::string_view::npos;
}

bool comment_fits_file(std::string_view comment)
{
    return comment.find_first_of(":\n") == std::string_view::npos;
}

bool path_fits_file(std::string_view path)
{
    if (path.find('\n') != std::string_view::npos)
        return false;
    if (path.size() >= 2 && path[0] == '$')
        return false;
    // "c:/x" passes, while ":x" and "ab:c" fail.
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] == ':' && i != 1)
            return false;
    return true;
}

bool extra_fits_file(std::string_view extra)
{
    for (char c : extra) {
        // Where char is signed, bytes from 0x80 up, as in UTF-8 text, would be negative and fail
        // the test below 0x20.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}
