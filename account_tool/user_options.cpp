/*
 * Turns the command line and the environment into a run_options, and decides whether the run goes
 * on at all. One pass of getopt_long fills the fields and refuses arguments that are wrong by
 * themselves; what depends on several options together is settled after the loop, when their order
 * no longer matters. An empty result lets the caller go on, while a number is the exit status to
 * end with. The account names are not copied: they stay in argv from optind on, where the caller
 * picks them up.
 */
#include "user_options.h"

#include "diagnostics.h"
#include "escaped_text.h"
#include "format.h"
#include "hash_methods.h"
#include "new_account.h"
#include "project_version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <optional>
#include <string>

namespace {

constexpr const char *authorship_line = "Written by the user and morvex developers, for Linux.";
constexpr const char *licence_line = "Free software: you may use, copy and change it. There is NO WARRANTY.";

// The long options without a letter, so that the option letters stay those
// of the usage text; their values are ones that no letter has.
enum long_only_option : int {
    // 256 lies above every value a char option letter can have, and the enumerators below count up
    // from it (method_option is 257), so one switch can serve letters and long options alike.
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

// The null third column makes getopt_long return the fourth, so --add and -a reach the same case.
// A row without a case in parse_options ends in its default branch. GNU getopt_long also takes an
// unambiguous beginning of a name: --mo means --modify, but --m could be --method too and is
// refused. A new row can therefore break a short form that worked before. The row of zeros ends
// the table.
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
    // This text is a printf format: ${ETC} is printed as it stands, but a percent sign added here
    // would have to be doubled.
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

// Where add starts its search for a free uid: `text` of --first-uid, or of
// USER_FIRST_UID (only for add, so that a stale one does not break other
// commands). From 1, since 0 is root's, to the last number add gives.
// False after the diagnostic.
bool take_first_uid(const char *source, const char *text, std::optional<std::int32_t> &out)
{
    std::optional<std::int32_t> first = parse_account_number(text);
    // The emptiness test must come first, since the other two read the value.
    if (!first || *first < 1 || *first > last_free_uid) {
        print_error("%s: `%s' is not a number from 1 to %d (0 is root's number; add gives numbers up to %d)\n",
                    source, text, last_free_uid, last_free_uid);
        return false;
    }
    // Reached only with a good number, so a refused one leaves `out` as it was.
    out = first;
    return true;
}

// A uid or gid of --uid or --gid into `out`; false after the diagnostic.
bool take_account_number(const char *option_name, const char *text, std::optional<std::int32_t> &out)
{
    // Unlike take_first_uid, this empties `out` when the text is refused; the callers end the run
    // then, so the lost value is not used.
    out = parse_account_number(text);
    if (!out)
        print_error("%s: `%s' is not a number from 0 to %d\n", option_name, text, largest_account_number);
    return out.has_value();
}

} // namespace

// Options act in the order they are given, and the last command wins: with -a -l the run lists.
// The status is 1 after the help, the version or a line without a command, 3 for a bad --uid or
// --gid, and -1 for any other refusal.
std::optional<int> parse_options(int argc, char **argv, run_options &options)
{
    // ETC set to the empty text still counts: the file is then /passwd.
    const char *etc = std::getenv("ETC");
    // ETC=/srv gives /srv/passwd; without ETC the file is passwd in the current directory. This is
    // set before the loop so that -d and --file can overwrite it.
    options.database_path = etc != nullptr ? std::string(etc) + "/passwd" : "passwd";

    // 0 makes getopt_long start afresh (and look at POSIXLY_CORRECT again),
    // so a second run in the same process parses its own arguments.
    optind = 0;
    for (;;) {
        // GNU getopt_long moves names behind the options, so "user bob -a" adds bob and optind
        // ends at "bob". With POSIXLY_CORRECT set it stops at the first name instead: the same
        // line then has no command and gets the help.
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
            // Taken as the whole path, where -d appends /passwd to its argument.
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
            // The first '=' divides, so a value may hold more of them: "note=a=b" is the key
            // "note" with the value "a=b".
            std::size_t equals = text.find('=');
            std::string_view key = text.substr(0, equals);
            const char *fault = equals == std::string_view::npos ? "it has no '=': give KEY=VALUE" : extra_key_fault(key);
            // Only a good key gets its value looked at. This also keeps `equals + 1` from being
            // computed on npos, where it would wrap to 0 and take the whole text as the value.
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
            // No value marks a removal, which differs from the empty value of "KEY=". Both kinds
            // go into one list, so it keeps the order of the command line.
            options.fields.extra_edits.emplace_back(optarg, std::nullopt);
            break;
        case 'q':
            options.quiet = true;
            break;
        case stdin_option:
            // Takes effect at once and outside `options`, so nothing in the result tells of it.
            read_passwords_from_standard_input();
            break;
        case 'h':
            // Only a -q that came earlier counts: "-q -h" prints nothing, "-h -q" prints the help.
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
            // strtoul sets errno only on failure, so an older ERANGE would make a good number look
            // too large.
            errno = 0;
            unsigned long cost = std::strtoul(optarg, &end, 10);
            // The first character must be a digit because strtoul itself skips spaces and accepts
            // a sign: "-1" would become a huge cost. The same test refuses an empty text, and
            // `*end` refuses "12x".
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

    // Comes before the checks below, so "user bob" gets the help and not a complaint about its
    // options.
    if (options.chosen == command::none) {
        if (!options.quiet)
            print_help();
        return 1;
    }
    // The chain stops at the first function that returns false, so the later ones do not run. Keep
    // the order: each default is taken before the check of what it has to fit. `argc - optind` is
    // the number of names.
    if (!take_format_default(options) || !options_fit_format(options) || !options_agree(options, argc - optind)
        || !take_method_default(options) || !method_fits_format(options))
        return -1;
    // Read after the loop, when the command is final and a --first-uid anywhere on the line has
    // been seen; that option wins over the variable.
    const char *first_uid_default = std::getenv("USER_FIRST_UID");
    if (!options.first_uid && first_uid_default != nullptr && options.chosen == command::add
        && !take_first_uid("USER_FIRST_UID", first_uid_default, options.first_uid))
        return -1;
    return std::nullopt;
}
