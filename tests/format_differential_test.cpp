// A write in the servers' formats against the same edit made by hand: 200
// generated files per format (comments, odd spacing, blank and
// blank-looking lines, shared and empty numbers, extra fields, locked
// accounts, no line end at the end, CR LF), one edit each, and the file
// that `user` leaves compared with the hand-made one: every line but the
// edited one stays byte for byte and in its place; the edited line says
// what the edit asked for; a removed account leaves no line; a new one is
// the last. A file with lines the format may refuse (CR LF, another
// format's line) may instead be refused whole: status 3, a message, and
// the file untouched.

#include "child_process.h"
#include "scratch_files.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <ctime>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Under the sanitizers every run of user costs several times as much: the
// normal build tries all 200 files, the sanitizers the first 50 of them,
// which take every kind of line and edit through the same code.
#if defined(__SANITIZE_ADDRESS__)
constexpr int files_per_format = 50;
#else
constexpr int files_per_format = 200;
#endif

// One line of a file with its line end ("\n", "\r\n", or none at the end).
struct text_line {
    std::string body, end;
    std::string whole() const { return body + end; }
};

std::vector<text_line> split_lines(const std::string &text)
{
    std::vector<text_line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            lines.push_back({text.substr(start), ""});
            break;
        }
        std::size_t body_end = newline > start && text[newline - 1] == '\r' ? newline - 1 : newline;
        lines.push_back({text.substr(start, body_end - start), text.substr(body_end, newline + 1 - body_end)});
        start = newline + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<text_line> &lines)
{
    std::string text;
    for (const text_line &line : lines)
        text += line.whole();
    return text;
}

// An account line cut into the fields before the rest and the rest: the
// name and the password field always; for the seven-field formats also the
// numbers, comment, home and shell; `rest` is what follows the last of them
// (Dovecot's extra fields, htpasswd's further fields), without its colon.
struct account_line {
    std::vector<std::string> fields;
    std::string rest;
    bool has_rest = false;
};

account_line cut(const std::string &body, std::size_t field_count)
{
    account_line line;
    std::size_t start = 0;
    while (line.fields.size() < field_count) {
        std::size_t colon = body.find(':', start);
        line.fields.push_back(body.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            return line;
        start = colon + 1;
    }
    line.has_rest = true;
    line.rest = body.substr(start);
    return line;
}

// A scheme name before a hash ({SHA512-CRYPT}) and the hash behind it.
std::pair<std::string, std::string> scheme_and_hash(const std::string &field)
{
    if (field.starts_with("{")) {
        std::size_t close = field.find('}');
        if (close != std::string::npos)
            return {field.substr(0, close + 1), field.substr(close + 1)};
    }
    return {"", field};
}

bool verifies(const std::string &field, const std::string &password)
{
    std::string hash = scheme_and_hash(field).second;
    const char *made = crypt(password.c_str(), hash.c_str());
    return made != nullptr && hash.size() > 2 && hash == made;
}

// Dovecot's extra fields, blank-separated.
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t blank = text.find(' ', start);
        if (blank == std::string::npos)
            blank = text.size();
        if (blank > start)
            found.push_back(text.substr(start, blank - start));
        start = blank + 1;
    }
    return found;
}

struct format_rules {
    const char *name;
    std::size_t fields;  // before the rest: 2 (htpasswd) or 7
};

// What the hand-made edit expects of the file: the line it edits (its
// index; the end for an added account), and how to judge the edited line.
struct expected_edit {
    enum { replace, remove, append } kind;
    std::size_t index = 0;
    std::function<void(const std::string &body)> judge;
};

class file_generator {
public:
    file_generator(const format_rules &format, unsigned seed)
        : format(format), random(seed)
    {
    }

    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); }
    bool chance(int percent) { return pick(100) < percent; }

    // A hash of `password` made here, of a method the format's readers take.
    std::string hash(const std::string &password)
    {
        static const char *dovecot_schemes[][2] = {
            {"{SHA512-CRYPT}", "$6$"}, {"{CRYPT}", "$y$"}, {"{BLF-CRYPT}", "$2y$"}, {"{SHA256-CRYPT}", "$5$"}};
        static const char *bare[] = {"$6$", "$y$", "$2y$", "$5$", "$1$"};
        std::string scheme, prefix;
        if (std::string(format.name) == "dovecot") {
            auto &pair = dovecot_schemes[pick(4)];
            scheme = pair[0];
            prefix = pair[1];
        } else {
            prefix = bare[pick(std::string(format.name) == "htpasswd" ? 3 : 5)];
        }
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        std::string bytes(16, '\0');
        for (char &byte : bytes)
            byte = static_cast<char>(pick(256));
        unsigned long cost = prefix == "$2y$" ? 4 : prefix == "$y$" ? 1 : prefix == "$6$" || prefix == "$5$" ? 1000 : 0;
        if (crypt_gensalt_rn(prefix.c_str(), cost, bytes.data(), static_cast<int>(bytes.size()), setting,
                             sizeof setting)
            == nullptr)
            return "";
        const char *made = crypt(password.c_str(), setting);
        return scheme + (made ? made : "");
    }

    // A password field of a kind that `user` cannot remake or lock in this
    // format, left alone by every edit but removal.
    std::string foreign_hash()
    {
        if (std::string(format.name) == "htpasswd")
            return chance(50) ? "$apr1$CY6nJH.J$ZXnBT9H9lTwConyCCxev21" : "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=";
        if (std::string(format.name) == "dovecot")
            return chance(50) ? "{PLAIN}clear text" : "{SSHA512}c2FsdHNhbHRzYWx0c2FsdA==";
        return "*";
    }

    std::string spaced(const std::string &text)
    {
        static const char *blanks[] = {"", " ", "  ", "\t", " \t "};
        return blanks[pick(5)] + text + blanks[pick(5)];
    }

    std::string number()
    {
        switch (pick(4)) {
        case 0:
            return std::string(format.name) == "proftpd" ? "5000" : "";  // Dovecot: default_fields fills it
        case 1:
            return std::to_string(5001 + pick(5));  // shared with another line, likely
        default:
            return "5000";
        }
    }

    std::string extras()
    {
        static const char *keys[] = {"userdb_mail", "userdb_quota_rule", "userdb_acl_groups", "nopassword",
                                     "userdb_namespace/inbox/location"};
        std::string text;
        int count = pick(4);
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                text += std::string(1 + pick(2), ' ');
            std::string key = keys[pick(5)];
            if (text.find(key) != std::string::npos)
                continue;
            text += key == "nopassword" ? key : key + "=" + (pick(2) ? "maildir:~/Mail" : "*:storage=" + std::to_string(pick(9)) + "G");
        }
        return text;
    }

    // A file of 1 to 20 accounts among comments and blank lines. `odd`
    // lets in what the format may refuse.
    std::string make(bool odd)
    {
        std::vector<text_line> lines;
        int accounts = 1 + pick(20);
        bool crlf_all = odd && chance(30);
        for (int i = 0; i < accounts; ++i) {
            while (chance(30)) {
                static const char *others[] = {"# comment", "#", "", "   ", "\t", "#  indented    words  ", "  # indented comment",
                                               "# ---- domain example.org, ticket #4711 ----"};
                lines.push_back({others[pick(8)], "\n"});
            }
            lines.push_back({account(names.size()), "\n"});
            if (odd && chance(10))
                lines.push_back({foreign_line(), "\n"});
        }
        for (text_line &line : lines)
            if (crlf_all || (odd && chance(15)))
                line.end = "\r\n";
        if (chance(15))
            lines.back().end = "";
        return join_lines(lines);
    }

    std::string account(std::size_t k)
    {
        std::string name = "u" + std::to_string(k) + (chance(30) ? ".Mail" : "");
        if (std::string(format.name) == "dovecot")
            name += "@example.org";
        names.push_back(name);
        std::string password = "pw " + name;
        std::string field = chance(15) ? foreign_hash() : hash(password);
        if (chance(15) && field != "*")
            field = std::string(format.name) == "dovecot" && field.starts_with("{")
                        ? field.substr(0, field.find('}') + 1) + "!" + field.substr(field.find('}') + 1)
                        : "!" + field;
        if (std::string(format.name) == "htpasswd")
            return name + ":" + field + (chance(15) ? ":" + spaced("note " + std::to_string(k)) : "");
        std::string line = name + ":" + field + ":" + number() + ":" + number() + ":" + (chance(40) ? spaced("Some  One") : "")
                           + ":" + (chance(70) ? "/srv/" + std::to_string(k) : "") + ":" + (chance(50) ? "/bin/false" : "");
        if (std::string(format.name) == "dovecot" && chance(60))
            line += ":" + extras();
        return line;
    }

    // A line of another format in this one's file.
    std::string foreign_line()
    {
        std::string name = "f" + std::to_string(names.size());
        names.push_back(name);
        if (std::string(format.name) == "htpasswd")
            return name + ":" + hash("x") + ":5000:5000::/srv/f:/bin/false";
        return name + ":" + hash("x");
    }

    const format_rules &format;
    std::mt19937 random;
    std::vector<std::string> names;
};

// The line of `name` in `lines`: its index, or lines.size().
std::size_t line_of(const std::vector<text_line> &lines, const std::string &name)
{
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].body.starts_with(name + ":"))
            return i;
    return lines.size();
}

struct outcome_counts {
    int edited = 0, refused = 0;
};

// One file, one edit: the run of `user` and the comparison.
void try_one(const format_rules &format, unsigned seed, outcome_counts &counts)
{
    file_generator generate(format, seed);
    const bool odd = generate.chance(25);
    const std::string original = generate.make(odd);
    const std::vector<text_line> lines = split_lines(original);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", file:\n" + original);

    scratch_dir dir;
    const std::string file = dir.path + "/accounts";
    write_file(file, original);
    // A modification time long past, so that a save need not wait for
    // the next second to leave one of its own.
    timespec past[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), past, 0), 0);

    const std::string fmt = format.name;
    const bool seven = format.fields == 7;
    // The accounts that an edit may take, and those whose hash user can
    // remake or lock.
    std::vector<std::string> crypt_names, all_names;
    for (const std::string &name : generate.names) {
        std::size_t at = line_of(lines, name);
        if (at == lines.size())
            continue;
        all_names.push_back(name);
        account_line fields = cut(lines[at].body, format.fields);
        if (fields.fields.size() > 1) {
            auto [scheme, hash] = scheme_and_hash(fields.fields[1]);
            std::string bare = hash.starts_with("!") ? hash.substr(1) : hash;
            if (bare.starts_with("$") && !bare.starts_with("$apr1$") && (!seven || fields.fields.size() == 7))
                crypt_names.push_back(name);
        }
    }

    std::vector<std::string> args = {"-q", "-f", file, "--format=" + fmt};
    std::string input;
    expected_edit expected;
    const std::string target = crypt_names.empty() ? "" : crypt_names[generate.pick(static_cast<int>(crypt_names.size()))];
    const std::string any = all_names[generate.pick(static_cast<int>(all_names.size()))];
    const std::size_t at = line_of(lines, target);
    const account_line old_fields = cut(at < lines.size() ? lines[at].body : "", format.fields);
    // Everything of the old line but the field `skip` (and the rest when
    // `keep_rest` is false) is on the new line.
    auto same_but = [&](const account_line &now, std::size_t skip, bool keep_rest) {
        ASSERT_EQ(now.fields.size(), old_fields.fields.size());
        for (std::size_t i = 0; i < now.fields.size(); ++i)
            if (i != skip) {
                EXPECT_EQ(now.fields[i], old_fields.fields[i]) << "field " << i + 1;
            }
        if (keep_rest) {
            EXPECT_EQ(now.has_rest, old_fields.has_rest);
            EXPECT_EQ(now.rest, old_fields.rest);
        }
    };

    int edit = generate.pick(fmt == "dovecot" ? 9 : fmt == "proftpd" ? 7 : 6);
    if (target.empty() && edit >= 2 && edit <= 4)
        edit = 5;  // no account whose hash user can remake: remove one
    const std::string new_name = "new" + std::to_string(seed) + (fmt == "dovecot" ? "@example.org" : "");
    const std::string new_password = "new pw " + std::to_string(seed);
    switch (edit) {
    case 0:  // add, at the prompt
    case 1:  // add, by batch
        if (edit == 0) {
            args.insert(args.end(), {"-a", new_name});
            if (fmt == "proftpd")
                args.insert(args.end(), {"--uid=5000", "--gid=5000", "--home=/srv/ftp", "--shell=/bin/false"});
            input = new_password + "\n" + new_password + "\n";
        } else {
            args.insert(args.end(), {"--batch", "-a"});
            input = new_name + ":" + new_password + (fmt == "proftpd" ? ":5000:5000::/srv/ftp:/bin/false" : "") + "\n";
        }
        expected = {expected_edit::append, lines.size(), [&](const std::string &body) {
                        account_line now = cut(body, format.fields);
                        ASSERT_EQ(now.fields.size(), format.fields) << body;
                        EXPECT_EQ(now.fields[0], new_name);
                        EXPECT_TRUE(verifies(now.fields[1], new_password)) << body;
                        EXPECT_FALSE(now.has_rest) << body;
                        if (fmt == "dovecot") {
                            EXPECT_TRUE(now.fields[1].starts_with("{SHA512-CRYPT}$6$")) << body;
                            for (std::size_t i : {2, 3, 5, 6}) {
                                EXPECT_EQ(now.fields[i], "") << "field " << i + 1 << ": " << body;
                            }
                        }
                        if (fmt == "proftpd") {
                            EXPECT_TRUE(now.fields[1].starts_with("$6$")) << body;
                            EXPECT_EQ(now.fields[2], "5000");
                            EXPECT_EQ(now.fields[5], "/srv/ftp");
                        }
                        if (fmt == "htpasswd") {
                            EXPECT_TRUE(now.fields[1].starts_with("$2y$")) << body;
                        }
                    }};
        break;
    case 2:  // a new password
        args.insert(args.end(), {"-c", target});
        input = new_password + "\n" + new_password + "\n";
        expected = {expected_edit::replace, at, [&](const std::string &body) {
                        account_line now = cut(body, format.fields);
                        same_but(now, 1, true);
                        ASSERT_GT(now.fields.size(), 1u);
                        EXPECT_EQ(scheme_and_hash(now.fields[1]).first, scheme_and_hash(old_fields.fields[1]).first);
                        EXPECT_TRUE(verifies(now.fields[1], new_password)) << body;
                    }};
        break;
    case 3:    // lock: a '!' before the hash, behind a scheme name
    case 4: {  // unlock: the '!' taken away
        auto [scheme, hash] = scheme_and_hash(old_fields.fields[1]);
        bool lock = edit == 3;
        std::string field = scheme + (lock ? (hash.starts_with("!") ? hash : "!" + hash)
                                           : (hash.starts_with("!") ? hash.substr(1) : hash));
        args.insert(args.end(), {lock ? "--lock" : "--unlock", target});
        expected = {expected_edit::replace, at, [&, field](const std::string &body) {
                        account_line now = cut(body, format.fields);
                        same_but(now, 1, true);
                        ASSERT_GT(now.fields.size(), 1u);
                        EXPECT_EQ(now.fields[1], field);
                    }};
        break;
    }
    case 5:  // remove
        args.insert(args.end(), {"-r", any});
        expected = {expected_edit::remove, line_of(lines, any), nullptr};
        break;
    case 6:  // a new home
        args.insert(args.end(), {"--modify", "--home=/srv/moved home", any});
        expected = {expected_edit::replace, line_of(lines, any), [&](const std::string &body) {
                        account_line old = cut(lines[line_of(lines, any)].body, 7);
                        account_line now = cut(body, 7);
                        ASSERT_EQ(now.fields.size(), 7u) << body;
                        for (std::size_t i = 0; i < 7; ++i)
                            if (i != 5 && i < old.fields.size()) {
                                EXPECT_EQ(now.fields[i], old.fields[i]) << "field " << i + 1;
                            }
                        EXPECT_EQ(now.fields[5], "/srv/moved home");
                        EXPECT_EQ(now.rest, old.rest);
                    }};
        break;
    case 7:    // one extra field set
    case 8: {  // one extra field taken away
        const std::size_t line = line_of(lines, any);
        const account_line old = cut(lines[line].body, 7);
        std::vector<std::string> before = words(old.rest), after;
        std::string key = "userdb_quota_rule";
        if (edit == 8 && !before.empty()) {
            const std::string &word = before[generate.pick(static_cast<int>(before.size()))];
            key = word.substr(0, word.find('='));
        }
        bool found = false;
        for (const std::string &word : before) {
            std::string word_key = word.substr(0, word.find('='));
            if (word_key != key) {
                after.push_back(word);
            } else if (edit == 7 && !found) {
                after.push_back(key + "=*:storage=9G");
                found = true;
            }
        }
        if (edit == 7 && !found)
            after.push_back(key + "=*:storage=9G");
        args.insert(args.end(), {"--modify", edit == 7 ? "--set-extra=" + key + "=*:storage=9G" : "--unset-extra=" + key, any});
        expected = {expected_edit::replace, line, [&, old, after](const std::string &body) {
                        account_line now = cut(body, 7);
                        ASSERT_GE(now.fields.size(), std::min<std::size_t>(old.fields.size(), 7)) << body;
                        for (std::size_t i = 0; i < old.fields.size(); ++i) {
                            EXPECT_EQ(now.fields[i], old.fields[i]) << "field " << i + 1;
                        }
                        EXPECT_EQ(words(now.rest), after) << body;
                    }};
        break;
    }
    }
    SCOPED_TRACE("edit: user " + [&] {
        std::string shown;
        for (const std::string &arg : args)
            shown += arg + " ";
        return shown;
    }());

    program_run run = user_run(args);
    run.input = input;
    run.cwd = dir.path;
    program_result result = run_program(run);
    const std::string written = read_file(file);
    if (result.exit_code == 3 && odd) {
        // Refused whole: the file as it was, and a message that says why.
        EXPECT_EQ(written, original);
        EXPECT_FALSE(result.err.empty());
        ++counts.refused;
        return;
    }
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ++counts.edited;
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    if (written != original) {
        EXPECT_NE(info.st_mtim.tv_sec, past[0].tv_sec) << "the save left the old modification time";
    }

    const std::vector<text_line> now = split_lines(written);
    std::vector<text_line> hand = lines;
    switch (expected.kind) {
    case expected_edit::remove:
        hand.erase(hand.begin() + static_cast<std::ptrdiff_t>(expected.index));
        EXPECT_EQ(written, join_lines(hand));
        return;
    case expected_edit::replace:
        ASSERT_EQ(now.size(), hand.size()) << written;
        EXPECT_EQ(now[expected.index].end, hand[expected.index].end) << "the edited line keeps its line end";
        hand[expected.index] = now[expected.index];
        EXPECT_EQ(written, join_lines(hand)) << "only line " << expected.index + 1 << " may differ";
        expected.judge(now[expected.index].body);
        return;
    case expected_edit::append:
        ASSERT_EQ(now.size(), hand.size() + 1) << written;
        if (!hand.empty() && hand.back().end.empty())
            hand.back().end = now[hand.size() - 1].end;  // the last line gains the line end it lacked
        EXPECT_FALSE(hand.empty() || hand.back().end.empty()) << written;
        hand.push_back(now.back());
        EXPECT_EQ(written, join_lines(hand)) << "only the appended line may differ";
        EXPECT_TRUE(now.back().end == "\n" || now.back().end == "\r\n") << written;
        expected.judge(now.back().body);
        return;
    }
}

const format_rules formats[] = {
    {"dovecot", 7},
    {"proftpd", 7},
    {"htpasswd", 2},
};

void try_format(const char *name)
{
    for (const format_rules &format : formats) {
        if (std::string(format.name) != name)
            continue;
        outcome_counts counts;
        for (unsigned seed = 1; seed <= files_per_format; ++seed) {
            try_one(format, seed, counts);
            if (::testing::Test::HasFailure())
                break;  // the first file that shows a fault is the one to read
        }
        std::cout << name << ": " << counts.edited << " files edited, " << counts.refused << " refused whole\n";
    }
}

} // namespace

TEST(format_differential, dovecot)
{
    try_format("dovecot");
}

TEST(format_differential, proftpd)
{
    try_format("proftpd");
}

TEST(format_differential, htpasswd)
{
    try_format("htpasswd");
}
