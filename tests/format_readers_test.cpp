// The servers judge the file formats: Dovecot reads what `user
// --format=dovecot` leaves (doveadm asks its passdb and userdb), ProFTPD
// what --format=proftpd leaves (curl logs in), nginx and Apache httpd what
// --format=htpasswd leaves (curl asks for a page). Each file starts as its
// administrator keeps it, made partly by the server's own tool, with
// comments and blank lines, under a name of its own; every edit (add at the
// prompt and by batch, change, lock, unlock, remove, and the extra fields)
// is followed by the server's verdict on the edited account and on one that
// was left alone.

#include "child_process.h"
#include "scratch_files.h"
#include "server_readers.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// `user -q -f FILE --format=FORMAT` with `args`, to its end, `input` on
// standard input.
program_result run_format(const std::string &format, const std::string &file, std::vector<std::string> args,
                          const std::string &input = "")
{
    args.insert(args.begin(), {"-q", "-f", file, "--format=" + format});
    program_run run = user_run(std::move(args));
    run.input = input;
    return run_program(run);
}

// What a program printed on standard output, without its last line end.
std::string output_of(const std::string &path, std::vector<std::string> args)
{
    program_run run{.path = path, .env = base_environment()};
    run.args = std::move(args);
    auto result = run_program(run);
    EXPECT_EQ(result.exit_code, 0) << path << ": " << result.err;
    std::string line = result.out;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// The password field of `name`'s line in `file`, whatever the format.
std::string password_field(const std::string &file, const std::string &name)
{
    auto fields = account_fields(read_file(file), name);
    return fields.size() > 1 ? fields[1] : "";
}

#define EXPECT_USER(result)                                                                                            \
    do {                                                                                                               \
        auto done = (result);                                                                                          \
        ASSERT_EQ(done.exit_code, 0) << done.err;                                                                      \
    } while (0)

class dovecot_format : public ::testing::Test {
protected:
    scratch_dir dir;
    dovecot_server dovecot;
    std::string file;

    void SetUp() override
    {
        if (auto why = dovecot_server::missing(); !why.empty())
            GTEST_SKIP() << why;
        file = dir.path + "/users";
        write_file(file, "");
        ASSERT_NO_FATAL_FAILURE(dovecot.start(dir.path, file));
    }

    program_result user(std::vector<std::string> args, const std::string &input = "")
    {
        return run_format("dovecot", file, std::move(args), input);
    }
};

// A mail file as the issue has it: bob's line made with doveadm pw, empty
// numbers for default_fields, an extra field; dave's with numbers, home and
// a quota. Every edit reaches Dovecot, at once, with no wait for the file's
// next second: two password changes within one second included, since a
// save always leaves a modification time of its own.
TEST_F(dovecot_format, every_edit_reaches_dovecot)
{
    const std::string bob_hash = output_of("/usr/bin/doveadm", {"pw", "-s", "SHA512-CRYPT", "-p", "bob pw"});
    ASSERT_TRUE(bob_hash.starts_with("{SHA512-CRYPT}$6$")) << bob_hash;
    const std::string head = "# --- domain example.org, ticket #4711 ---\n"
                             "bob@example.org:" + bob_hash + "::::::userdb_mail=maildir:~/Maildir\n"
                             "\n"
                             "#   shared numbers below\n"
                             "dave@example.org:" + bob_hash + ":5000:5000::/srv/mail/dave::userdb_quota_rule=*:storage=1G\n";
    write_file(file, head);
    EXPECT_EQ(dovecot.verdict("bob@example.org", "bob pw"), "accepted");

    // Added at the prompt: the default scheme, and empty numbers and home,
    // which default_fields fill.
    EXPECT_USER(user({"-a", "alice@example.org"}, "alice pw\nalice pw\n"));
    EXPECT_TRUE(password_field(file, "alice@example.org").starts_with("{SHA512-CRYPT}$6$")) << read_file(file);
    EXPECT_EQ(dovecot.verdict("alice@example.org", "alice pw"), "accepted");
    EXPECT_EQ(dovecot.verdict("alice@example.org", "alice pW"), "refused");
    auto alice = dovecot.userdb("alice@example.org");
    EXPECT_EQ(alice["uid"], "5000") << alice[""] << read_file(file);
    EXPECT_EQ(alice["home"], "/var/vmail/example.org/alice");
    EXPECT_TRUE(read_file(file).starts_with(head)) << read_file(file);

    // By batch, with numbers and a home of its own.
    EXPECT_USER(user({"--batch", "-a"}, "carol@example.org:carol pw:5001:5001::/srv/mail/carol:\n"));
    EXPECT_EQ(dovecot.verdict("carol@example.org", "carol pw"), "accepted");
    auto carol = dovecot.userdb("carol@example.org");
    EXPECT_EQ(carol["uid"], "5001") << carol[""];
    EXPECT_EQ(carol["home"], "/srv/mail/carol");

    // Changed, then changed again at once: both hashes have one length, so
    // only the modification time tells Dovecot.
    EXPECT_USER(user({"-c", "alice@example.org"}, "second pw\nsecond pw\n"));
    EXPECT_EQ(dovecot.verdict("alice@example.org", "second pw"), "accepted");
    EXPECT_USER(user({"-c", "alice@example.org"}, "third pw\nthird pw\n"));
    EXPECT_EQ(dovecot.verdict("alice@example.org", "third pw"), "accepted");
    EXPECT_EQ(dovecot.verdict("alice@example.org", "second pw"), "refused");
    EXPECT_EQ(dovecot.verdict("alice@example.org", "alice pw"), "refused");

    EXPECT_USER(user({"--lock", "alice@example.org"}));
    EXPECT_EQ(dovecot.verdict("alice@example.org", "third pw"), "refused") << "locked";
    EXPECT_USER(user({"--unlock", "alice@example.org"}));
    EXPECT_EQ(dovecot.verdict("alice@example.org", "third pw"), "accepted") << "unlocked";

    // One extra field set or removed; the others stay.
    EXPECT_USER(user({"--modify", "--set-extra=userdb_quota_rule=*:storage=2G", "dave@example.org"}));
    EXPECT_EQ(dovecot.userdb("dave@example.org")["quota_rule"], "*:storage=2G") << read_file(file);
    EXPECT_USER(user({"--modify", "--set-extra=userdb_quota_rule=*:storage=5G", "bob@example.org"}));
    auto bob = dovecot.userdb("bob@example.org");
    EXPECT_EQ(bob["quota_rule"], "*:storage=5G") << bob[""] << read_file(file);
    EXPECT_EQ(bob["mail"], "maildir:~/Maildir");
    EXPECT_USER(user({"--modify", "--unset-extra=userdb_mail", "bob@example.org"}));
    bob = dovecot.userdb("bob@example.org");
    // doveadm shows the field empty when the userdb gives none.
    EXPECT_EQ(bob.count("mail") ? bob["mail"] : "", "") << read_file(file);
    EXPECT_EQ(bob["quota_rule"], "*:storage=5G");
    EXPECT_EQ(dovecot.verdict("bob@example.org", "bob pw"), "accepted");

    EXPECT_USER(user({"-r", "alice@example.org"}));
    EXPECT_EQ(dovecot.verdict("alice@example.org", "third pw"), "refused") << "removed";
    EXPECT_EQ(dovecot.verdict("carol@example.org", "carol pw"), "accepted");
    EXPECT_EQ(dovecot.verdict("dave@example.org", "bob pw"), "accepted");
    const std::string left = read_file(file);
    EXPECT_TRUE(left.starts_with("# --- domain example.org, ticket #4711 ---\n")) << left;
    EXPECT_NE(left.find("\n\n#   shared numbers below\n"), std::string::npos) << left;
}

class proftpd_format : public ::testing::Test {
protected:
    scratch_dir dir;
    proftpd_server proftpd;
    std::string file, home;

    void SetUp() override
    {
        if (auto why = proftpd_server::missing(); !why.empty())
            GTEST_SKIP() << why;
        if (!installed("/usr/sbin/ftpasswd"))
            GTEST_SKIP() << "ftpasswd (proftpd-core) is not installed";
        file = dir.path + "/ftpd.passwd";
        home = make_ftp_home(dir.path);
        // The file as ftpasswd starts it, with a comment of the
        // administrator's above.
        program_run ftpasswd{.path = "/usr/sbin/ftpasswd", .env = base_environment(), .input = "fred pw\n"};
        ftpasswd.args = {"--passwd", "--file=" + file, "--name=fred", "--uid=5000", "--gid=5000", "--home=" + home,
                         "--shell=/bin/false", "--sha512", "--stdin"};
        auto made = run_program(ftpasswd);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        write_file(file, "# FTP accounts, all as uid 5000\n\n" + read_file(file));
        ASSERT_NO_FATAL_FAILURE(proftpd.start(dir.path, file));
    }

    program_result user(std::vector<std::string> args, const std::string &input = "")
    {
        return run_format("proftpd", file, std::move(args), input);
    }
};

// Accounts sharing ftpasswd's number: added at the prompt and by batch
// (sha512 by default), changed, locked, unlocked, removed; ftpasswd's own
// account logs in throughout.
TEST_F(proftpd_format, every_edit_reaches_proftpd)
{
    EXPECT_EQ(proftpd.login("fred", "fred pw"), "230");
    EXPECT_USER(user({"-a", "alice", "--uid=5000", "--gid=5000", "--home=" + home, "--shell=/bin/false"},
                     "alice pw\nalice pw\n"));
    EXPECT_TRUE(password_field(file, "alice").starts_with("$6$")) << read_file(file);
    EXPECT_USER(user({"--batch", "-a"}, "carol:carol pw:5000:5000::" + home + ":/bin/false\n"));
    EXPECT_EQ(proftpd.login("alice", "alice pw"), "230");
    EXPECT_EQ(proftpd.login("alice", "alice pW"), "530");
    EXPECT_EQ(proftpd.login("carol", "carol pw"), "230");

    EXPECT_USER(user({"-c", "alice"}, "new pw\nnew pw\n"));
    EXPECT_EQ(proftpd.login("alice", "new pw"), "230");
    EXPECT_EQ(proftpd.login("alice", "alice pw"), "530");

    EXPECT_USER(user({"--lock", "alice"}));
    EXPECT_EQ(proftpd.login("alice", "new pw"), "530") << "locked";
    EXPECT_USER(user({"--unlock", "alice"}));
    EXPECT_EQ(proftpd.login("alice", "new pw"), "230") << "unlocked";

    EXPECT_USER(user({"-r", "alice"}));
    EXPECT_EQ(proftpd.login("alice", "new pw"), "530") << "removed";
    EXPECT_EQ(proftpd.login("carol", "carol pw"), "230");
    EXPECT_EQ(proftpd.login("fred", "fred pw"), "230");
    EXPECT_TRUE(read_file(file).starts_with("# FTP accounts, all as uid 5000\n\nfred:")) << read_file(file);
}

class htpasswd_format : public ::testing::Test {
protected:
    scratch_dir dir;
    nginx_server nginx;
    apache_server apache;
    std::string file;

    void SetUp() override
    {
        for (const std::string &why : {nginx_server::missing(), apache_server::missing()})
            if (!why.empty())
                GTEST_SKIP() << why;
        if (!installed("/usr/bin/htpasswd"))
            GTEST_SKIP() << "htpasswd (apache2-utils) is not installed (scripts/install-deps installs it)";
        file = dir.path + "/site.htpasswd";
        // The file as htpasswd makes it, one line of each of its forms
        // (bcrypt, Apache's MD5, SHA-1), and a comment and a blank line of
        // the administrator's.
        for (const char *form : {"-B", "-m", "-s"}) {
            program_run htpasswd{.path = "/usr/bin/htpasswd", .env = base_environment()};
            htpasswd.args = {"-b", form};
            if (!std::filesystem::exists(file))
                htpasswd.args.push_back("-c");
            htpasswd.args.insert(htpasswd.args.end(), {file, std::string("web") + form[1], "web pw"});
            auto made = run_program(htpasswd);
            ASSERT_EQ(made.exit_code, 0) << made.err;
        }
        write_file(file, "# site members\n" + read_file(file) + "\n");
        ASSERT_NO_FATAL_FAILURE(nginx.start(dir.path, file));
        ASSERT_NO_FATAL_FAILURE(apache.start(dir.path, file));
    }

    program_result user(std::vector<std::string> args, const std::string &input = "")
    {
        return run_format("htpasswd", file, std::move(args), input);
    }

    // Both servers' statuses for one request, "nginx/apache".
    std::string statuses(const std::string &name, const std::string &password)
    {
        return nginx.status(name, password) + "/" + apache.status(name, password);
    }
};

// Every edit through nginx and Apache at once: right password 200, wrong
// 401, locked 401, removed 401; bcrypt ($2y$) by default; htpasswd's own
// lines of every form keep working.
TEST_F(htpasswd_format, every_edit_reaches_nginx_and_apache)
{
    for (const char *name : {"webB", "webm", "webs"}) {
        EXPECT_EQ(statuses(name, "web pw"), "200/200") << name << "\n" << apache.log();
        // -t agrees with both servers on htpasswd's own forms.
        EXPECT_EQ(user({"-t", name}, "web pw\n").exit_code, 0) << name;
        EXPECT_EQ(user({"-t", name}, "web pW\n").exit_code, 3) << name;
    }

    EXPECT_USER(user({"-a", "alice"}, "alice pw\nalice pw\n"));
    EXPECT_TRUE(password_field(file, "alice").starts_with("$2y$")) << read_file(file);
    EXPECT_NE(read_file(file).find("\nalice:" + password_field(file, "alice") + "\n"), std::string::npos)
        << "two fields: " << read_file(file);
    EXPECT_USER(user({"--batch", "-a"}, "carol:carol pw\n"));
    EXPECT_EQ(statuses("alice", "alice pw"), "200/200");
    EXPECT_EQ(statuses("alice", "alice pW"), "401/401");
    EXPECT_EQ(statuses("carol", "carol pw"), "200/200");

    EXPECT_USER(user({"-c", "alice"}, "new pw\nnew pw\n"));
    EXPECT_EQ(statuses("alice", "new pw"), "200/200");
    EXPECT_EQ(statuses("alice", "alice pw"), "401/401");
    // htpasswd's own lines, changed by user, keep their forms' readers.
    EXPECT_USER(user({"-c", "webm"}, "other pw\nother pw\n"));
    EXPECT_EQ(statuses("webm", "other pw"), "200/200");
    EXPECT_EQ(statuses("webm", "web pw"), "401/401");

    // {SHA} and $apr1$ lock too: neither server matches a field that
    // begins with '!'.
    EXPECT_USER(user({"--lock", "alice", "webB", "webs"}));
    EXPECT_EQ(statuses("alice", "new pw"), "401/401") << "locked";
    EXPECT_EQ(statuses("webB", "web pw"), "401/401") << "locked";
    EXPECT_EQ(statuses("webs", "web pw"), "401/401") << "locked";
    EXPECT_EQ(statuses("webs", "!web pw"), "401/401") << "locked";
    EXPECT_USER(user({"--unlock", "alice", "webB", "webs"}));
    EXPECT_EQ(statuses("alice", "new pw"), "200/200") << "unlocked";
    EXPECT_EQ(statuses("webB", "web pw"), "200/200") << "unlocked";
    EXPECT_EQ(statuses("webs", "web pw"), "200/200") << "unlocked";

    EXPECT_USER(user({"-r", "alice", "webs"}));
    EXPECT_EQ(statuses("alice", "new pw"), "401/401") << "removed";
    EXPECT_EQ(statuses("webs", "web pw"), "401/401") << "removed";
    EXPECT_EQ(statuses("carol", "carol pw"), "200/200");
    EXPECT_TRUE(read_file(file).starts_with("# site members\nwebB:")) << read_file(file);
}

// A '#' after blanks: nginx takes the line for the account "  # bob",
// Apache for a comment. --check names it, and a write keeps it.
TEST_F(htpasswd_format, an_indented_hash_is_named_and_kept)
{
    const std::string hash = password_field(file, "webm");
    write_file(file, read_file(file) + "  # bob:" + hash + "\n");
    EXPECT_EQ(statuses("  # bob", "web pw"), "200/401") << apache.log();
    auto check = user({"--check"});
    EXPECT_EQ(check.exit_code, 3);
    EXPECT_NE(check.out.find(":   # bob: malformed: blanks before a '#': nginx takes"), std::string::npos)
        << check.out;
    EXPECT_USER(user({"-r", "webs"}));
    EXPECT_NE(read_file(file).find("\n  # bob:" + hash + "\n"), std::string::npos) << read_file(file);
    EXPECT_EQ(statuses("  # bob", "web pw"), "200/401");
}

// A field after the hash (a note of the administrator's) is not part of the
// password for either server, and stays through a change of the password.
TEST_F(htpasswd_format, a_further_field_stays_with_its_account)
{
    EXPECT_USER(user({"--batch", "-a"}, "eve:eve pw\n"));
    const std::string hash = password_field(file, "eve");
    std::string text = read_file(file);
    text.replace(text.find("eve:" + hash), 4 + hash.size(), "eve:" + hash + ":Eve, room 12");
    write_file(file, text);
    EXPECT_EQ(statuses("eve", "eve pw"), "200/200") << "the servers' own reading";
    EXPECT_USER(user({"-c", "eve"}, "new pw\nnew pw\n"));
    EXPECT_NE(read_file(file).find(":Eve, room 12\n"), std::string::npos) << read_file(file);
    EXPECT_EQ(statuses("eve", "new pw"), "200/200");
    EXPECT_EQ(statuses("eve", "eve pw"), "401/401");
}

} // namespace
