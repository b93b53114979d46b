// The account file as a mail server and an FTP server keep their virtual
// users: Dovecot's passwd-file (passdb and userdb, asked by doveadm) and
// ProFTPD's AuthUserFile (asked by curl) read what `user` writes. The
// servers are those of server_readers.h.

#include "child_process.h"
#include "hash_methods.h"
#include "scratch_files.h"
#include "server_readers.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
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

// Dovecot on the scratch account file (dovecot_server), started anew for
// each test.
class dovecot_reader : public ::testing::Test {
protected:
    scratch_dir dir;
    dovecot_server dovecot;

    void SetUp() override
    {
        if (auto why = dovecot_server::missing(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_NO_FATAL_FAILURE(dovecot.start(dir.path, dir.file()));
    }

    std::string verdict(const std::string &name, const std::string &password)
    {
        return dovecot.verdict(name, password);
    }

    std::map<std::string, std::string> userdb(const std::string &name) { return dovecot.userdb(name); }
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

// ProFTPD on the scratch account file (proftpd_server), the accounts' homes
// in make_ftp_home's directory.
class proftpd_reader : public ::testing::Test {
protected:
    scratch_dir dir;
    proftpd_server proftpd;
    std::string home;

    void SetUp() override
    {
        if (auto why = proftpd_server::missing(); !why.empty())
            GTEST_SKIP() << why;
        home = make_ftp_home(dir.path);
        write_file(dir.file(), "");
        ASSERT_EQ(chmod(dir.file().c_str(), 0600), 0);
        ASSERT_NO_FATAL_FAILURE(proftpd.start(dir.path, dir.file()));
    }

    std::string login(const std::string &name, const std::string &password)
    {
        return proftpd.login(name, password);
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
