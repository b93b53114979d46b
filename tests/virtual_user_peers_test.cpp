// The account file as a mail server and an FTP server keep their virtual
// users: Dovecot's passwd-file (passdb and userdb, asked by doveadm) and
// ProFTPD's AuthUserFile (asked by curl) read what `user` writes. Each test
// starts its server itself, in the foreground, as root, with its
// configuration, state, logs, sockets and pid in the scratch directory, and
// ends it by its process id.

#include "child_process.h"
#include "hash_methods.h"
#include "peer_servers.h"
#include "scratch_files.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A password hash of `method`, made by `user` itself: the field of a
// scratch account added with it.
std::string hash_of(const char *method, const std::string &password)
{
    scratch_dir dir;
    auto added = run_user(dir, {"-q", std::string("--method=") + method, "-a", "h"}, password + "\n" + password + "\n");
    EXPECT_EQ(added.exit_code, 0) << added.err;
    return stored_hash(dir, "h");
}

} // namespace

namespace {

// Dovecot with a passwd-file passdb and userdb on the scratch account file,
// and no protocol: doveadm alone talks to it, through the auth sockets in
// the scratch base_dir. Uid and gid default to 5000, as a virtual-user
// setup has them (default_fields), so an account whose numbers are empty in
// the file still has some.
class dovecot_reader : public ::testing::Test {
protected:
    scratch_dir dir;
    child_process server;
    std::string configuration;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "Dovecot's master process and its auth service run as root";
        if (!installed("/usr/sbin/dovecot") || !installed("/usr/bin/doveadm"))
            GTEST_SKIP() << "dovecot-core is not installed (scripts/install-deps installs it)";
        const std::string d = dir.path;
        configuration = d + "/dovecot.conf";
        // No delay after a refusal (auth_failure_delay), nor before the
        // next question (the auth penalty, off when its listener has mode
        // 0, as Dovecot's documentation says). root as the login and
        // internal user: the one user every machine has, so the test needs
        // none of the package's own, and the auth service reads an account
        // file of mode 0600 in a directory of mode 0700.
        write_file(configuration, "base_dir = " + d + "/run\nstate_dir = " + d + "/state\n"
                                  "log_path = " + d + "/dovecot.log\n"
                                  "protocols =\nssl = no\nauth_failure_delay = 0\n"
                                  "default_login_user = root\ndefault_internal_user = root\n"
                                  "passdb {\n  driver = passwd-file\n  args = scheme=CRYPT " + d + "/passwd\n}\n"
                                  "userdb {\n  driver = passwd-file\n  args = " + d + "/passwd\n"
                                  "  default_fields = uid=5000 gid=5000\n}\n"
                                  "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n");
        std::filesystem::create_directory(dir / "state");
        // -F: the master stays in the foreground, so its process id is the
        // one the test started and stops.
        program_run run{.path = "/usr/sbin/dovecot", .env = base_environment()};
        run.args = {"-F", "-c", configuration};
        ASSERT_TRUE(server.start(run));
        // The master makes every listener before it starts any service, and
        // starts the auth service when doveadm first connects.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(failure_bound(10000));
        while (!std::filesystem::is_socket(dir / "run/auth-client")
               || !std::filesystem::is_socket(dir / "run/auth-userdb")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << server.errors() << read_file(dir / "dovecot.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Ready once its auth service answers: every service has its
        // settings by then, so none is left waiting for them at the stop.
        ASSERT_EQ(verdict("nobody", "x"), "refused");
    }

    void TearDown() override { stop_server(server); }

    // Dovecot looks at its passwd-file at most once a second, and reloads it
    // only when its modification time in whole seconds, or its size, has
    // changed: a change that keeps the size (a new password of the same
    // method) in the second of the last look goes unseen. So every question
    // waits until the clock has passed the second of the file's last
    // change: the look before it was earlier still, and the next change
    // comes after this look.
    void let_dovecot_see_the_file()
    {
        struct stat info {};
        if (stat(dir.file().c_str(), &info) != 0)
            return;
        while (time(nullptr) <= info.st_mtim.tv_sec)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    program_result doveadm(std::vector<std::string> args)
    {
        program_run run{.path = "/usr/bin/doveadm", .env = base_environment()};
        run.args = {"-c", configuration};
        run.args.insert(run.args.end(), args.begin(), args.end());
        return run_program(run);
    }

    // Dovecot's verdict on `password` for `name`: "accepted", "refused", or
    // (when doveadm could not ask) what it printed.
    std::string verdict(const std::string &name, const std::string &password)
    {
        let_dovecot_see_the_file();
        auto test = doveadm({"auth", "test", name, password});
        if (test.exit_code == 0 && test.out.find("auth succeeded") != std::string::npos)
            return "accepted";
        // 77: EX_NOPERM, what doveadm answers a refusal with.
        if (test.exit_code == 77 && test.out.find("auth failed") != std::string::npos)
            return "refused";
        return test.out + test.err + read_file(dir / "dovecot.log");
    }

    // The fields that `doveadm user` shows for `name`, by name; only the
    // key "" (with doveadm's output) when the lookup failed.
    std::map<std::string, std::string> userdb(const std::string &name)
    {
        let_dovecot_see_the_file();
        auto lookup = doveadm({"user", name});
        if (lookup.exit_code != 0)
            return {{"", lookup.out + lookup.err}};
        std::map<std::string, std::string> fields;
        std::istringstream lines(lookup.out);
        std::string line;
        std::getline(lines, line);  // the heading "field value"
        while (std::getline(lines, line)) {
            auto tab = line.find('\t');
            fields[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
        }
        return fields;
    }
};

} // namespace

// Every method that this system's crypt(3) makes, through Dovecot's CRYPT
// scheme: an account from the prompt and one from a batch are accepted
// with their passwords and refused with another; a locked account is
// refused with its right password and accepted again once unlocked; a
// changed one takes the new password and not the old; a removed one is
// refused.
TEST_F(dovecot_reader, authenticates_what_user_writes)
{
    // Each step is taken for every method before Dovecot is asked, so that
    // it waits for the file's next second once a step, not once a method.
    std::vector<std::string> methods;
    // A method that needs a scheme name is refused for a passwd file.
    for (const hash_method &method : hash_methods)
        if (method_available(method) && method.scheme == nullptr)
            methods.push_back(method.name);
    auto each = [&](const std::function<void(const std::string &, const std::string &, const std::string &)> &step) {
        for (const std::string &method : methods) {
            SCOPED_TRACE(method);
            step(method, "mail_" + method, "batch_" + method);
        }
    };
    each([&](const std::string &method, const std::string &prompted, const std::string &batched) {
        const std::string option = "--method=" + method;
        ASSERT_EQ(run_user(dir, {"-q", option, "-a", prompted}, "mail pw\nmail pw\n").exit_code, 0);
        ASSERT_EQ(run_user(dir, {"-q", option, "--batch", "-a"}, batched + ":batch pw\n").exit_code, 0);
    });
    each([&](const std::string &, const std::string &prompted, const std::string &batched) {
        EXPECT_EQ(verdict(prompted, "mail pw"), "accepted");
        EXPECT_EQ(verdict(prompted, "mail pW"), "refused");
        EXPECT_EQ(verdict(batched, "batch pw"), "accepted");
        EXPECT_EQ(verdict(batched, "mail pw"), "refused");
        ASSERT_EQ(run_user(dir, {"-q", "--lock", prompted}).exit_code, 0);
    });
    each([&](const std::string &, const std::string &prompted, const std::string &) {
        EXPECT_EQ(verdict(prompted, "mail pw"), "refused") << "locked";
        ASSERT_EQ(run_user(dir, {"-q", "--unlock", prompted}).exit_code, 0);
    });
    each([&](const std::string &, const std::string &prompted, const std::string &) {
        EXPECT_EQ(verdict(prompted, "mail pw"), "accepted") << "unlocked";
        ASSERT_EQ(run_user(dir, {"-q", "-c", prompted}, "new pw\nnew pw\n").exit_code, 0);
    });
    each([&](const std::string &, const std::string &prompted, const std::string &batched) {
        EXPECT_EQ(verdict(prompted, "new pw"), "accepted");
        EXPECT_EQ(verdict(prompted, "mail pw"), "refused");
        ASSERT_EQ(run_user(dir, {"-q", "-r", prompted, batched}).exit_code, 0);
    });
    each([&](const std::string &, const std::string &prompted, const std::string &batched) {
        EXPECT_EQ(verdict(prompted, "new pw"), "refused") << "removed";
        EXPECT_EQ(verdict(batched, "batch pw"), "refused") << "removed";
    });
}

// The numbers and the home that a batch, the field options and --modify
// wrote are the ones Dovecot's userdb hands a mail process.
TEST_F(dovecot_reader, userdb_shows_the_numbers_and_home_as_written)
{
    ASSERT_EQ(run_user(dir, {"-q", "--batch", "-a"}, "anna:pw1:5100:5200:Anna:/srv/mail/anna:/usr/sbin/nologin\n")
                  .exit_code,
              0);
    ASSERT_EQ(run_user(dir, {"-q", "-a", "ben", "--uid=5101", "--gid=5201", "--home=/var/vmail/ben"}, "pw\npw\n")
                  .exit_code,
              0);
    ASSERT_EQ(run_user(dir, {"-q", "--modify", "anna", "--gid=5300", "--home=/srv/mail/a/anna"}).exit_code, 0);
    struct row {
        const char *name, *uid, *gid, *home;
    } rows[] = {
        {"anna", "5100", "5300", "/srv/mail/a/anna"},  // a batch line, then --modify
        {"ben", "5101", "5201", "/var/vmail/ben"},     // the field options of -a
    };
    const std::string file = read_file(dir.file());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto fields = userdb(r.name);
        EXPECT_EQ(fields["uid"], r.uid) << file << fields[""];
        EXPECT_EQ(fields["gid"], r.gid);
        EXPECT_EQ(fields["home"], r.home);
    }
    EXPECT_EQ(verdict("anna", "pw1"), "accepted");
}

// A Dovecot passwd-file as administrators keep it, with userdb fields after
// the seventh: a save for another account leaves them byte for byte, a
// change of the password keeps them, --modify --extra replaces them, and a
// batch line may bring its own.
TEST_F(dovecot_reader, extra_fields_reach_the_userdb)
{
    const std::string alice = "alice:" + hash_of("sha512", "alice pw")
                              + ":5000:5000::/srv/mail/alice::userdb_quota_rule=*:storage=1G userdb_mail=maildir:~/Maildir";
    write_file(dir.file(), alice + "\n");
    ASSERT_EQ(run_user(dir, {"-q", "--batch", "-a"},
                       "carol:carol pw:5001:5001::/srv/mail/carol::userdb_quota_rule=*:storage=5G\n")
                  .exit_code,
              0);
    EXPECT_NE(read_file(dir.file()).find(alice + "\n"), std::string::npos) << read_file(dir.file());
    auto fields = userdb("alice");
    EXPECT_EQ(fields["quota_rule"], "*:storage=1G") << fields[""];
    EXPECT_EQ(fields["mail"], "maildir:~/Maildir");
    EXPECT_EQ(fields["home"], "/srv/mail/alice");
    EXPECT_EQ(userdb("carol")["quota_rule"], "*:storage=5G");

    ASSERT_EQ(run_user(dir, {"-q", "-c", "alice"}, "new pw\nnew pw\n").exit_code, 0);
    EXPECT_EQ(verdict("alice", "new pw"), "accepted");
    EXPECT_EQ(userdb("alice")["quota_rule"], "*:storage=1G");

    ASSERT_EQ(run_user(dir, {"-q", "--modify", "alice", "--extra=userdb_quota_rule=*:storage=2G"}).exit_code, 0);
    fields = userdb("alice");
    EXPECT_EQ(fields["quota_rule"], "*:storage=2G") << read_file(dir.file());
    EXPECT_EQ(fields.count("mail") ? fields["mail"] : "", "") << "the old extra fields went";
}

// The file: bob's numbers are empty, for Dovecot's default_fields
// to fill. A batch that adds carol leaves bob's line as it was (a 0 there
// would be root's number, and Dovecot would refuse bob as a user).
TEST_F(dovecot_reader, empty_numbers_stay_empty)
{
    const std::string bob = "bob:" + hash_of("sha512", "bob pw") + ":::::";
    write_file(dir.file(), bob + "\n");
    ASSERT_EQ(run_user(dir, {"-q", "--batch", "-a"}, "carol:carol pw:5001:5001::/srv/mail/carol:\n").exit_code, 0);
    EXPECT_NE(read_file(dir.file()).find(bob + "\n"), std::string::npos) << read_file(dir.file());
    auto fields = userdb("bob");
    EXPECT_EQ(fields["uid"], "5000") << fields[""];
    EXPECT_EQ(fields["gid"], "5000");
    EXPECT_EQ(verdict("bob", "bob pw"), "accepted");
    EXPECT_EQ(verdict("carol", "carol pw"), "accepted");
}

// Two accounts with empty numbers (both read as 0) are two accounts for
// --non-unique: both kept, both empty, both known to Dovecot; one removed
// leaves the other.
TEST_F(dovecot_reader, several_empty_numbers_with_non_unique)
{
    const std::string bob = "bob:" + hash_of("sha512", "bob pw") + ":::::";
    const std::string dave = "dave:" + hash_of("yescrypt", "dave pw") + ":::::";
    write_file(dir.file(), bob + "\n" + dave + "\n");
    ASSERT_EQ(run_user(dir, {"-q", "--non-unique", "--batch", "-a"}, "carol:carol pw:5001:5001::/srv/mail/carol:\n")
                  .exit_code,
              0);
    const std::string file = read_file(dir.file());
    EXPECT_NE(file.find(bob + "\n"), std::string::npos) << file;
    EXPECT_NE(file.find(dave + "\n"), std::string::npos) << file;
    for (const char *name : {"bob", "dave"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(userdb(name)["uid"], "5000");
        EXPECT_EQ(verdict(name, std::string(name) + " pw"), "accepted");
    }
    ASSERT_EQ(run_user(dir, {"-q", "--non-unique", "-r", "bob"}).exit_code, 0);
    EXPECT_EQ(verdict("bob", "bob pw"), "refused");
    EXPECT_EQ(verdict("dave", "dave pw"), "accepted");
}

// Virtual users share one system user's number: a batch with --non-unique
// adds them all, each authenticates with its own password and has its own
// home under the shared numbers; locking or removing one leaves the others.
TEST_F(dovecot_reader, accounts_sharing_one_number)
{
    ASSERT_EQ(run_user(dir, {"-q", "--non-unique", "--method=sha512", "--batch", "-a"},
                       "v1:pw one:6000:6000::/srv/mail/v1:/usr/sbin/nologin\n"
                       "v2:pw two:6000:6000::/srv/mail/v2:/usr/sbin/nologin\n"
                       "v3:pw three:6000:6000::/srv/mail/v3:/usr/sbin/nologin\n")
                  .exit_code,
              0);
    struct row {
        const char *name, *password;
    } rows[] = {{"v1", "pw one"}, {"v2", "pw two"}, {"v3", "pw three"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto fields = userdb(r.name);
        EXPECT_EQ(fields["uid"], "6000") << fields[""];
        EXPECT_EQ(fields["gid"], "6000");
        EXPECT_EQ(fields["home"], std::string("/srv/mail/") + r.name);
        EXPECT_EQ(verdict(r.name, r.password), "accepted");
        EXPECT_EQ(verdict(r.name, "pw four"), "refused");
    }
    ASSERT_EQ(run_user(dir, {"-q", "--non-unique", "--lock", "v1"}).exit_code, 0);
    ASSERT_EQ(run_user(dir, {"-q", "--non-unique", "-r", "v2"}).exit_code, 0);
    EXPECT_EQ(verdict("v1", "pw one"), "refused");
    EXPECT_EQ(verdict("v2", "pw two"), "refused");
    EXPECT_EQ(verdict("v3", "pw three"), "accepted");
}

namespace {

// ProFTPD in the foreground on a free port of 127.0.0.1, authenticating
// against the scratch account file alone. A session changes to the
// account's user number and into its home, so the homes lie in a directory
// of mode 0755 and the scratch directory is opened for traversal.
class proftpd_reader : public ::testing::Test {
protected:
    scratch_dir dir;
    child_process server;
    int port = -1;
    std::string home;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "ProFTPD's sessions change to the account's user number, which needs root";
        if (!installed("/usr/sbin/proftpd") || !installed("/usr/bin/curl"))
            GTEST_SKIP() << "proftpd-core and curl are not installed (scripts/install-deps installs them)";
        port = free_port();
        ASSERT_GT(port, 0);
        const std::string d = dir.path;
        home = d + "/ftp";
        std::filesystem::create_directory(home);
        std::filesystem::permissions(d, std::filesystem::perms(0711));
        std::filesystem::permissions(home, std::filesystem::perms(0755));
        // No delay on a failed login (DelayEngine), no wtmp, no name look-up:
        // a refusal answers at once and nothing outside the scratch
        // directory is written.
        write_file(dir / "proftpd.conf",
                   "ServerType standalone\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n"
                   "Port " + std::to_string(port) + "\n"
                   "User nobody\nGroup nogroup\n"
                   "PidFile " + d + "/proftpd.pid\nScoreboardFile " + d + "/proftpd.scoreboard\n"
                   "SystemLog " + d + "/proftpd.log\nTransferLog NONE\nWtmpLog off\n"
                   "DelayEngine off\nUseReverseDNS off\n"
                   "AuthOrder mod_auth_file.c\nAuthUserFile " + d + "/passwd\nRequireValidShell off\n");
        // The file must exist when ProFTPD starts.
        write_file(dir.file(), "");
        ASSERT_EQ(chmod(dir.file().c_str(), 0600), 0);
        program_run run{.path = "/usr/sbin/proftpd", .env = base_environment()};
        run.args = {"-n", "-c", d + "/proftpd.conf"};
        ASSERT_TRUE(server.start(run));
        ASSERT_TRUE(wait_for_listener(port)) << server.errors() << read_file(dir / "proftpd.log");
    }

    void TearDown() override { stop_server(server); }

    // ProFTPD's last answer to the login of `name` with `password`: "230"
    // logged in, "530" refused; anything else is what curl printed.
    std::string login(const std::string &name, const std::string &password)
    {
        program_run run{.path = "/usr/bin/curl", .env = base_environment()};
        run.args = {"-s", "-v", "--max-time", "5", "--user", name + ":" + password,
                    "ftp://127.0.0.1:" + std::to_string(port) + "/"};
        auto result = run_program(run);
        for (const char *code : {"230", "530"})
            if (result.err.find(std::string("\n< ") + code + " ") != std::string::npos)
                return code;
        return result.err + read_file(dir / "proftpd.log");
    }
};

} // namespace

// Every method that this system's crypt(3) makes: 230 with the account's
// password, 530 with another; 530 after --lock, 230 after --unlock; after
// -c the new password only; 530 after -r.
TEST_F(proftpd_reader, logs_in_with_what_user_writes)
{
    for (const hash_method &method : hash_methods) {
        // A method that needs a scheme name is refused for a passwd file.
        if (!method_available(method) || method.scheme != nullptr)
            continue;
        SCOPED_TRACE(method.name);
        const std::string option = std::string("--method=") + method.name;
        const std::string prompted = std::string("ftp_") + method.name;
        const std::string batched = std::string("batch_") + method.name;
        ASSERT_EQ(run_user(dir, {"-q", option, "-a", prompted, "--home=" + home}, "ftp pw\nftp pw\n").exit_code, 0);
        ASSERT_EQ(run_user(dir, {"-q", option, "--batch", "-a"}, batched + ":batch pw:::Batch:" + home + ":/bin/false\n")
                      .exit_code,
                  0);
        EXPECT_EQ(login(prompted, "ftp pw"), "230");
        EXPECT_EQ(login(prompted, "ftp pW"), "530");
        EXPECT_EQ(login(batched, "batch pw"), "230");
        EXPECT_EQ(login(batched, "ftp pw"), "530");

        ASSERT_EQ(run_user(dir, {"-q", "--lock", prompted}).exit_code, 0);
        EXPECT_EQ(login(prompted, "ftp pw"), "530");
        ASSERT_EQ(run_user(dir, {"-q", "--unlock", prompted}).exit_code, 0);
        EXPECT_EQ(login(prompted, "ftp pw"), "230");

        ASSERT_EQ(run_user(dir, {"-q", "-c", prompted}, "new pw\nnew pw\n").exit_code, 0);
        EXPECT_EQ(login(prompted, "new pw"), "230");
        EXPECT_EQ(login(prompted, "ftp pw"), "530");

        ASSERT_EQ(run_user(dir, {"-q", "-r", prompted, batched}).exit_code, 0);
        EXPECT_EQ(login(prompted, "new pw"), "530");
        EXPECT_EQ(login(batched, "batch pw"), "530");
    }
}

// FTP accounts that share one system user's number, as ftpasswd makes them:
// each logs in with its own password; removing one leaves the others.
TEST_F(proftpd_reader, accounts_sharing_one_number)
{
    std::string batch;
    for (const char *name : {"f1", "f2", "f3"})
        batch += std::string(name) + ":pw of " + name + ":5000:5000::" + home + ":/bin/false\n";
    ASSERT_EQ(run_user(dir, {"-q", "--non-unique", "--method=sha512", "--batch", "-a"}, batch).exit_code, 0);
    for (const char *name : {"f1", "f2", "f3"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(login(name, std::string("pw of ") + name), "230");
        EXPECT_EQ(login(name, "pw of f0"), "530");
    }
    ASSERT_EQ(run_user(dir, {"-q", "--non-unique", "-r", "f2"}).exit_code, 0);
    EXPECT_EQ(login("f1", "pw of f1"), "230");
    EXPECT_EQ(login("f2", "pw of f2"), "530");
    EXPECT_EQ(login("f3", "pw of f3"), "230");
}

// Hashes behind Dovecot's scheme names, as doveadm pw writes them: -c keeps
// the name, and the lock that user puts behind it is one Dovecot refuses.
TEST_F(dovecot_reader, scheme_prefixes)
{
    const std::string sha512 =
        "$6$saltsaltsalt$qDUf0HJw4Sjd07REKy0REefZ4qG5tml6NYcBg6SkPudzprbsmgTKtdt1e.owJSMLc0I0HXiHfScgpuiUVJa5g/";
    const std::string md5 = "$1$saltsalt$fFhQNRZ9A4AYLdo7vOe8a0";
    ASSERT_EQ(run_user(dir, {"-q", "--batch", "--hashed", "-a"},
                       "ann:{SHA512-CRYPT}" + sha512 + "\nbob:{CRYPT}" + md5 + "\n")
                  .exit_code,
              0);
    for (const char *name : {"ann", "bob"}) {
        EXPECT_EQ(verdict(name, "hello"), "accepted") << name;
        ASSERT_EQ(run_user(dir, {"-q", "-c", name}, "new pw\nnew pw\n").exit_code, 0);
    }
    EXPECT_TRUE(stored_hash(dir, "ann").starts_with("{SHA512-CRYPT}$6$")) << stored_hash(dir, "ann");
    EXPECT_TRUE(stored_hash(dir, "bob").starts_with("{CRYPT}$1$")) << stored_hash(dir, "bob");
    for (const char *name : {"ann", "bob"}) {
        EXPECT_EQ(verdict(name, "new pw"), "accepted") << name;
        EXPECT_EQ(verdict(name, "hello"), "refused") << name;
    }
    ASSERT_EQ(run_user(dir, {"-q", "--lock", "ann", "bob"}).exit_code, 0);
    for (const char *name : {"ann", "bob"})
        EXPECT_EQ(verdict(name, "new pw"), "refused") << name << " locked";
    ASSERT_EQ(run_user(dir, {"-q", "--unlock", "ann", "bob"}).exit_code, 0);
    for (const char *name : {"ann", "bob"})
        EXPECT_EQ(verdict(name, "new pw"), "accepted") << name << " unlocked";
}
