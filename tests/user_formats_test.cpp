// The account file formats end to end: `user` run on a Dovecot passwd-file,
// a ProFTPD AuthUserFile and an htpasswd file given with --file, each
// holding comments, odd spacing and lines of other kinds, which every write
// keeps byte for byte.

#include "passwords.h"
#include "scratch_files.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// `user` with `args` in `dir` (its working directory), standard input `input`.
program_result run_in(const scratch_dir &dir, std::vector<std::string> args, const std::string &input = "",
                      std::vector<std::string> extra_env = {})
{
    program_run run = user_run(std::move(args), std::move(extra_env));
    run.cwd = dir.path;
    run.input = input;
    return run_program(run);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines of `after` that are not those of `before`, in order, given that
// at most one line changed, went or came (a write's whole effect).
std::string changed_lines(const std::string &before, const std::string &after)
{
    std::vector<std::string> a = lines_of(before), b = lines_of(after);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head])
        ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    std::string out;
    for (std::size_t i = head; i < a.size() - tail; ++i)
        out += "-" + a[i] + "\n";
    for (std::size_t i = head; i < b.size() - tail; ++i)
        out += "+" + b[i] + "\n";
    return out;
}

const std::string dovecot_users = "# --- domain example.org, ticket #4711 ---\n"
                                  "alice@example.org:{PLAIN}old::::::userdb_mail=maildir:~/Maildir "
                                  "userdb_quota_rule=*:storage=1G\n"
                                  "\n"
                                  "bob@example.org:{PLAIN}bob:5000:5000::/var/vmail/bob::\n"
                                  "  # hand-kept order: carol before ann\n"
                                  "carol@example.org:{PLAIN}carol:5000:5000::::\n"
                                  "ann@example.org:{PLAIN}ann\n";

struct edit_row {
    std::vector<std::string> args;
    std::string input;
    std::string changed;  // changed_lines, as matches_with_stars takes it
    const char *why;
};

// `pattern` against `text`, where a '%' in the pattern stands for the rest
// of its line (a new hash), line end included.
bool matches_with_stars(const std::string &pattern, const std::string &text)
{
    std::size_t star = pattern.find('%');
    if (star == std::string::npos)
        return pattern == text;
    std::size_t line_end = text.find('\n', star);
    if (text.compare(0, star, pattern, 0, star) != 0 || line_end == std::string::npos)
        return false;
    return matches_with_stars(pattern.substr(star + 1), text.substr(line_end + 1));
}

// Each command changes the one line it must, and the rest of the file keeps
// every byte: comments, blank lines, order, empty numbers, extra fields.
TEST(user_formats, dovecot_writes_change_only_their_line)
{
    const edit_row rows[] = {
        {{"-a", "erin@example.org"}, "pw\npw\n", "+erin@example.org:{SHA512-CRYPT}$6$%",
         "a new account: numbers, home and shell left to Dovecot, the scheme named"},
        {{"-a", "erin@example.org", "--uid=5000", "--home=/var/vmail/erin", "--set-extra=userdb_quota_rule=*:storage=5G"},
         "pw\npw\n", "+erin@example.org:{SHA512-CRYPT}$6$%",
         "given fields and an extra field for a new account"},
        {{"-c", "bob@example.org", "--method=bcrypt"}, "pw\npw\n",
         "-bob@example.org:{PLAIN}bob:5000:5000::/var/vmail/bob::\n+bob@example.org:{BLF-CRYPT}$2b$%",
         "a new password in its place"},
        {{"--lock", "bob@example.org"}, "", "", "a {PLAIN} field is refused (status 3), nothing written"},
        {{"-r", "carol@example.org"}, "", "-carol@example.org:{PLAIN}carol:5000:5000::::\n",
         "a removed account leaves no line"},
        {{"--modify", "alice@example.org", "--set-extra=userdb_quota_rule=*:storage=2G"}, "",
         "-alice@example.org:{PLAIN}old::::::userdb_mail=maildir:~/Maildir userdb_quota_rule=*:storage=1G\n"
         "+alice@example.org:{PLAIN}old::::::userdb_mail=maildir:~/Maildir userdb_quota_rule=*:storage=2G\n",
         "one extra field set, the other kept"},
        {{"--modify", "alice@example.org", "--unset-extra=userdb_mail"}, "",
         "-alice@example.org:{PLAIN}old::::::userdb_mail=maildir:~/Maildir userdb_quota_rule=*:storage=1G\n"
         "+alice@example.org:{PLAIN}old::::::userdb_quota_rule=*:storage=1G\n",
         "one extra field removed"},
        {{"--modify", "ann@example.org", "--home=/var/vmail/ann"}, "",
         "-ann@example.org:{PLAIN}ann\n+ann@example.org:{PLAIN}ann::::/var/vmail/ann\n",
         "a short line grows only as far as the new field"},
    };
    for (const edit_row &row : rows) {
        SCOPED_TRACE(row.why);
        scratch_dir dir;
        write_file(dir / "users", dovecot_users);
        std::vector<std::string> args = {"-q", "--stdin", "-f", "users", "--format=dovecot"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        program_result result = run_in(dir, args, row.input);
        std::string after = read_file(dir / "users");
        std::string changed = changed_lines(dovecot_users, after);
        if (row.changed.empty()) {
            EXPECT_EQ(result.exit_code, 3);
            EXPECT_EQ(after, dovecot_users);
            continue;
        }
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(matches_with_stars(row.changed, changed)) << changed;
        EXPECT_EQ(after.find("root:"), std::string::npos);
    }
}

// The new account's line as Dovecot's own tools would write it: seven
// fields, empty numbers, the given extra field after them.
TEST(user_formats, dovecot_new_account_line)
{
    scratch_dir dir;
    ASSERT_EQ(run_in(dir, {"-q", "--stdin", "-f", "users", "--format=dovecot", "-a", "erin",
                           "--set-extra=userdb_quota_rule=*:storage=5G"}, "pw\npw\n").exit_code, 0);
    std::vector<std::string> fields = account_fields(read_file(dir / "users"), "erin");
    ASSERT_EQ(fields.size(), 9U);  // the extra field's value holds a colon
    EXPECT_TRUE(fields[1].starts_with("{SHA512-CRYPT}$6$"));
    for (std::size_t i = 2; i < 7; ++i)
        EXPECT_EQ(fields[i], "") << i;
    EXPECT_EQ(fields[7] + ":" + fields[8], "userdb_quota_rule=*:storage=5G");
    // The password typed is the one stored, scheme name and all.
    EXPECT_EQ(run_in(dir, {"-q", "--stdin", "-f", "users", "--format=dovecot", "-t", "erin"}, "pw\n").exit_code, 0);
    EXPECT_EQ(run_in(dir, {"-q", "--stdin", "-f", "users", "--format=dovecot", "-t", "erin"}, "no\n").exit_code, 3);
}

// An Argon2id account carries Dovecot's name for it; -c without --method
// keeps the method, as for a crypt(3) hash.
TEST(user_formats, dovecot_argon2id_account)
{
    scratch_dir dir;
    const std::vector<std::string> file = {"-q", "--stdin", "-f", "users", "--format=dovecot"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), file.begin(), file.end());
        return args;
    };
    ASSERT_EQ(run_in(dir, with({"--method=argon2id", "-a", "erin"}), "pw\npw\n").exit_code, 0);
    EXPECT_TRUE(account_fields(read_file(dir / "users"), "erin")[1].starts_with("{ARGON2ID}$argon2id$"));
    ASSERT_EQ(run_in(dir, with({"-c", "erin"}), "new\nnew\n").exit_code, 0);
    EXPECT_TRUE(account_fields(read_file(dir / "users"), "erin")[1].starts_with("{ARGON2ID}$argon2id$"));
    EXPECT_EQ(run_in(dir, with({"-t", "erin"}), "new\n").exit_code, 0);
    EXPECT_EQ(run_in(dir, with({"-t", "erin"}), "pw\n").exit_code, 3);
}

// -l shows whole lines, extra fields included, and every account that
// shares a number; USER_FORMAT chooses the format, --format wins over it.
TEST(user_formats, listing_shows_whole_lines)
{
    scratch_dir dir;
    write_file(dir / "users", dovecot_users);
    program_result all = run_in(dir, {"-q", "-f", "users", "-l"}, "", {"USER_FORMAT=dovecot"});
    EXPECT_EQ(all.exit_code, 0);
    // The '#' after blanks is Dovecot's account "  # hand-kept order" (of
    // the password " carol before ann"): listed as the file holds it.
    EXPECT_EQ(all.out, "alice@example.org:{PLAIN}old::::::userdb_mail=maildir:~/Maildir userdb_quota_rule=*:storage=1G\n"
                       "bob@example.org:{PLAIN}bob:5000:5000::/var/vmail/bob::\n"
                       "  # hand-kept order: carol before ann\n"
                       "carol@example.org:{PLAIN}carol:5000:5000::::\n"
                       "ann@example.org:{PLAIN}ann\n");
    program_result one = run_in(dir, {"-q", "-f", "users", "--format=dovecot", "-l", "carol@example.org"}, "",
                                {"USER_FORMAT=htpasswd"});
    EXPECT_EQ(one.out, "carol@example.org:{PLAIN}carol:5000:5000::::\n");
    EXPECT_EQ(all.err, "");
}

// Dovecot reloads its passwd-file only when the modification time in
// seconds (or the size) changes: every save moves it on, however fast the
// saves follow each other, and never past the clock.
TEST(user_formats, dovecot_saves_always_move_the_second_on)
{
    scratch_dir dir;
    write_file(dir / "users", "a:{SHA512-CRYPT}$6$x$y:::::\n");
    auto second = [&] {
        struct stat status {};
        EXPECT_EQ(stat((dir / "users").c_str(), &status), 0);
        return status.st_mtim.tv_sec;
    };
    long previous = second();
    for (const char *option : {"--lock", "--unlock", "--lock"}) {
        ASSERT_EQ(run_in(dir, {"-q", "-f", "users", "--format=dovecot", option, "a"}).exit_code, 0);
        long now = second();
        EXPECT_NE(now, previous) << option;
        EXPECT_LE(now, time(nullptr));
        previous = now;
    }
}

const std::string proftpd_users = "# FTP virtual users\n"
                                  "f1:$6$x$y:2001:2001::/srv/ftp/f1:/bin/false\n"
                                  "f2:$6$x$y:2001:2001::/srv/ftp/f2:\n";

// ProFTPD's file: seven fields, numbers always; users share one number.
TEST(user_formats, proftpd_accounts)
{
    scratch_dir dir;
    write_file(dir / "ftp", proftpd_users);
    std::vector<std::string> base = {"-q", "--stdin", "-f", "ftp", "--format=proftpd"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    program_result no_home = run_in(dir, with({"-a", "f3"}), "pw\npw\n");
    EXPECT_EQ(no_home.exit_code, 3);
    EXPECT_NE(no_home.err.find("--home"), std::string::npos);
    ASSERT_EQ(run_in(dir, with({"-a", "f3", "--uid=2001", "--gid=2001", "--home=/srv/ftp/f3"}), "pw\npw\n").exit_code, 0);
    std::vector<std::string> fields = account_fields(read_file(dir / "ftp"), "f3");
    ASSERT_EQ(fields.size(), 7U);
    EXPECT_TRUE(fields[1].starts_with("$6$"));  // bare: ProFTPD knows no scheme names
    EXPECT_EQ(fields[2], "2001");
    EXPECT_EQ(fields[5], "/srv/ftp/f3");
    // Without --uid, a free number as in the passwd format.
    ASSERT_EQ(run_in(dir, with({"-a", "f4", "--home=/srv/ftp/f4"}), "pw\npw\n").exit_code, 0);
    EXPECT_EQ(account_fields(read_file(dir / "ftp"), "f4")[2], "100");
    EXPECT_TRUE(read_file(dir / "ftp").starts_with(proftpd_users));
    EXPECT_EQ(run_in(dir, with({"-t", "f3"}), "pw\n").exit_code, 0);
}

// htpasswd's "name:hash": bcrypt of the $2y$ form both nginx and Apache read,
// no numbers, home or shell; further fields kept.
TEST(user_formats, htpasswd_accounts)
{
    scratch_dir dir;
    const std::string before = "ann:$apr1$abcdefgh$0123456789012345678901:comment\n";
    write_file(dir / ".htpasswd", before);
    ASSERT_EQ(run_in(dir, {"-q", "--stdin", "-f", ".htpasswd", "--format=htpasswd", "-a", "ben"}, "pw\npw\n").exit_code, 0);
    std::string after = read_file(dir / ".htpasswd");
    ASSERT_TRUE(after.starts_with(before));
    std::vector<std::string> ben = account_fields(after, "ben");
    ASSERT_EQ(ben.size(), 2U);
    EXPECT_TRUE(ben[1].starts_with("$2y$"));
    // A field of no method of crypt(3) gets the format's default, not DES;
    // the comment field stays.
    ASSERT_EQ(run_in(dir, {"-q", "--stdin", "-f", ".htpasswd", "--format=htpasswd", "-c", "ann"}, "np\nnp\n").exit_code, 0);
    std::vector<std::string> ann = account_fields(read_file(dir / ".htpasswd"), "ann");
    ASSERT_EQ(ann.size(), 3U);
    EXPECT_TRUE(ann[1].starts_with("$2y$"));
    EXPECT_EQ(ann[2], "comment");

    // A scheme's name of Dovecot's is part of a crypt(3) setting to nginx
    // and Apache, which then match nothing: -t says so, --check calls it
    // bad-hash, and -c writes the new hash bare.
    write_file(dir / ".htpasswd", "dv:{SHA512-CRYPT}" + hash_password("pw", "$6$abc$") + "\n");
    std::vector<std::string> web = {"-q", "-f", ".htpasswd", "--format=htpasswd"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), web.begin(), web.end());
        return more;
    };
    EXPECT_EQ(run_in(dir, with({"-t", "dv"}), "pw\n").exit_code, 3);
    EXPECT_NE(run_in(dir, with({"--check"})).out.find("dv: bad-hash: a `{SHA512-CRYPT}' field"), std::string::npos);
    ASSERT_EQ(run_in(dir, with({"-c", "dv"}), "np\nnp\n").exit_code, 0);
    const std::string changed = read_file(dir / ".htpasswd");
    EXPECT_TRUE(account_fields(changed, "dv")[1].starts_with("$6$")) << changed;
    EXPECT_EQ(run_in(dir, with({"-t", "dv"}), "np\n").exit_code, 0);
    // Nor does --hashed store one there, or keep the account's.
    const std::string sha512 = hash_password("pw", "$6$abc$");
    EXPECT_EQ(run_in(dir, with({"--batch", "--hashed", "-a"}), "z:{SHA512-CRYPT}" + sha512 + "\n").exit_code, 3);
    write_file(dir / ".htpasswd", "dv:{SHA512-CRYPT}" + sha512 + "\n");
    ASSERT_EQ(run_in(dir, with({"--batch", "--hashed", "-c"}), "dv:" + sha512 + "\n").exit_code, 0);
    EXPECT_EQ(read_file(dir / ".htpasswd"), "dv:" + sha512 + "\n");
}

struct bad_row {
    const char *format;
    std::string file;
    std::vector<std::string> args;
    const char *named;  // what the message must name when the write is refused; nullptr: it succeeds
    const char *why;
};

// Lines that a format's readers would not read as written: each write keeps
// them byte for byte, or refuses naming the line (status 3, nothing written).
TEST(user_formats, bad_lines_are_kept_or_refused)
{
    using namespace std::string_literals;
    const bad_row rows[] = {
        {"dovecot", "a:{PLAIN}a::::::\nweb:$apr1$x$y\n", {"-r", "a"}, nullptr,
         "an htpasswd line in a Dovecot file is a Dovecot line too: kept"},
        {"htpasswd", "a:$2y$05$x\nsev:x:1:1:c:/h:/s\n", {"-r", "a"}, nullptr,
         "a seven-field line in an htpasswd file: kept"},
        {"dovecot", "a:{PLAIN}a::::::\r\nb:{PLAIN}b\n", {"-r", "b"}, nullptr, "a CR LF line is kept"},
        {"dovecot", "a:{PLAIN}a::::::\r\nb:{PLAIN}b\n", {"-r", "a"}, "line 1 of f", "a CR LF line is never edited"},
        {"htpasswd", "a:$2y$05$x\r\nb:$2y$05$y\n", {"-r", "a"}, "which its readers take as a line end",
         "nginx and Apache read a CR LF line as meant: never edited all the same"},
        {"proftpd", "a:x:1:1::/h\nb:x:1:1::/h:\n", {"--modify", "--home=/x", "a"}, "line 1 of f",
         "too few fields for ProFTPD"},
        {"proftpd", "a:x:1:1::/h\nb:x:1:1::/h:\n", {"-r", "b"}, nullptr, "the short line is kept"},
        {"dovecot", "a:{PLAIN}\0a::::::\nb:{PLAIN}b\n"s, {"-r", "a"}, "line 1 of f", "a NUL byte"},
        {"dovecot", "a:{PLAIN}\0a::::::\nb:{PLAIN}b\n"s, {"-r", "b"}, nullptr, "a NUL line is kept"},
        {"dovecot", "nocolon\n", {"-a", "nocolon", "--stdin"}, "line 1 of f", "a new account of a faulty line's name"},
        {"dovecot", "a:x\nb:y\na:z\n", {"-r", "b"}, "lines 1 and 3 of f", "a name twice: every write refused"},
        {"dovecot", "a:x\nb:y\na:z\n", {"-t", "a", "--stdin"}, "lines 1 and 3 of f", "nor tested"},
    };
    for (const bad_row &row : rows) {
        SCOPED_TRACE(row.why);
        scratch_dir dir;
        write_file(dir / "f", row.file);
        std::vector<std::string> args = {"-q", "-f", "f", std::string("--format=") + row.format};
        args.insert(args.end(), row.args.begin(), row.args.end());
        program_result result = run_in(dir, args, "pw\npw\n");
        std::string after = read_file(dir / "f");
        if (row.named != nullptr) {
            EXPECT_EQ(result.exit_code, 3);
            EXPECT_NE(result.err.find(row.named), std::string::npos) << result.err;
            EXPECT_EQ(after, row.file);
            continue;
        }
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // Only the removed account's line went: every other byte is kept.
        std::string name = row.args.back() + ":";
        std::string expected;
        for (std::size_t at = 0; at < row.file.size();) {
            std::size_t end = std::min(row.file.find('\n', at), row.file.size() - 1) + 1;
            std::string line = row.file.substr(at, end - at);
            if (!line.starts_with(name))
                expected += line;
            at = end;
        }
        EXPECT_EQ(after, expected);
    }
}

struct option_row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char *message;
    const char *why;
};

// Options that make no sense together: status 255 and a message, before
// any file is touched.
TEST(user_formats, options_that_do_not_fit)
{
    const option_row rows[] = {
        {{"--format=mail", "-l"}, {}, "passwd, dovecot, proftpd or htpasswd", "a bad format names the formats"},
        {{"-l"}, {"USER_FORMAT=mail"}, "USER_FORMAT", "so does a bad USER_FORMAT"},
        {{"-d", ".", "-f", "users", "-l"}, {}, "-d and --file", "two ways of naming the file"},
        {{"-f", "users", "--format=dovecot", "--non-unique", "-l"}, {}, "--non-unique", "names match only anyway"},
        {{"-f", "users", "--format=htpasswd", "-a", "x", "--uid=5"}, {}, "--uid", "htpasswd has no numbers"},
        {{"-f", "users", "--format=htpasswd", "--modify", "x", "--home=/h"}, {}, "--home", "nor homes"},
        {{"-f", "users", "--format=proftpd", "--modify", "x", "--set-extra=a=b"}, {}, "--set-extra",
         "ProFTPD has no extra fields"},
        {{"-f", "users", "--modify", "x", "--set-extra=a=b"}, {}, "--set-extra", "nor the passwd format"},
        {{"-f", "users", "--format=dovecot", "--modify", "x", "--set-extra=novalue"}, {}, "KEY=VALUE",
         "--set-extra needs a value"},
        {{"-f", "users", "--format=dovecot", "--modify", "x", "--set-extra=a=two words"}, {}, "blank",
         "a blank would split the field"},
        {{"-f", "users", "--format=dovecot", "--modify", "x", "--extra=a=1", "--unset-extra=b"}, {}, "--extra",
         "all extra fields and one of them"},
        {{"-f", "users", "--format=dovecot", "-l", "--set-extra=a=1"}, {}, "-a or --modify",
         "extra fields are set by add and modify"},
        {{"-f", "users", "--format=dovecot", "-a", "x", "--first-uid=500"}, {}, "--first-uid",
         "Dovecot accounts get no number"},
        {{"-f", "", "-l"}, {}, "--file", "an empty file name"},
        {{"-f", "users", "--method=argon2id", "-a", "x"}, {}, "--format=dovecot",
         "PAM reads no Argon2id: only Dovecot's format takes it"},
        {{"-f", "users", "--format=htpasswd", "-a", "x"}, {"USER_METHOD=argon2id"}, "USER_METHOD",
         "nor nginx and Apache, whichever way the method was named"},
    };
    for (const option_row &row : rows) {
        SCOPED_TRACE(row.why);
        scratch_dir dir;
        write_file(dir / "users", "x:{PLAIN}x\n");
        program_result result = run_in(dir, row.args, "", row.env);
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
        EXPECT_EQ(read_file(dir / "users"), "x:{PLAIN}x\n");
    }
}

// --file names the file itself, any name; its lock file lies beside it.
TEST(user_formats, file_of_any_name_in_the_passwd_format)
{
    scratch_dir dir;
    write_file(dir / "accounts.txt", "joe:*:100:100::/home/joe:/bin/sh\n");
    ASSERT_EQ(run_in(dir, {"-q", "-f", "accounts.txt", "-r", "joe"}).exit_code, 0);
    EXPECT_EQ(read_file(dir / "accounts.txt").find("joe:"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir / "accounts.txt.lock"));
}

// The passwd format hides a line whose uid a later line of another name
// has: -l and -t say so, once, on standard error.
TEST(user_formats, passwd_tells_of_hidden_lines)
{
    scratch_dir dir;
    write_file(dir.file(), "a:x:500:500::/h:/s\nb:x:500:500::/h:/s\nc:x:501:500::/h:/s\nd:x:501:500::/h:/s\n");
    program_result listing = run_user(dir, {"-q", "-l"});
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_EQ(listing.out.find("a:"), std::string::npos);
    EXPECT_NE(listing.err.find("2 account line(s) hidden"), std::string::npos) << listing.err;
    EXPECT_EQ(listing.err.find('\n'), listing.err.size() - 1);
    program_result test = run_user(dir, {"-q", "--stdin", "-t", "b"}, "pw\n");
    EXPECT_NE(test.err.find("hidden"), std::string::npos);
    program_result non_unique = run_user(dir, {"-q", "--non-unique", "-l"});
    EXPECT_EQ(non_unique.err, "");
}

// --check of a file that is not there finds nothing to check: a fault, not
// "no findings".
TEST(user_formats, check_of_a_missing_file)
{
    scratch_dir dir;
    program_result result = run_user(dir, {"--check"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_NE(result.err.find("no such file"), std::string::npos);
}

// --check in a server's format: comments are no finding (writes keep them),
// numbers may be empty in Dovecot's file, a uid-0 line is refused by the server.
TEST(user_formats, check_knows_the_formats)
{
    scratch_dir dir;
    write_file(dir / "users", "# mail\nroot:{SHA512-CRYPT}*:0:0::::\nann:{SHA512-CRYPT}*\n");
    program_result dovecot = run_in(dir, {"-f", "users", "--format=dovecot", "--check"});
    EXPECT_EQ(dovecot.exit_code, 3);
    EXPECT_NE(dovecot.out.find("users:2: root: refused-uid: Dovecot refuses uid 0"), std::string::npos) << dovecot.out;
    EXPECT_EQ(dovecot.out.find("dropped"), std::string::npos);
    EXPECT_EQ(dovecot.out.find("users:3: ann: malformed"), std::string::npos) << dovecot.out;
    write_file(dir / "h", "ann:{SHA512-CRYPT}*\n");
    EXPECT_EQ(run_in(dir, {"-f", "h", "--format=htpasswd", "--check"}).out.find("malformed"), std::string::npos);
    // In an htpasswd file the readers are nginx and Apache alone.
    write_file(dir / "h", "s:{SHA}g+GFohySyGm6zVQDx1Sj+FQE+uk=\nm:$apr1$g3M4Ceoj$kZCjMLJl8ZqYh5qKPuZz..\n");
    std::string web = run_in(dir, {"-f", "h", "--format=htpasswd", "--check"}).out;
    EXPECT_NE(web.find("h:1: s: weak-hash: an unsalted SHA-1 hash (htpasswd -s): searched fast (`{SHA}'): nginx, "
                       "Apache and user -t take it\n"),
              std::string::npos)
        << web;
    EXPECT_NE(web.find("(`$apr1$'): nginx, Apache and user -t take it\n"), std::string::npos) << web;
}

// A '#' after blanks is no comment to nginx, Dovecot or ProFTPD (each takes
// the line for the account "  # bob"): --check names it in every format,
// and writes keep it byte for byte.
TEST(user_formats, indented_hash_lines_are_named_and_kept)
{
    struct row {
        const char *format;
        const char *line;
        const char *finding;
    };
    const row rows[] = {
        {"dovecot", "  # bob:{PLAIN}pw::::::",
         "f:2:   # bob: malformed: blanks before a '#': Dovecot's passwd-file takes the line"},
        {"proftpd", "  # bob:x:1000:1000::/srv/ftp:", "f:2:   # bob: malformed: blanks before a '#': ProFTPD takes"},
        {"htpasswd", "\t# bob:$apr1$g3M4Ceoj$kZCjMLJl8ZqYh5qKPuZz..",
         "f:2: \\x09# bob: malformed: blanks before a '#': nginx takes the line for an account"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        scratch_dir dir;
        const std::string text = std::string("# site\n") + r.line + "\nann:x:1:1::/h:\n";
        write_file(dir / "f", text);
        std::string format = std::string("--format=") + r.format;
        program_result check = run_in(dir, {"-f", "f", format, "--check"});
        EXPECT_EQ(check.exit_code, 3);
        EXPECT_NE(check.out.find(r.finding), std::string::npos) << check.out;
        EXPECT_EQ(check.out.find("f:1:"), std::string::npos) << "a comment: " << check.out;
        EXPECT_EQ(run_in(dir, {"-q", "-f", "f", format, "-r", "ann"}).exit_code, 0);
        EXPECT_EQ(read_file(dir / "f"), std::string("# site\n") + r.line + "\n");
    }
}

} // namespace
