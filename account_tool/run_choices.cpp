/*
 * Settles what a run will do once its options are read: fills the gaps from the environment and
 * the account format, refuses combinations that make no sense, and turns the result into the
 * settings for hashing. The steps share one run_options, which the two default takers change and
 * the checks only read. The format must be settled first, since the checks and the method default
 * look through its pointer; the method default comes after options_agree, and the method's fit to
 * the format and the hashing settings come last. A false or empty result stops the sequence.
 */
#include "user_options.h"

#include "diagnostics.h"
#include "format.h"
#include "hash_methods.h"
#include "new_account.h"

#include <cstdlib>
#include <optional>
#include <string>

// Leaves options.method null when neither the option, USER_METHOD nor the format names one; that
// is still success, and run_hashing then keeps the method a new hashing starts with. Needs
// options.format set whenever it gets past the first two tests.
bool take_method_default(run_options &options)
{
    const char *method_default = std::getenv("USER_METHOD");
    // Nor does it fail a run of ready hashes, which hashes nothing.
    if (options.method != nullptr || !sets_passwords(options.chosen) || options.hashed)
        return true;
    // USER_METHOD outranks the format's default. A variable that is set but empty is not null, so
    // it is looked up as a name too.
    if (method_default != nullptr) {
        options.method = choose_hash_method(method_default, "USER_METHOD");
        options.method_source = "USER_METHOD";
        return options.method != nullptr;
    }
    // A server's file gets the strong method its readers all take, not DES.
    if (options.format->keeps_lines) {
        options.method = find_hash_method(options.format->default_method);
        // Tells run_hashing that nobody asked for this method, so that it marks it as not chosen
        // and takes the format's prefix along.
        options.format_method = true;
    }
    return true;
}

bool method_fits_format(const run_options &options)
{
    // A null method or one without a scheme passes with every format; one with a scheme needs a
    // format that writes scheme names.
    const hash_method *method = options.method;
    if (method == nullptr || method->scheme == nullptr || options.format->scheme_names)
        return true;
    print_error("%s: the hash method `%s' goes with --format=dovecot only, not with the %s format; who reads its "
                "hashes: %s\n",
                options.method_source, method->name, options.format->name, method->readers);
    return false;
}

bool take_format_default(run_options &options)
{
    if (options.format != nullptr)
        return true;
    const char *name = std::getenv("USER_FORMAT");
    // The passwd format is used only when the variable is absent: an unknown name gives null and
    // fails the run rather than falling back.
    options.format = name != nullptr ? find_format(name) : &passwd_format;
    if (options.format == nullptr)
        print_error("USER_FORMAT: `%s' is not a format: the formats are %s\n", name, format_names());
    return options.format != nullptr;
}

bool options_fit_format(const run_options &options)
{
    const account_format &format = *options.format;
    const entry_fields &fields = options.fields;
    if (options.directory_given && options.file_given) {
        print_error("-d and --file both name the account file (-d DIR is DIR/passwd): give one of them\n");
        return false;
    }
    // Formats that do not keep lines are done here, so every check further down concerns only
    // those that do.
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
    // Formats without numbers must be turned away before the next check, whose message suggests
    // --uid, an option they refuse.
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
    // Only formats with extra fields get this far. Replacing the whole text and editing single
    // fields of it in one run would leave the outcome to their order.
    if (fields.extra && !fields.extra_edits.empty()) {
        print_error("--extra replaces all extra fields: it does not go with --set-extra or --unset-extra\n");
        return false;
    }
    return true;
}

// `names` is the count of accounts on the command line. With the passwd format, --uid and two
// names fail here, while --non-unique or a format that keeps lines lets them share the number.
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

// Returns nothing only when the cost does not suit the method, after printing why.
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
        // Checked against how.method, not options.method, which may be null here: the cost must
        // suit the method that will really be used, wherever it came from.
        if (!cost_fits(*how.method, *options.cost)) {
            print_error("--cost: the hash method %s takes %s\n", how.method->name, accepted_costs(*how.method).c_str());
            return std::nullopt;
        }
        how.cost = *options.cost;
    }
    return how;
}
