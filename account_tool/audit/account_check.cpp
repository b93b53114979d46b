#include "account_check.h"

#include "account_file.h"
#include "account_platform.h"
#include "diagnostics.h"
#include "escaped_text.h"
#include "hash_methods.h"
#include "new_account.h"
#include "password_field.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr const char *kind_words[finding_kind_count] = {
    "malformed",      "dropped",  "replaced",  "shared-uid", "bad-name", "upper-case-name", "empty-password",
    "clear-text",     "locked",   "disabled",  "weak-hash",  "bad-hash", "no-home",         "no-shell",
    "other-scheme",   "refused-uid",
};

// The costs that crypt_gensalt_rn gives these methods by default, and so
// what `user --method`, mkpasswd and htpasswd -B make: one guess costs
// about the same at both (1 to 2 ms of one core here). A hash below them
// was made cheaper on purpose.
constexpr int bcrypt_default_cost = 5;
constexpr long sha_crypt_default_rounds = 5000;

// A uid or gid field that a save writes back unchanged and that needs no
// more thought: fewer than 10 digits; a minus sign is looked at further.
// Its value, as read_account_number reads it, goes to `value`.
bool plain_number(std::string_view field, std::int32_t &value)
{
    const char *at = field.data();
    const char *end = at + field.size();
    if (at == end || end - at > 9)
        return false;
    std::int32_t read = 0;
    for (; at != end; ++at) {
        auto digit = static_cast<unsigned>(static_cast<unsigned char>(*at)) - '0';
        if (digit > 9)
            return false;
        read = read * 10 + static_cast<std::int32_t>(digit);
    }
    value = read;
    return true;
}

class scanner {
public:
    scanner(const account_entry &first, const check_settings &settings) : settings(settings)
    {
        result.name_found.assign(settings.names.size(), false);
        table.reset(first);
        line_of_slot.push_back(0);
    }

    void scan(std::string_view text)
    {
        // Room for an entry and a finding per line, so that neither the
        // table nor the findings grow step by step. The memory is touched
        // only as it is used, but for the table's index slots: no more than
        // the densest file could hold ("1f::31\n" is an account of 7 bytes).
        std::size_t lines = 1;
        // An empty text may have no storage at all, which memchr must not see.
        for (const char *at = text.data(), *end = at + text.size(); at != end
             && (at = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr; ++at)
            ++lines;
        table.reserve(std::min(lines, text.size() / 7) + 1);
        line_of_slot.reserve(std::min(lines, text.size() / 7) + 1);
        result.findings.reserve(lines);

        std::uint32_t number = 0;
        while (!text.empty()) {
            auto end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            ++number;
            account_line_fields split;
            // A server's file keeps its comments and blank lines: nothing to tell.
            if (keeps_lines() && holds_no_account(line))
                continue;
            // Not a comment to the readers that take it for an account: told,
            // as the line that a write keeps as it is.
            if (keeps_lines() && has_indented_hash(line)) {
                end_dropped_run();
                std::string_view name = line.substr(0, line.find(':'));
                if (wanted(name))
                    add(number, finding_kind::malformed, name,
                        own(std::string(settings.format->indented_hash_read_as) + "; writes keep the line as it is"));
                continue;
            }
            if (!split_account_line(line, split)) {
                if (dropped_lines++ == 0)
                    dropped_from = number;
                continue;
            }
            end_dropped_run();
            account_line(number, line, split);
        }
        end_dropped_run();
        for (std::size_t i = ahead - waiting; i < ahead; ++i)
            place(parsed[(next + i) % ahead]);
    }

    check_result finish()
    {
        // The replacements were found as their later lines came; each goes
        // in among the findings of its own line.
        auto by_line = [](const finding &a, const finding &b) { return a.line < b.line; };
        // The shared uids too, in file order already, as lines are placed.
        if (!shared_findings.empty()) {
            std::size_t in_order = result.findings.size();
            result.findings.insert(result.findings.end(), shared_findings.begin(), shared_findings.end());
            std::inplace_merge(result.findings.begin(),
                               result.findings.begin() + static_cast<std::ptrdiff_t>(in_order),
                               result.findings.end(), by_line);
        }
        std::stable_sort(replacements.begin(), replacements.end(),
                         [](const replacement &a, const replacement &b) { return a.line < b.line; });
        if (replacements.empty())
            return std::move(result);
        std::size_t in_order = result.findings.size();
        char number[16];
        auto append_number = [&](std::string &out, std::int64_t value) {
            out.append(number, std::to_chars(number, number + sizeof number, value).ptr);
        };
        for (const replacement &r : replacements) {
            std::string &text = scratch;
            text = "line ";
            append_number(text, r.by);
            if (keeps_lines()) {
                text += " holds the same name: writing runs refuse until one of them is gone";
                result.findings.push_back({r.line, finding_kind::replaced, r.name, own(text)});
                continue;
            }
            text += r.same_name && r.same_uid ? " replaces it (same name and uid "
                    : r.same_name         ? " replaces it (same name"
                                          : " replaces it (same uid ";
            if (r.same_uid)
                append_number(text, r.uid);
            text += ")";
            // The account of another name is lost to a save: a writing run
            // refuses such a file.
            if (!r.same_name)
                text += ": writing runs refuse, --non-unique keeps both";
            std::uint32_t kept = line_of_slot[r.slot];
            if (kept != r.by) {
                text += "; line ";
                append_number(text, kept);
                text += " is the one kept";
            }
            result.findings.push_back({r.line, finding_kind::replaced, r.name, own(text)});
        }
        // A stable merge: a line's own findings come before its replacement.
        std::inplace_merge(result.findings.begin(), result.findings.begin() + static_cast<std::ptrdiff_t>(in_order),
                           result.findings.end(),
                           [](const finding &a, const finding &b) { return a.line < b.line; });
        return std::move(result);
    }

private:
    struct replacement {
        std::uint32_t line;  // the line replaced
        std::uint32_t by;    // the line that replaced it
        std::size_t slot;    // their place in the table
        std::string_view name;
        std::int32_t uid;
        bool same_name;
        bool same_uid;
    };

    // A copy of `text` that lives as long as the result: the texts are
    // packed into large chunks, as a file may give a finding to every line.
    std::string_view own(std::string_view text)
    {
        constexpr std::size_t chunk_size = 65536;
        if (result.texts.empty() || result.texts.back().capacity() - result.texts.back().size() < text.size()) {
            result.texts.emplace_back();
            result.texts.back().reserve(std::max(chunk_size, text.size()));
        }
        std::string &chunk = result.texts.back();
        std::size_t at = chunk.size();
        chunk.append(text);
        return std::string_view(chunk).substr(at);
    }

    void add(std::uint32_t line, finding_kind kind, std::string_view name, std::string_view text)
    {
        result.findings.push_back({line, kind, name, text});
    }

    // Whether the findings of a line named `name` are wanted; notes the name as found.
    bool wanted(std::string_view name)
    {
        if (settings.names.empty())
            return true;
        bool any = false;
        for (std::size_t i = 0; i < settings.names.size(); ++i) {
            if (settings.names[i] == name) {
                result.name_found[i] = true;
                any = true;
            }
        }
        return any;
    }

    void end_dropped_run()
    {
        if (dropped_lines == 0)
            return;
        // A comment or a blank line has no name, so naming accounts leaves
        // them out.
        if (settings.names.empty()) {
            std::string_view text = "a comment or blank line, which a save drops";
            if (dropped_lines > 1)
                text = own(std::to_string(dropped_lines) + " comment or blank lines (" + std::to_string(dropped_from)
                           + "-" + std::to_string(dropped_from + dropped_lines - 1) + "), which a save drops");
            add(dropped_from, finding_kind::dropped, {}, text);
        }
        dropped_lines = 0;
    }

    void account_line(std::uint32_t number, std::string_view line, const account_line_fields &split)
    {
        account_entry entry;
        entry.name = split.fields[0];
        // The number is read as it is checked; only one that is not plain
        // is read the load's way, and checked at length below.
        bool plain_uid = split.count <= 2 || plain_number(split.fields[2], entry.uid);
        if (!plain_uid)
            entry.uid = read_account_number(split.fields[2]);
        // A look-up waits on memory far longer than a line takes to check,
        // so lines are placed a few behind their checks, as the load does,
        // and the index slots of each are fetched meanwhile. They are still
        // placed in file order.
        table.prefetch(entry);
        if (waiting == ahead)
            place(parsed[next]);
        else
            ++waiting;
        parsed[next] = {number, entry};
        next = (next + 1) % ahead;

        if (!wanted(entry.name))
            return;
        if (keeps_lines()) {
            // The format's own reading, as the engine that writes it reads
            // the line: a faulty line is kept as it is by every write.
            if (!check_format_line(number, entry.name, line))
                return;
        } else {
            check_fields(number, entry.name, split, plain_uid);
            std::string_view last = split.has_surplus ? split.surplus : split.fields[split.count - 1];
            if (last.data() + last.size() != line.data() + line.size())
                add(number, finding_kind::malformed, entry.name,
                    "a NUL byte, where user ends the line: a save drops the rest of it");
        }
        check_name(number, entry.name, line);
        check_password(number, entry.name, split.fields[1]);
        if (settings.local) {
            check_path(number, entry.name, split.fields[5], finding_kind::no_home, "home");
            check_path(number, entry.name, split.fields[6], finding_kind::no_shell, "shell");
        }
    }

    // As the load places the line: over the lowest-indexed entry with the
    // same name or the same uid, or at the end.
    struct parsed_line {
        std::uint32_t number = 0;
        account_entry entry;
    };

    void place(const parsed_line &line)
    {
        std::uint32_t number = line.number;
        const account_entry &entry = line.entry;
        // Slot 0 without a line is the system's own record, which a line
        // of the file is meant to be able to take over.
        bool own_first = line_of_slot[0] == 0;
        auto how = settings.non_unique ? line_matching::name_only : line_matching::name_or_uid;
        const account_entry *match = line_place(table, entry, how, own_first);
        // Shared numbers are the norm of a server's file, and htpasswd has none.
        if (settings.non_unique && !keeps_lines() && (match == nullptr || match->uid != entry.uid))
            note_shared_uid(number, entry);
        if (match == nullptr) {
            // The entry's texts are views of the file's text, which outlives the table.
            table.append_kept_entry(entry);
            line_of_slot.push_back(number);
            return;
        }
        auto slot = static_cast<std::size_t>(match - &table[0]);
        if (line_of_slot[slot] != 0 && wanted(match->name))
            replacements.push_back({line_of_slot[slot], number, slot, match->name, entry.uid,
                                    match->name == entry.name, match->uid == entry.uid});
        table.replace_with_kept_entry(*match, entry);
        line_of_slot[slot] = number;
    }

    // --non-unique keeps every line that shares its uid with an earlier
    // line of another name: worth knowing, since such accounts are one
    // user to the system, but no fault.
    void note_shared_uid(std::uint32_t number, const account_entry &entry)
    {
        const account_entry *holder = table.find_by_uid(entry.uid);
        if (holder == nullptr || holder->name == entry.name || !wanted(entry.name))
            return;
        auto slot = static_cast<std::size_t>(holder - &table[0]);
        if (line_of_slot[slot] == 0)
            return;
        shared_findings.push_back({number, finding_kind::shared_uid, entry.name,
            own("uid " + std::to_string(entry.uid) + " is also line " + std::to_string(line_of_slot[slot])
                + "'s (" + escaped_text(holder->name) + ")")});
    }

    bool keeps_lines() const { return settings.format != nullptr && settings.format->keeps_lines; }

    // A line of a format that keeps its lines, read as the format reads it:
    // false (after the finding) when the format's readers do not take it,
    // and then its other fields are not judged.
    bool check_format_line(std::uint32_t number, std::string_view name, std::string_view line)
    {
        if (line.find('\0') != std::string_view::npos) {
            add(number, finding_kind::malformed, name, "a NUL byte, where its readers end the line; writes keep "
                                                       "the line as it is");
            return false;
        }
        if (line.ends_with('\r')) {
            add(number, finding_kind::malformed, name,
                settings.format->cr_ends_line
                    ? "a carriage return at the end (a CR LF line end), which its readers take as a line end; "
                      "writes keep the line as it is, and no command edits it"
                    : "a carriage return at the end (a CR LF line end), which its readers take as part of the last "
                      "field; writes keep the line as it is");
            return false;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            add(number, finding_kind::malformed, name, "blanks before the name, which its readers take as part of it");
            return false;
        }
        account_entry entry;
        std::optional<std::string_view> rest;
        std::string reason;
        if (settings.format->read_line(line, entry, rest, reason) != line_kind::account) {
            add(number, finding_kind::malformed, name, own(reason + "; writes keep the line as it is"));
            return false;
        }
        if (settings.format->uid_zero_refused_by != nullptr && !entry.uid_empty && entry.uid == 0)
            add(number, finding_kind::refused_uid, name, settings.format->uid_zero_refused_by);
        return true;
    }

    void check_fields(std::uint32_t number, std::string_view name, const account_line_fields &split, bool plain_uid)
    {
        // Fields after the seventh are the extra fields of mail and FTP
        // servers' files, which a save keeps.
        if (split.count < 7) {
            add(number, finding_kind::malformed, name,
                own("only " + std::to_string(split.count)
                    + " of 7 fields: the missing ones read as empty, a uid or gid as 0"));
        }
        if (!plain_uid)
            check_number(number, name, "uid", split.fields[2]);
        std::int32_t gid;
        if (split.count > 3 && !plain_number(split.fields[3], gid))
            check_number(number, name, "gid", split.fields[3]);
    }

    // A number that a save would write back unchanged and readers take as
    // it is: digits, within 32 bits, not negative. Leading zeros are only
    // dropped, and so is the sign of a minus zero.
    void check_number(std::uint32_t number, std::string_view name, const char *what, std::string_view field)
    {
        std::string_view digits = field;
        if (!digits.empty() && digits[0] == '-')
            digits.remove_prefix(1);
        bool plain = !digits.empty();
        for (char c : digits)
            plain &= c >= '0' && c <= '9';
        std::int32_t read = read_account_number(field);
        if (!plain) {
            add(number, finding_kind::malformed, name,
                own(std::string(what) + " `" + escaped_text(field) + "' is not a number: it reads as "
                    + std::to_string(read)));
            return;
        }
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        bool in_range = digits.size() < 10;
        if (!in_range && digits.size() == 10) {
            std::int64_t value = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (field[0] == '-')
                value = -value;
            in_range = value >= std::numeric_limits<std::int32_t>::min()
                       && value <= std::numeric_limits<std::int32_t>::max();
        }
        if (!in_range)
            add(number, finding_kind::malformed, name,
                own(std::string(what) + " " + escaped_text(field) + " is out of range: it reads as "
                    + std::to_string(read)));
        else if (read < 0)
            // The name service and the other readers take the field as
            // unsigned: -1 is uid 4294967295, the number of no one.
            add(number, finding_kind::malformed, name,
                own(std::string(what) + " " + escaped_text(field) + " is negative: readers take it as "
                    + std::to_string(static_cast<std::uint32_t>(read))));
    }

    void check_name(std::uint32_t number, std::string_view name, std::string_view line)
    {
        // The rule of -a, so that what -a made is no fault here.
        unsigned traits = name_traits(name);
        bool blanks_before = name.data() != line.data();
        if (traits == 0 && !blanks_before)
            return;
        std::string reasons = name_fault_reasons(traits & refused_name_traits, name);
        if (blanks_before)
            reasons.insert(0, std::string("blanks before it, which user drops and other readers keep")
                                  + (reasons.empty() ? "" : "; "));
        if (!reasons.empty())
            add(number, finding_kind::bad_name, name, own(std::move(reasons)));
        if ((traits & name_upper_case) != 0)
            add(number, finding_kind::upper_case_name, name,
                "upper-case letters, which useradd refuses and some readers fold to lower case");
    }

    void check_password(std::uint32_t number, std::string_view name, std::string_view password)
    {
        // The field as its readers read it (password_field::judge): a lock
        // is told, and what unlocking would bring back still counts, as the
        // hash is there for anyone who reads the file.
        using state = field_judgement::state;
        password_field field = password_field::parse(password);
        field_judgement verdict = field.judge();
        if (verdict.locked)
            add(number, finding_kind::locked, name,
                "locked (`!' before the password): no password is accepted until it is unlocked");
        // nginx and Apache hand a name they do not know to crypt(3), whole.
        bool web = settings.format != nullptr && settings.format->password_readers == field_readers::web;
        if (web && !field.scheme_name().empty() && verdict.verdict != state::nothing
            && (verdict.scheme == nullptr || verdict.scheme->web_readers == nullptr
                || field.scheme_name().find('.') != std::string::npos)) {
            add(number, finding_kind::bad_hash, name,
                own("a `" + field.scheme_name()
                    + "' field, a scheme's name that neither nginx nor Apache reads: no password matches"));
            return;
        }
        switch (verdict.verdict) {
        case state::nothing:
            return;
        case state::empty:
            add(number, finding_kind::empty_password, name,
                "the password field is empty: pam_pwdfile lets in any password, nginx and user -t none");
            return;
        case state::disabled:
            // The system's own record, which every save writes, has "x".
            add(number, finding_kind::disabled, name,
                verdict.behind_name ? "disabled (`*' behind the scheme's name): no password is accepted"
                : password == "x"   ? "disabled (`x'): no password is accepted"
                                    : "disabled (`*'): no password is accepted");
            return;
        case state::bad:
            unverifiable(number, name, verdict.fault);
            return;
        default:
            break;
        }
        if (verdict.scheme != nullptr && !verdict.crypt_hash && verdict.family == hash_family::none) {
            const dovecot_scheme &scheme = *verdict.scheme;
            std::string shown = field.scheme_name().empty() ? std::string(scheme.name) : field.scheme_name();
            // An htpasswd file has nginx and Apache for its readers alone.
            const char *readers = !web                         ? scheme.readers
                                  : scheme.web_readers != nullptr ? scheme.web_readers
                                                                  : "neither nginx nor Apache takes it";
            std::string text = std::string(scheme.what) + " (`" + shown + "'): " + readers;
            add(number, verdict.verdict == state::clear_text ? finding_kind::clear_text
                        : scheme.weak                     ? finding_kind::weak_hash
                                                          : finding_kind::other_scheme,
                name, own(text));
            return;
        }
        check_hash(number, name, verdict);
    }

    void weak(std::uint32_t number, std::string_view name, std::string_view text)
    {
        add(number, finding_kind::weak_hash, name, text);
    }

    void unverifiable(std::uint32_t number, std::string_view name, std::string_view why)
    {
        add(number, finding_kind::bad_hash, name,
            own(std::string(why) + ": this system's crypt(3) cannot verify it, so no password matches"));
    }

    // Only a hash that crypt(3) writes back can match (judge_hash, the rule
    // --hashed takes hashes by). The field's text itself is never shown, as
    // it may be a password stored in the clear.
    void check_hash(std::uint32_t number, std::string_view name, const field_judgement &form)
    {
        switch (form.family) {
        case hash_family::des:
            weak(number, name, "DES: 8 bytes of a password at most, searched in hours");
            break;
        case hash_family::bsdi_des:
            weak(number, name, "BSDi extended DES: DES with more rounds, searched nearly as fast");
            break;
        case hash_family::md5:
            weak(number, name, "MD5: 1,000 rounds of MD5, searched fast on one graphics card");
            break;
        case hash_family::sha256:
        case hash_family::sha512:
            if (form.cost < sha_crypt_default_rounds)
                weak(number, name,
                     own(std::string(family_title(form.family)) + " with " + std::to_string(form.cost)
                         + " rounds, fewer than its default 5000"));
            break;
        case hash_family::bcrypt:
            if (form.cost < bcrypt_default_cost)
                weak(number, name, own("bcrypt at cost " + std::to_string(form.cost) + ", below its default 5"));
            break;
        case hash_family::nt:
            weak(number, name, "NT hash: one round of MD4 without a salt");
            break;
        case hash_family::sun_md5:
            weak(number, name, "Sun MD5: MD5, searched fast on one graphics card");
            break;
        case hash_family::bigcrypt:
            weak(number, name, "bigcrypt: DES in pieces of 8 bytes, each searched in hours");
            break;
        default:
            break;
        }
    }

    void check_path(std::uint32_t number, std::string_view name, std::string_view value, finding_kind kind,
                    const char *what)
    {
        if (value.empty())
            return;
        // As the load reads it: "$c/dir" is "c:/dir".
        std::string path(value);
        if (path.size() >= 2 && path[0] == '$') {
            path[0] = path[1];
            path[1] = ':';
        }
        auto known = exists.find(path);
        if (known == exists.end()) {
            struct stat status;
            known = exists.emplace(path, stat(path.c_str(), &status) == 0).first;
        }
        if (!known->second)
            add(number, kind, name, own(std::string(what) + " " + escaped_text(path) + " does not exist here"));
    }

    const check_settings &settings;
    check_result result;
    account_table table;
    // The line whose entry each slot of the table holds; 0 for the
    // system's own record. As large as the table's entries: in huge pages
    // too, or its page faults cost more than its look-ups.
    std::vector<std::uint32_t, large_allocator<std::uint32_t>> line_of_slot;
    std::vector<replacement> replacements;
    // Found as lines are placed, a few lines behind their checks.
    std::vector<finding> shared_findings;
    static constexpr std::size_t ahead = 8;
    parsed_line parsed[ahead];
    std::size_t next = 0;
    std::size_t waiting = 0;
    std::string scratch;
    std::uint32_t dropped_from = 0;
    std::uint32_t dropped_lines = 0;
    // Homes and shells looked up so far: most lines share a few shells.
    std::unordered_map<std::string, bool> exists;
};


// The findings as lines "SHOWN:LINE: NAME: word: text" on standard output,
// in pieces, so that a large file's findings are never held twice.
bool print_findings(const std::string &shown, const finding_list &findings)
{
    std::string prefix = escaped_text(shown) + ":";
    std::string out;
    constexpr std::size_t piece_size = 65536;
    std::string escaped_name;
    for (const finding &f : findings) {
        std::string_view name = f.name;
        if (needs_escape(name)) {
            escaped_name = escaped_text(name);
            name = escaped_name;
        }
        std::string_view word = finding_word(f.kind);
        // Written straight into room made for the line, as a listing
        // writes its lines: an append at a time checked the room nine
        // times a finding.
        constexpr std::size_t number_room = 10;
        std::size_t old_size = out.size();
        out.resize(old_size + prefix.size() + number_room + name.size() + word.size() + f.text.size() + 7);
        char *at = out.data() + old_size;
        auto put = [&at](std::string_view text) {
            // An empty view may have no data at all, which memcpy must not see.
            if (!text.empty())
                std::memcpy(at, text.data(), text.size());
            at += text.size();
        };
        put(prefix);
        at = std::to_chars(at, at + number_room, f.line).ptr;
        put(": ");
        put(name);
        put(": ");
        put(word);
        put(": ");
        put(f.text);
        *at++ = '\n';
        out.resize(static_cast<std::size_t>(at - out.data()));
        if (out.size() >= piece_size) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
                return false;
            out.clear();
        }
    }
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
}

// "passwd: 5 findings, 3 faults: 1 dropped, 1 replaced, 1 locked, 2 weak-hash",
// the words in the order of finding_kind.
std::string summary_line(const std::string &shown, const finding_list &findings)
{
    std::array<std::size_t, finding_kind_count> counts{};
    std::size_t faults = 0;
    for (const finding &f : findings) {
        ++counts[static_cast<std::size_t>(f.kind)];
        faults += is_fault(f.kind) ? 1 : 0;
    }
    std::string line = escaped_text(shown) + ": ";
    if (findings.empty())
        return line + "no findings\n";
    line += std::to_string(findings.size()) + (findings.size() == 1 ? " finding, " : " findings, ");
    line += std::to_string(faults) + (faults == 1 ? " fault" : " faults");
    const char *separator = ": ";
    for (std::size_t kind = 0; kind < finding_kind_count; ++kind) {
        if (counts[kind] == 0)
            continue;
        line += separator + std::to_string(counts[kind]) + " " + kind_words[kind];
        separator = ", ";
    }
    return line + "\n";
}

} // namespace

const char *finding_word(finding_kind kind)
{
    return kind_words[static_cast<std::size_t>(kind)];
}

bool is_fault(finding_kind kind)
{
    switch (kind) {
    case finding_kind::dropped:
    case finding_kind::upper_case_name:
    case finding_kind::shared_uid:
    case finding_kind::locked:
    case finding_kind::disabled:
    case finding_kind::no_home:
    case finding_kind::no_shell:
    case finding_kind::other_scheme:
        return false;
    default:
        return true;
    }
}

check_result check_account_text(std::string_view text, const account_entry &first, const check_settings &settings)
{
    scanner scan(first, settings);
    scan.scan(text);
    return scan.finish();
}

int check_accounts(const std::string &path, const std::string &shown, const check_settings &settings, bool quiet)
{
    // One read of the whole file, as the load makes it; no lock, as for a
    // listing: the check never writes.
    text_buffer text;
    std::string error;
    if (!read_whole_account_file(path, text, error)) {
        print_error("cannot read the account file: %s\n", error.c_str());
        return 3;
    }
    system_account zero = user_zero_record();
    account_entry first{zero.name, zero.password, static_cast<std::int32_t>(zero.uid),
                        static_cast<std::int32_t>(zero.gid), zero.comment, zero.home, zero.shell};
    // A server's file has no system record in it: no line takes one's place.
    if (settings.format != nullptr && settings.format->keeps_lines) {
        first = {};
        first.uid = std::numeric_limits<std::int32_t>::min();
    }
    check_result result = check_account_text(std::string_view(text.data(), text.size()), first, settings);

    bool faults = std::any_of(result.findings.begin(), result.findings.end(),
                              [](const finding &f) { return is_fault(f.kind); });
    bool written = print_findings(shown, result.findings);
    if (written && !quiet) {
        std::string summary = summary_line(shown, result.findings);
        written = std::fwrite(summary.data(), 1, summary.size(), stdout) == summary.size();
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || !written) {
        print_error("cannot write the output: %s\n", std::strerror(errno));
        return 3;
    }
    bool all_found = true;
    for (std::size_t i = 0; i < settings.names.size(); ++i) {
        if (!result.name_found[i]) {
            print_error("no line of %s holds the account `%s'\n", shown.c_str(), escaped_text(settings.names[i]).c_str());
            all_found = false;
        }
    }
    return faults || !all_found ? 3 : 0;
}
