// Reads passwords through the platform's password entry and reports each
// result on standard output, the text in hex so that a report never looks
// like an echo of what was typed. The first argument is how many entries to
// read (1 when missing). Signals are handled as the account tool handles
// them: the terminal is restored from the signal cleanup, then SIGINT ends
// the program with status 2 and every other ending signal as it would.

#include "account_platform.h"
#include "signal_policy.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void on_ending_signal(int signal_number) noexcept
{
    restore_terminal_from_signal();
    if (signal_number != SIGINT)
        return;
    static const char message[] = "interrupted\n";
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (!install_ending_signal_policy(on_ending_signal))
        return 3;
    int count = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int i = 0; i < count; ++i) {
        std::string password = "left over";
        password_status status = read_password_without_echo("Password: ", password);
        const char *name = status == password_status::ok             ? "ok"
                           : status == password_status::end_of_input ? "end"
                                                                     : "error";
        std::printf("[%s:%zu:", name, status == password_status::ok ? password.size() : 0);
        if (status == password_status::ok)
            for (unsigned char c : password)
                std::printf("%02x", c);
        std::printf("]\n");
        std::fflush(stdout);
        if (status != password_status::ok)
            return 1;
    }
    return 0;
}
