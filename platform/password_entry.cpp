#include "account_platform.h"

// Placeholder until password entry is built.
password_status read_password_without_echo(const std::string &, std::string &)
{
    return password_status::error;
}

void restore_terminal_from_signal() noexcept {}
