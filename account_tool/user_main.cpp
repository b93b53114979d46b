#include "user_main.h"

#include "account_check.h"
#include "account_commands.h"
#include "account_file.h"
#include "account_platform.h"
#include "batch.h"
#include "diagnostics.h"
#include "escaped_text.h"
#include "format.h"
#include "hash_methods.h"
#include "kept_file.h"
#include "new_account.h"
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
#include <new>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char *authorship_line = "Written by the user and morvex developers, for Linux.";
constexpr const char *licence_line = "Free software: you may use, copy and change it. There is NO WARRANTY.";

// The long options without a letter, so that the option letters stay those
// of the usage text; their values are ones that no letter has.
enum long_only_option : int {
    stdin_option = 0x100,
    method_option,
    cost_option,
    batch_option,
    hashed_option,
    uid_option,
    gid_option,
    comment_option,
    home_option,
    shell_option,
    modify_option,
    lock_option,
    unlock_option,
    check_option,
    local_option,
    extra_option,
    first_uid_option,
    format_option,
    set_extra_option,
    unset_extra_option,
};
// --non-unique has useradd's letter too, which no option of the usage text has.
constexpr int non_unique_option = 'o';

// How long a run that writes waits for another one to finish with the file.
constexpr int lock_timeout_ms = 10000;

enum class command { none, add, change, list, remove, test, modify, lock, unlock, check };

// Every command but list, test and check may write the file, so they hold its lock.
bool may_write(command chosen)
{
    return chosen != command::none && chosen != command::list && chosen != command::test &&
           chosen != command::check;
}

bool sets_passwords(command chosen)
{
    return chosen == command::add || chosen == command::change;
}

// What the command line asks for.
struct run_options {
    command chosen = command::none;  // a later command option replaces an earlier one
    std::string database_path;
    bool quiet = false;
    const hash_method *method = nullptr;  // nullptr: the default (USER_METHOD, else DES)
    std::optional<unsigned long> cost;    // checked against the method once it is known
    bool batch = false;
    bool hashed = false;
    entry_fields fields;  // for add and modify
    std::optional<std::int32_t> first_uid;  // where add's search for a free uid starts
    bool local = false;   // --check also looks for homes and shells here
    bool non_unique = false;  // lines match by name only; accounts may share a uid
    const account_format *format = nullptr;  // --format; else USER_FORMAT's, else passwd
    bool directory_given = false;  // -d
    bool file_given = false;       // -f, --file
    bool format_method = false;    // `method` is the format's default, not chosen
    const char *method_source = "--method";  // where `method` was named, for messages
};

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
    {"cost", required_argument, nullptr, cost_option},
    {"batch", no_argument, nullptr, batch_option},
    {"hashed", no_argument, nullptr, hashed_option},
    {"uid", required_argument, nullptr, uid_option},
    {"gid", required_argument, nullptr, gid_option},
    {"comment", required_argument, nullptr, comment_option},
    {"home", required_argument, nullptr, home_option},
    {"shell", required_argument, nullptr, shell_option},
    {"modify", no_argument, nullptr, modify_option},
    {"lock", no_argument, nullptr, lock_option},
    {"unlock", no_argument, nullptr, unlock_option},
    {"check", no_argument, nullptr, check_option},
    {"local", no_argument, nullptr, local_option},
    {"non-unique", no_argument, nullptr, non_unique_option},
    {"extra", required_argument, nullptr, extra_option},
    {"first-uid", required_argument, nullptr, first_uid_option},
    {"file", required_argument, nullptr, 'f'},
    {"format", required_argument, nullptr, format_option},
    {"set-extra", required_argument, nullptr, set_extra_option},
    {"unset-extra", required_argument, nullptr, unset_extra_option},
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
    // The usage above is the tool's own and stays as it is, so the long
    // options that it does not list are pointed to after it.
    std::printf("Long options and everything else: man user\n");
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
    // Nor does it fail a run of ready hashes, which hashes nothing.
    if (options.method != nullptr || !sets_passwords(options.chosen) || options.hashed)
        return true;
    if (method_default != nullptr) {
        options.method = choose_hash_method(method_default, "USER_METHOD");
        options.method_source = "USER_METHOD";
        return options.method != nullptr;
    }
    // A server's file gets the strong method its readers all take, not DES.
    if (options.format->keeps_lines) {
        options.method = find_hash_method(options.format->default_method);
        options.format_method = true;
    }
    return true;
}

// A method whose hashes only readers of scheme names verify (Argon2id,
// which crypt(3) does not know) fits only a format whose readers take them.
// False after the diagnostic.
bool method_fits_format(const run_options &options)
{
    const hash_method *method = options.method;
    if (method == nullptr || method->scheme == nullptr || options.format->scheme_names)
        return true;
    print_error("%s: the hash method `%s' goes with --format=dovecot only, not with the %s format; who reads its "
                "hashes: %s\n",
                options.method_source, method->name, options.format->name, method->readers);
    return false;
}

// The run's format: --format's, else USER_FORMAT's, else passwd. False
// after the diagnostic when USER_FORMAT names none.
bool take_format_default(run_options &options)
{
    if (options.format != nullptr)
        return true;
    const char *name = std::getenv("USER_FORMAT");
    options.format = name != nullptr ? find_format(name) : &passwd_format;
    if (options.format == nullptr)
        print_error("USER_FORMAT: `%s' is not a format: the formats are %s\n", name, format_names());
    return options.format != nullptr;
}

// The rules of the format that some options break; `names` is the number of
// account names. False after the diagnostic.
bool options_fit_format(const run_options &options)
{
    const account_format &format = *options.format;
    const entry_fields &fields = options.fields;
    if (options.directory_given && options.file_given) {
        print_error("-d and --file both name the account file (-d DIR is DIR/passwd): give one of them\n");
        return false;
    }
    if (!format.keeps_lines) {
        if (!fields.extra_edits.empty()) {
            print_error("--set-extra and --unset-extra go with --format=dovecot (--extra sets the passwd format's "
                        "text after the seventh field)\n");
            return false;
        }
        return true;
    }
    if (!fields.extra_edits.empty() && options.chosen != command::add && options.chosen != command::modify) {
        print_error("--set-extra and --unset-extra go with -a or --modify\n");
        return false;
    }
    if (options.non_unique) {
        print_error("--non-unique goes with the passwd format: the %s format matches accounts by name only, and "
                    "accounts may share a number anyway\n",
                    format.name);
        return false;
    }
    if (!format.has_numbers && (fields.uid || fields.gid || fields.comment || fields.home || fields.shell
                                || options.first_uid || options.local)) {
        print_error("the %s format holds a name and a password hash only: --uid, --gid, --comment, --home, --shell, "
                    "--first-uid and --local do not go with it\n",
                    format.name);
        return false;
    }
    if (!format.numbers_required && options.first_uid) {
        print_error("--first-uid: the %s format gives a new account no number unless --uid does\n", format.name);
        return false;
    }
    if (!format.has_extra_fields && (!fields.extra_edits.empty() || fields.extra)) {
        print_error("--extra, --set-extra and --unset-extra go with --format=dovecot: the %s format has no extra "
                    "fields\n",
                    format.name);
        return false;
    }
    if (fields.extra && !fields.extra_edits.empty()) {
        print_error("--extra replaces all extra fields: it does not go with --set-extra or --unset-extra\n");
        return false;
    }
    return true;
}

// Where add starts its search for a free uid: `text` of --first-uid, or of
// USER_FIRST_UID (only for add, so that a stale one does not break other
// commands). From 1, since 0 is root's, to the last number add gives.
// False after the diagnostic.
bool take_first_uid(const char *source, const char *text, std::optional<std::int32_t> &out)
{
    std::optional<std::int32_t> first = parse_account_number(text);
    if (!first || *first < 1 || *first > last_free_uid) {
        print_error("%s: `%s' is not a number from 1 to %d (0 is root's number; add gives numbers up to %d)\n",
                    source, text, last_free_uid, last_free_uid);
        return false;
    }
    out = first;
    return true;
}

// A uid or gid of --uid or --gid into `out`; false after the diagnostic.
bool take_account_number(const char *option_name, const char *text, std::optional<std::int32_t> &out)
{
    out = parse_account_number(text);
    if (!out)
        print_error("%s: `%s' is not a number from 0 to %d\n", option_name, text, largest_account_number);
    return out.has_value();
}

// The options that only make sense together, checked once all are read;
// `names` is the number of account names. False after the diagnostic.
bool options_agree(const run_options &options, int names)
{
    const entry_fields &fields = options.fields;
    if (options.batch && !sets_passwords(options.chosen)) {
        print_error("--batch goes with -a or -c\n");
        return false;
    }
    if (options.batch && names > 0) {
        print_error("--batch takes the accounts from standard input, not from the command line\n");
        return false;
    }
    if (options.local && options.chosen != command::check) {
        print_error("--local goes with --check\n");
        return false;
    }
    if (options.hashed && !options.batch) {
        print_error("--hashed goes with --batch\n");
        return false;
    }
    // Checked before USER_METHOD is taken: --method here is the option.
    if (options.hashed && (options.method != nullptr || options.cost)) {
        print_error("--hashed stores ready hashes: it does not go with --method or --cost\n");
        return false;
    }
    if (fields.any() && options.chosen != command::add && options.chosen != command::modify) {
        print_error("--uid, --gid, --comment, --home, --shell and --extra go with -a or --modify\n");
        return false;
    }
    if (options.chosen == command::modify && !fields.any()) {
        print_error("--modify needs at least one of --uid, --gid, --comment, --home, --shell and --extra\n");
        return false;
    }
    if (options.first_uid && options.chosen != command::add) {
        print_error("--first-uid goes with -a\n");
        return false;
    }
    // Virtual users of a mail or FTP server all get one system user's
    // number: that is what --non-unique is for.
    if (fields.uid && (names > 1 || options.batch) && !options.non_unique && !options.format->keeps_lines) {
        print_error("--uid gives one account its number: it goes with one name, not with several or --batch "
                    "(unless --non-unique)\n");
        return false;
    }
    return true;
}

// The hashing of the run's new passwords: the method (USER_METHOD's or
// DES, without --method) and the cost, which must be one the method takes.
// Nothing after the diagnostic when it is not.
std::optional<hashing> run_hashing(const run_options &options)
{
    hashing how;
    if (options.method != nullptr) {
        how.method = options.method;
        how.chosen = !options.format_method;
        if (options.format_method)
            how.prefix = options.format->default_prefix;
    }
    if (options.cost && sets_passwords(options.chosen)) {
        if (!cost_fits(*how.method, *options.cost)) {
            print_error("--cost: the hash method %s takes %s\n", how.method->name, accepted_costs(*how.method).c_str());
            return std::nullopt;
        }
        how.cost = *options.cost;
    }
    return how;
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
        int option = getopt_long(argc, argv, "acd:f:hloqrtv", long_options, nullptr);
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
        case non_unique_option:
            options.non_unique = true;
            break;
        case 'd':
            options.database_path = std::string(optarg) + "/passwd";
            options.directory_given = true;
            break;
        case 'f':
            if (*optarg == '\0') {
                print_error("--file: the file name is empty\n");
                return -1;
            }
            options.database_path = optarg;
            options.file_given = true;
            break;
        case format_option:
            options.format = find_format(optarg);
            if (options.format == nullptr) {
                print_error("--format: `%s' is not a format: the formats are %s\n", optarg, format_names());
                return -1;
            }
            break;
        case set_extra_option: {
            std::string_view text = optarg;
            std::size_t equals = text.find('=');
            std::string_view key = text.substr(0, equals);
            const char *fault = equals == std::string_view::npos ? "it has no '=': give KEY=VALUE" : extra_key_fault(key);
            if (fault == nullptr)
                fault = extra_value_fault(text.substr(equals + 1));
            if (fault != nullptr) {
                print_error("--set-extra: `%s' is no extra field: %s\n", escaped_text(text).c_str(), fault);
                return -1;
            }
            options.fields.extra_edits.emplace_back(std::string(key), std::string(text.substr(equals + 1)));
            break;
        }
        case unset_extra_option:
            if (const char *fault = extra_key_fault(optarg); fault != nullptr) {
                print_error("--unset-extra: `%s' is no key of an extra field: %s\n", escaped_text(optarg).c_str(),
                            fault);
                return -1;
            }
            options.fields.extra_edits.emplace_back(optarg, std::nullopt);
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
        case cost_option: {
            // The method may come later: its range is checked after all
            // options, only the number here.
            char *end = nullptr;
            errno = 0;
            unsigned long cost = std::strtoul(optarg, &end, 10);
            if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno == ERANGE) {
                print_error("--cost: `%s' is not a number\n", optarg);
                return -1;
            }
            options.cost = cost;
            break;
        }
        case batch_option:
            options.batch = true;
            break;
        case hashed_option:
            options.hashed = true;
            break;
        case uid_option:
            if (!take_account_number("--uid", optarg, options.fields.uid))
                return 3;
            break;
        case gid_option:
            if (!take_account_number("--gid", optarg, options.fields.gid))
                return 3;
            break;
        case comment_option:
            options.fields.comment = optarg;
            break;
        case home_option:
            options.fields.home = optarg;
            break;
        case shell_option:
            options.fields.shell = optarg;
            break;
        case extra_option:
            options.fields.extra = optarg;
            break;
        case first_uid_option:
            if (!take_first_uid("--first-uid", optarg, options.first_uid))
                return -1;
            break;
        case modify_option:
            options.chosen = command::modify;
            break;
        case lock_option:
            options.chosen = command::lock;
            break;
        case unlock_option:
            options.chosen = command::unlock;
            break;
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
    if (!take_format_default(options) || !options_fit_format(options) || !options_agree(options, argc - optind)
        || !take_method_default(options) || !method_fits_format(options))
        return -1;
    const char *first_uid_default = std::getenv("USER_FIRST_UID");
    if (!options.first_uid && first_uid_default != nullptr && options.chosen == command::add
        && !take_first_uid("USER_FIRST_UID", first_uid_default, options.first_uid))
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
