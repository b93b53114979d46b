#include "user_main.h"

#include "account_check.h"
#include "account_commands.h"
#include "account_file.h"
#include "account_platform.h"
#include "diagnostics.h"
#include "hash_methods.h"
#include "password_commands.h"
#include "passwords.h"
#include "project_version.h"
#include "signal_policy.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

constexpr const char *authorship_line = "Written by the user and morvex developers, for Linux.";
constexpr const char *licence_line = "Free software: you may use, copy and change it. There is NO WARRANTY.";

// --stdin and --method have no letter, so the option letters stay those of
// the usage text; their values are ones that no letter has.
constexpr int stdin_option = 0x100 + 's';
constexpr int method_option = 0x100 + 'm';
constexpr int check_option = 0x100 + 'k';
constexpr int local_option = 0x100 + 'L';

// How long a run that writes waits for another one to finish with the file.
constexpr int lock_timeout_ms = 10000;

enum class command { none, add, change, list, remove, test, check };

// The routine of a command other than `none`.
int (*routine_of(command chosen))(const char *name)
{
    switch (chosen) {
    case command::add:
        return add_user;
    case command::change:
        return change_user;
    case command::list:
        return list_users;
    case command::remove:
        return remove_user;
    case command::test:
        return test_user;
    case command::check:
    case command::none:
        break;
    }
    return nullptr;
}

// add, change and remove may write the file, so they hold its lock.
bool may_write(command chosen)
{
    return chosen == command::add || chosen == command::change || chosen == command::remove;
}

// What the command line asks for.
struct run_options {
    command chosen = command::none;  // a later command option replaces an earlier one
    std::string database_path;
    bool quiet = false;
    const hash_method *method = nullptr;  // nullptr: the default (USER_METHOD, else DES)
    bool local = false;                   // --check also looks for homes and shells here
};

const option long_options[] = {
    {"add", no_argument, nullptr, 'a'},
    {"change", no_argument, nullptr, 'c'},
    {"directory", required_argument, nullptr, 'd'},
    {"test", no_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},
    {"quiet", no_argument, nullptr, 'q'},
    {"remove", no_argument, nullptr, 'r'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"method", required_argument, nullptr, method_option},
    {"stdin", no_argument, nullptr, stdin_option},
    {"check", no_argument, nullptr, check_option},
    {"local", no_argument, nullptr, local_option},
    {nullptr, 0, nullptr, 0},
};

void print_banner()
{
    std::printf("Password database manager  Version %s\n%s\n", project_version, authorship_line);
}

void print_help()
{
    print_banner();
    std::printf("\n"
                "Usage: %s [username] [option/s]\n"
                " -a, --add           Add user/password\n"
                " -c, --change        Change user/password\n"
                " -d, --directory=#   Set database location (default = ${ETC})\n"
                " -h, --help          Display usage information\n"
                " -q, --quiet         Be quiet (dont be too wordy)\n"
                " -l, --list          Display database entries for specified users\n"
                " -r, --remove        Remove user/password\n"
                " -t, --test          Test password for given user\n"
                " -v, --version       Display program version\n",
                program_name);
}

void print_version()
{
    print_banner();
    std::printf("%s\n", licence_line);
}

const char *last_component(const char *path)
{
    if (path == nullptr || *path == '\0')
        return "user";
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Every signal that ends the run: the terminal gets its echo back and a
// save in progress takes its temporary file away, so the old file is all
// that is left. An interrupt then ends the run with its message and status
// 2; any other signal ends it as that signal does.
void on_ending_signal(int signal_number) noexcept
{
    // Ctrl+\ stands in for the Ctrl+Break of the system this tool comes from.
    if (signal_number == SIGINT || signal_number == SIGQUIT)
        on_interrupt(signal_number);
    restore_terminal_from_signal();
    remove_pending_replacement();
}

// What the run needs before it touches a file or a password.
void prepare_process()
{
    // Before any file is opened: a closed standard handle would otherwise
    // lend its number to the lock file, and "success" would land in it.
    open_missing_standard_handles();
    disable_core_files();
    // A file-size limit then fails the save's write (EFBIG), an ordinary
    // failed save, instead of killing the run with its temporary file left.
    std::signal(SIGXFSZ, SIG_IGN);
    // A reader that went away fails the write of the output (EPIPE): once
    // the file is saved, that must not turn into a death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    // sigaction fails only for signals that do not exist; the run goes on
    // with the handlers it has, as it would without any.
    static_cast<void>(install_ending_signal_policy(on_ending_signal));
}

void tell_lock_wait(const std::string &lock_path)
{
    print_error("waiting for another run to release %s\n", lock_path.c_str());
}

// Without --method, a command that sets passwords takes the method named by
// USER_METHOD, if set. The environment's default matters only to those
// commands, so a stale one does not break a listing. False after the
// diagnostic when the name is bad.
bool take_method_default(run_options &options)
{
    const char *method_default = std::getenv("USER_METHOD");
    bool sets_passwords = options.chosen == command::add || options.chosen == command::change;
    if (options.method != nullptr || method_default == nullptr || !sets_passwords)
        return true;
    options.method = choose_hash_method(method_default, "USER_METHOD");
    return options.method != nullptr;
}

// Reads the options of argv into `options`; optind is then the index of the
// first account name. The run's exit status when an option ends it (help,
// version, an unknown option, a bad method, no command), else nothing.
std::optional<int> parse_options(int argc, char **argv, run_options &options)
{
    // ETC set to the empty text still counts: the file is then /passwd.
    const char *etc = std::getenv("ETC");
    options.database_path = etc != nullptr ? std::string(etc) + "/passwd" : "passwd";

    // 0 makes getopt_long start afresh (and look at POSIXLY_CORRECT again),
    // so a second run in the same process parses its own arguments.
    optind = 0;
    for (;;) {
        int option = getopt_long(argc, argv, "acd:hlqrtv", long_options, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'a':
            options.chosen = command::add;
            break;
        case 'c':
            options.chosen = command::change;
            break;
        case 'l':
            options.chosen = command::list;
            break;
        case 'r':
            options.chosen = command::remove;
            break;
        case 't':
            options.chosen = command::test;
            break;
        case check_option:
            options.chosen = command::check;
            break;
        case local_option:
            options.local = true;
            break;
        case 'd':
            options.database_path = std::string(optarg) + "/passwd";
            break;
        case 'q':
            options.quiet = true;
            break;
        case stdin_option:
            read_passwords_from_standard_input();
            break;
        case 'h':
            if (!options.quiet)
                print_help();
            return 1;
        case 'v':
            print_version();
            return 1;
        case method_option:
            // Checked where it stands, as the parser checks the options:
            // a bad name ends the run before any prompt and any lock.
            options.method = choose_hash_method(optarg, "--method");
            if (options.method == nullptr)
                return -1;
            break;
        default:
            // getopt_long has told what was wrong.
            return -1;
        }
    }

    if (options.chosen == command::none) {
        if (!options.quiet)
            print_help();
        return 1;
    }
    if (!take_method_default(options))
        return -1;
    return std::nullopt;
}

// Saves the table when a command changed it and tells of success. The run's
// exit status.
int finish_run(const std::string &target, bool quiet)
{
    bool saved = false;
    if (database_changed) {
        if (save_database(target) != 0)
            return 3;
        saved = true;
    }
    if (!quiet)
        std::printf("%s: success\n", program_name);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error("cannot write the output: %s\n", std::strerror(errno));
        // A saved file is the run's work done: a script told otherwise would
        // try again and fail with "already exists". A listing that never
        // reached its reader is no success.
        return saved ? 0 : 3;
    }
    return 0;
}

} // namespace

void on_interrupt(int signal_number) noexcept
{
    restore_terminal_from_signal();
    remove_pending_replacement();
    // Nothing is left to do when standard error is gone.
    for (const char *text : {"^C\n", program_name, ": terminated by ", signal_number == SIGINT ? "SIGINT\n" : "SIGBREAK\n"})
        static_cast<void>(write_all(STDERR_FILENO, text));
    _exit(2);
}

int user_main(int argc, char **argv)
{
    prepare_process();
    program_name = last_component(argc > 0 ? argv[0] : nullptr);
    database_changed = false;

    run_options options;
    if (std::optional<int> status = parse_options(argc, argv, options))
        return *status;
    new_password_method = options.method != nullptr ? options.method : &des_method;

    bool has_names = optind < argc;
    bool writes = may_write(options.chosen) && has_names;
    // Resolved once: the lock, the load and the save all use this one
    // target, so a link changed during the run cannot split them.
    bool dangling = false;
    const std::string target = resolve_file_links(options.database_path, &dangling);
    // Refused by every command: a listing or a test would otherwise speak
    // of an empty file, as if the accounts were gone.
    if (dangling) {
        print_error("the account file %s is a symbolic link to %s, which does not exist\n",
                    options.database_path.c_str(), target.c_str());
        return 3;
    }

    // The check reads the file in its own way, and never writes it.
    if (options.chosen == command::check) {
        check_settings settings{.names = {argv + optind, argv + argc}, .local = options.local};
        return check_accounts(target, options.database_path, settings, options.quiet);
    }

    // Held from before the load to after the save, so that two runs at the
    // same time cannot lose each other's changes.
    account_file_lock lock;
    if (writes) {
        std::string error;
        if (!lock.acquire(target, lock_timeout_ms, error, tell_lock_wait)) {
            print_error("%s\n", error.c_str());
            return 3;
        }
    }

    std::string load_error;
    load_status loaded = load_database(target, accounts, &load_error);
    // A file that exists but could not be read whole would lose the accounts
    // that were not read when it is written back, and would list or test as
    // if they were gone. Only a missing file is an empty one.
    if (loaded == load_status::unreadable) {
        print_error("cannot read the account file: %s\n", load_error.c_str());
        return 3;
    }

    if (!has_names) {
        if (options.chosen != command::list) {
            print_error("No user name(s) listed on command line\n");
            return 3;
        }
        list_users(nullptr);
    }
    for (int i = optind; i < argc; ++i)
        if (routine_of(options.chosen)(argv[i]) != 0)
            return 3;
    return finish_run(target, options.quiet);
}
