#include "user_main.h"

#include "account_check.h"
#include "account_commands.h"
#include "account_file.h"
#include "account_platform.h"
#include "batch.h"
#include "diagnostics.h"
#include "format.h"
#include "hash_methods.h"
#include "kept_file.h"
#include "new_account.h"
#include "password_commands.h"
#include "passwords.h"
#include "signal_policy.h"
#include "user_options.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <new>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {

// How long a run that writes waits for another one to finish with the file.
constexpr int lock_timeout_ms = 10000;

// Runs the chosen command (not `none`) for one account name.
int run_command(const run_options &options, const hashing &how, const char *name, uid_search &search)
{
    switch (options.chosen) {
    case command::add:
        return add_user(name, how, options.fields, search);
    case command::change:
        return change_user(name, how);
    case command::list:
        return list_users(name);
    case command::remove:
        return remove_user(name);
    case command::test:
        return test_user(name);
    case command::modify:
        return modify_user(name, options.fields);
    case command::lock:
        return lock_user(name);
    case command::unlock:
        return unlock_user(name);
    case command::check:
    case command::none:
        break;
    }
    return -1;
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

namespace {

// The run in a format that keeps its lines: the file read line by line into
// the table (no system record, no uid rule), the same commands, and a save
// that changes only the lines it must. The lock, when `options` write, is
// held by the caller. The run's exit status.
int run_kept_file(const run_options &options, const hashing &how, const std::string &target,
                  std::span<char *const> names, const batch_reader &batch_lines)
{
    run_matching = line_matching::name_only;
    kept_file file;
    std::string load_error;
    if (file.load(target, *options.format, accounts, load_error) == load_status::unreadable) {
        print_error("cannot read the account file: %s\n", load_error.c_str());
        return 3;
    }
    bool writes = may_write(options.chosen) && (!names.empty() || options.batch);
    std::vector<std::string_view> named;
    // -l shows a faulty line as the file has it: nothing to refuse there.
    if (options.chosen != command::list)
        named.assign(names.begin(), names.end());
    // A batch's names too: those before the first ':' of its lines.
    for (std::string_view rest = options.batch ? batch_lines.accounts() : std::string_view(); !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(line.size() + 1, rest.size()));
        named.push_back(line.substr(0, line.find(':')));
    }
    if (file.refuse(named, writes, options.database_path) != 0)
        return 3;

    uid_search search{options.first_uid.value_or(first_free_uid)};
    if (options.batch) {
        auto batch = options.chosen == command::add ? batch_command::add : batch_command::change;
        if (run_batch(batch_lines, batch, options.hashed, how, options.fields, search) != 0)
            return 3;
    } else if (names.empty()) {
        if (options.chosen != command::list) {
            print_error("No user name(s) listed on command line\n");
            return 3;
        }
        file.list(nullptr);
    }
    for (char *name : names) {
        if (options.chosen == command::list)
            file.list(name);
        else if (run_command(options, how, name, search) != 0)
            return 3;
    }
    bool saved = false;
    if (database_changed) {
        if (file.save(target, accounts, options.database_path) != 0)
            return 3;
        saved = true;
    }
    if (!options.quiet)
        std::printf("%s: success\n", program_name);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error("cannot write the output: %s\n", std::strerror(errno));
        return saved ? 0 : 3;
    }
    return 0;
}

int run_user(int argc, char **argv)
{
    program_name = last_component(argc > 0 ? argv[0] : nullptr);
    database_changed = false;
    run_matching = line_matching::name_or_uid;
    run_format = &passwd_format;

    run_options options;
    if (std::optional<int> status = parse_options(argc, argv, options))
        return *status;
    run_format = options.format;
    std::optional<hashing> how = run_hashing(options);
    if (!how)
        return -1;

    bool has_names = optind < argc;
    bool writes = may_write(options.chosen) && (has_names || options.batch);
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
        // "No findings" would say that a file which is not there is sound.
        unique_fd fd;
        struct stat status {};
        if (open_account_file(target, fd, status) == load_status::missing) {
            print_error("cannot check %s: no such file\n", options.database_path.c_str());
            return 3;
        }
        check_settings settings{.names = {argv + optind, argv + argc}, .local = options.local,
                                .non_unique = options.non_unique || options.format->keeps_lines,
                                .format = options.format};
        return check_accounts(target, options.database_path, settings, options.quiet);
    }

    // Read whole before the lock is taken, so that a slow writer of the
    // batch does not hold up other runs. It may hold passwords.
    auto batch = options.chosen == command::add ? batch_command::add : batch_command::change;
    batch_reader batch_lines(batch, options.hashed);
    if (options.batch) {
        if (!read_standard_input([&batch_lines](std::string_view piece) { return batch_lines.take(piece); })) {
            print_error("cannot read the batch from standard input: %s\n", std::strerror(errno));
            return 3;
        }
        if (!batch_lines.finish()) {
            print_error("line %zu: %s\n", batch_lines.bad_line(), batch_lines.error().c_str());
            return 3;
        }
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

    if (options.format->keeps_lines)
        return run_kept_file(options, *how, target, {argv + optind, argv + argc}, batch_lines);

    run_matching = options.non_unique ? line_matching::name_only : line_matching::name_or_uid;
    std::string load_error;
    // A listing of every account needs no table when no line replaces another.
    bool listed = false;
    bool lists_all = options.chosen == command::list && !has_names && !options.batch;
    load_status loaded = load_database(target, accounts, &load_error, run_matching, lists_all ? &listed : nullptr);
    // A file that exists but could not be read whole would lose the accounts
    // that were not read when it is written back, and would list or test as
    // if they were gone. Only a missing file is an empty one.
    if (loaded == load_status::unreadable) {
        print_error("cannot read the account file: %s\n", load_error.c_str());
        return 3;
    }
    // Said before any password is asked for: the save would refuse anyway.
    if (writes && refuse_name_takeovers(target) != 0)
        return 3;
    // Said once: the listing or the test speaks of a file that holds more
    // accounts than the rule lets it see.
    if ((options.chosen == command::list || options.chosen == command::test) && accounts.name_takeovers > 0)
        print_error("%s: %zu account line(s) hidden: each shares its uid with a later line of another name, which "
                    "takes its place (--non-unique, or a --format other than passwd, shows them)\n",
                    options.database_path.c_str(), accounts.name_takeovers);

    uid_search search{options.first_uid.value_or(first_free_uid)};
    if (options.batch) {
        if (run_batch(batch_lines, batch, options.hashed, *how, options.fields, search) != 0)
            return 3;
        return finish_run(target, options.quiet);
    }
    if (!has_names) {
        if (options.chosen != command::list) {
            print_error("No user name(s) listed on command line\n");
            return 3;
        }
        if (!listed)
            list_users(nullptr);
    }
    for (int i = optind; i < argc; ++i)
        if (run_command(options, *how, argv[i], search) != 0)
            return 3;
    return finish_run(target, options.quiet);
}

} // namespace

int user_main(int argc, char **argv)
{
    prepare_process();
    // Memory runs out only in what grows with the input (a batch's account
    // lines, the account file, the check's findings). The way out here runs
    // every destructor on the way: the lock is released, a pending temporary
    // file removed, secrets wiped; the account file is replaced only by a
    // rename of a whole one, so it is as it was.
    try {
        return run_user(argc, argv);
    } catch (const std::bad_alloc &) {
        print_error("out of memory\n");
        return 3;
    }
}
