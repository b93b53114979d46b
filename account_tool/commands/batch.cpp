/*
 * Turns batch input into account lines, and those into add or change commands. A batch_reader
 * takes the input in pieces of any size, checks an account line once its line feed arrives and
 * keeps it with its line number; finish must follow the last piece, whose line may lack a line
 * feed. run_batch then walks kept lines and numbers in step, parses each line again for its views
 * and runs the command, stopping at the first failure.
 */
#include "batch.h"

#include "diagnostics.h"
#include "format.h"
#include "new_account.h"
#include "passwords.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <tuple>
#include <unordered_map>

namespace {

// The seven fields of the account file's layout.
constexpr std::size_t account_field_count = 7;

// Splits `line` at every ':' into `parts` (as many as fit), `rest` getting
// what follows the ':' after the last of them, and gives the number of
// fields it has.
std::size_t split_fields(std::string_view line, std::array<std::string_view, account_field_count> &parts,
                         std::string_view &rest)
{
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = line.find(':', start);
        if (count < parts.size())
            parts[count] = line.substr(start, colon == std::string_view::npos ? colon : colon - start);
        ++count;
        if (colon == std::string_view::npos)
            return count;
        start = colon + 1;
        // True only once, as the count goes on past it: "n:p:1:2:c:h:s:x:y" leaves "x:y" in `rest`
        // and returns 9. With seven fields or fewer, `rest` stays untouched.
        if (count == parts.size())
            rest = line.substr(start);
    }
}

// A uid or gid of the seven-field form: empty takes the default. False with
// `error` when it is no number from 0 to 2147483647. The text is not shown:
// it may be part of a password that holds ':'.
bool take_number(std::string_view text, const char *what, std::optional<std::int32_t> &out, std::string &error)
{
    // `out` stays unset here, which is how run_batch tells that the default applies.
    if (text.empty())
        return true;
    out = parse_account_number(text);
    if (!out)
        error = std::string("the ") + what + " is not a number from 0 to 2147483647";
    return out.has_value();
}

} // namespace

bool parse_batch_line(std::string_view line, batch_command command, bool hashed, batch_line &out,
                      std::string &error)
{
    // A refusal further down can leave some members filled, so `out` means something only after
    // true.
    out = {};
    if (line.ends_with('\r')) {
        error = "the line ends in a carriage return (CR LF line ends?); remove them first, "
                "for example with tr -d '\\r'";
        return false;
    }
    if (line.find('\0') != std::string_view::npos) {
        error = "the line holds a NUL byte";
        return false;
    }
    std::array<std::string_view, account_field_count> parts;
    std::string_view extra;
    std::size_t count = split_fields(line, parts, extra);
    if (count == 1) {
        error = "no ':' after the name";
        return false;
    }
    // A password holding ':' would otherwise be cut short unnoticed: "ann:a:b" counts 3 fields and
    // is refused, not read as the password "a".
    if (command == batch_command::change && count != 2) {
        error = "too many fields (':' in the password?): a line of -c is name:password";
        return false;
    }
    if (count != 2 && count < account_field_count) {
        error = "too few fields (':' in the password?): a line of -a is name:password or "
                "name:password:uid:gid:comment:home:shell, and what follows a further ':'";
        return false;
    }
    out.name = parts[0];
    out.password = parts[1];
    if (hashed && !is_ready_password_field(out.password)) {
        error = "the password field is not a hash that this system's crypt(3) recognises, "
                "nor \"*\", \"!\" or '!' before such a hash";
        return false;
    }
    // nginx and Apache hand such a name to crypt(3) whole: no password
    // would ever match the account.
    if (hashed && run_format->password_readers == field_readers::web
        && !password_field::parse(out.password).scheme_name().empty()) {
        error = "the password field begins with a scheme's name, which neither nginx nor Apache reads: give the "
                "bare hash";
        return false;
    }
    // The optional fields all stay unset, so an add takes every one from its defaults.
    if (count == 2)
        return true;

    entry_fields &fields = out.fields;
    if (!take_number(parts[2], "uid (field 3)", fields.uid, error)
        || !take_number(parts[3], "gid (field 4)", fields.gid, error))
        return false;
    if (!parts[4].empty()) {
        if (const char *fault = comment_fault(parts[4])) {
            error = std::string("the comment (field 5) does not fit the account file: ") + fault;
            return false;
        }
        fields.comment = std::string(parts[4]);
    }
    // Pairs each text with the member it fills, so home and shell share one check; home comes
    // first and its fault is the one reported.
    for (auto [part, field, what] : {std::tuple{parts[5], &fields.home, "home directory (field 6)"},
                                     std::tuple{parts[6], &fields.shell, "shell (field 7)"}}) {
        if (part.empty())
            continue;
        if (const char *fault = path_fault(part)) {
            error = std::string("the ") + what + " does not fit the account file: " + fault;
            return false;
        }
        *field = std::string(part);
    }
    if (!extra.empty()) {
        if (!extra_fits_file(extra)) {
            error = "the text after the seventh field holds a control byte";
            return false;
        }
        fields.extra = std::string(extra);
    }
    return true;
}

batch_reader::~batch_reader()
{
    wipe_secret(kept);
}

bool batch_reader::fail(std::string reason)
{
    // A failed_line other than 0 also stops the reader: take and finish return false from then on,
    // and the first reason stands.
    failed_line = line_number;
    failure = std::move(reason);
    return false;
}

void batch_reader::keep(std::string_view bytes)
{
    // `kept` is sized ahead of its use: kept.size() is the room, kept_size the bytes in use. With
    // 4096 and 4000, 200 more bytes do not fit in the 96 left, so the room doubles to 8192.
    if (bytes.size() > kept.size() - kept_size) {
        std::string larger(std::max({std::size_t{4096}, 2 * kept.size(), kept_size + bytes.size()}), '\0');
        std::copy_n(kept.data(), kept_size, larger.data());
        // Growing by hand allows this: a string that grew by itself would free its old block with
        // the passwords still in it.
        wipe_secret(kept);
        kept.swap(larger);
    }
    std::copy(bytes.begin(), bytes.end(), kept.data() + kept_size);
    kept_size += bytes.size();
}

bool batch_reader::end_account_line()
{
    batch_line parsed;
    std::string error;
    // Parsed only to refuse a bad line early. The views are dropped, since the next keep may move
    // the buffer they point into.
    if (!parse_batch_line(std::string_view(kept).substr(line_start, kept_size - line_start), command, hashed, parsed,
                          error))
        return fail(std::move(error));
    // Added even when the input's last line had none, so that every accepted line ends the same
    // way for run_batch.
    keep("\n");
    line_start = kept_size;
    numbers.push_back(line_number);
    return true;
}

bool batch_reader::take(std::string_view piece)
{
    if (failed_line != 0)
        return false;
    while (!piece.empty()) {
        std::size_t end = piece.find('\n');
        std::string_view part = piece.substr(0, end);
        // A line's first byte settles its kind, which then lasts across pieces: "an" followed by
        // "n:x\n" is one account line. An empty part settles nothing.
        if (kind == line_kind::at_start && !part.empty())
            kind = part[0] == '#' ? line_kind::comment : line_kind::account;
        // Even in a comment: text that holds a NUL byte is no batch, and a
        // reader that stopped at it would apply only what came before.
        if (part.find('\0') != std::string_view::npos)
            return fail("the line holds a NUL byte");
        if (kind == line_kind::account)
            keep(part);
        // The line is still open: its kind and kept bytes wait for the next piece, or for finish.
        if (end == std::string_view::npos)
            break;
        if (kind == line_kind::account && !end_account_line())
            return false;
        kind = line_kind::at_start;
        // Comments and empty lines count too, so the numbers match the input's own lines.
        ++line_number;
        piece.remove_prefix(end + 1);
    }
    return true;
}

bool batch_reader::finish()
{
    if (failed_line != 0)
        return false;
    if (kind == line_kind::account && !end_account_line())
        return false;
    // Keeps a second call from ending the same line again.
    kind = line_kind::at_start;
    return true;
}

int run_batch(const batch_reader &lines, batch_command command, bool hashed, const hashing &how,
              const entry_fields &defaults, uid_search &search)
{
    // Where each name was first given: a name twice is a mistake in the
    // input, whatever its command would make of the second time.
    std::unordered_map<std::string_view, std::size_t> first_line_of;
    std::string_view input = lines.accounts();
    for (std::size_t number : lines.line_numbers()) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        // Each number was stored together with a line feed, so `end` is a real position here.
        input.remove_prefix(end + 1);

        char where[32];
        std::snprintf(where, sizeof where, "line %zu", number);
        // The context holds a pointer to `where`, so it is declared after it and destroyed before
        // it.
        diagnostic_context context(where);
        batch_line parsed;
        std::string error;
        if (!parse_batch_line(line, command, hashed, parsed, error)) {
            print_error("%s\n", error.c_str());
            return -1;
        }
        // The commands take a C string. A NUL byte in the line was refused above, so c_str() gives
        // the whole name.
        std::string name(parsed.name);
        // The keys are views into the kept text, so that text must stay unchanged during the loop.
        // A repeated name leaves the first number in place for the message.
        auto [earlier, first_time] = first_line_of.try_emplace(parsed.name, number);
        if (!first_time) {
            print_error("`%s' is also on line %zu\n", name.c_str(), earlier->second);
            return -1;
        }
        given_password given{parsed.password, hashed};
        int result = 0;
        if (command == batch_command::change) {
            result = change_user(name.c_str(), how, &given);
        } else {
            // A fresh copy for each line, so one account's fields never reach the next.
            // "ann:x:1005::::" changes only the uid.
            entry_fields fields = defaults;
            const entry_fields &own = parsed.fields;
            if (own.uid)
                fields.uid = own.uid;
            if (own.gid)
                fields.gid = own.gid;
            if (own.comment)
                fields.comment = own.comment;
            if (own.home)
                fields.home = own.home;
            if (own.shell)
                fields.shell = own.shell;
            if (own.extra)
                fields.extra = own.extra;
            result = add_user(name.c_str(), how, fields, search, &given);
        }
        // Earlier lines have already been applied in memory and are not undone here.
        if (result != 0)
            return -1;
    }
    return 0;
}
