// The account file as other programs see it: PAM's pam_pwdfile (driven by
// pamtester), nginx's basic authentication (asked by curl) and the name
// service's extrausers module (asked by getent) read what `user` writes,
// and `user` checks and stores the hashes that mkpasswd makes.

#include "child_process.h"
#include "hash_methods.h"
#include "passwords.h"
#include "scratch_files.h"
#include "server_readers.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// PAM through pamtester (pam_service) on the scratch account file.
class pam_client : public ::testing::Test {
protected:
    scratch_dir dir;
    pam_service pam;

    void SetUp() override
    {
        if (auto why = pam_service::missing(); !why.empty())
            GTEST_SKIP() << why;
        if (auto why = pam.start(dir.path, dir.file()); !why.empty())
            GTEST_SKIP() << why;
    }

    bool accepts(const std::string &name, const std::string &password)
    {
        std::string verdict = pam.verdict(name, password);
        EXPECT_TRUE(verdict == "accepted" || verdict == "refused") << verdict;
        return verdict == "accepted";
    }
};

std::string mkpasswd(const std::vector<std::string> &args)
{
    program_run run{.path = "/usr/bin/mkpasswd", .env = base_environment()};
    run.args = args;
    auto result = run_program(run);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string hash = result.out;
    while (!hash.empty() && hash.back() == '\n')
        hash.pop_back();
    return hash;
}

} // namespace

// PAM authenticates against the file as `user` leaves it, whatever the
// method of its hash: an added account with its password and not another, a
// changed one with the new password and not the old, a removed one not at
// all, and a name the file does not hold never.
TEST_F(pam_client, reads_what_user_writes)
{
    const char *methods[] = {
        "des",       // the default
        "md5",
        "sha256",
        "sha512",
        "yescrypt",  // Debian's own default for system accounts
        "bcrypt",
    };
    for (const char *method : methods) {
        SCOPED_TRACE(method);
        const std::string option = std::string("--method=") + method;
        const std::string name = std::string("pam_") + method;
        auto added = run_user(dir, {"-q", option, "-a", name}, "first pw\nfirst pw\n");
        if (added.exit_code == 255 && added.err.find("not supported") != std::string::npos)
            continue;  // a libxcrypt without the method; its own test tells
        ASSERT_EQ(added.exit_code, 0) << added.err;
        EXPECT_TRUE(accepts(name, "first pw"));
        EXPECT_FALSE(accepts(name, "first pW"));
        EXPECT_FALSE(accepts("no_" + name, "first pw")) << "no such account";

        ASSERT_EQ(run_user(dir, {"-q", option, "-c", name}, "second pw\nsecond pw\n").exit_code, 0);
        EXPECT_TRUE(accepts(name, "second pw"));
        EXPECT_FALSE(accepts(name, "first pw"));

        ASSERT_EQ(run_user(dir, {"-q", "-r", name}).exit_code, 0);
        EXPECT_FALSE(accepts(name, "second pw"));
    }
}

// What `user --check` says of an empty password field is what PAM does
// with it: pam_pwdfile lets the account in with any password, the empty one
// included, where a sound hash lets in only its own.
TEST_F(pam_client, empty_password_finding_tells_what_pam_does)
{
    write_file(dir.file(), "open::100:100:::\nkim:" + hash_password("kim pw", "ab") + ":101:101:::\n");
    auto check = run_user(dir, {"-q", "--check"});
    EXPECT_EQ(check.exit_code, 3);
    EXPECT_EQ(check.out, dir.file() + ":1: open: empty-password: the password field is empty: pam_pwdfile lets in "
                                      "any password, nginx and user -t none\n"
                                      + dir.file() + ":2: kim: weak-hash: DES: 8 bytes of a password at most, "
                                      "searched in hours\n");
    for (const char *password : {"", "anything", "kim pw"}) {
        SCOPED_TRACE(password);
        EXPECT_TRUE(accepts("open", password));
        EXPECT_FALSE(run_user(dir, {"-q", "-t", "open"}, std::string(password) + "\n").exit_code == 0)
            << "user -t matches no password with an empty field";
    }
    EXPECT_TRUE(accepts("kim", "kim pw"));
    EXPECT_FALSE(accepts("kim", ""));
}

// Of two lines with the same name, `user` keeps the later and PAM takes the
// earlier: the check reports the earlier as replaced, a fault.
TEST_F(pam_client, replaced_line_is_the_one_pam_takes)
{
    write_file(dir.file(), "joe:" + hash_password("first", "ab") + ":100:100:::\n"
                           "joe:" + hash_password("second", "cd") + ":101:101:::\n");
    auto check = run_user(dir, {"-q", "--check"});
    EXPECT_EQ(check.exit_code, 3);
    EXPECT_NE(check.out.find(dir.file() + ":1: joe: replaced: line 2 replaces it (same name)\n"), std::string::npos)
        << check.out;
    EXPECT_TRUE(accepts("joe", "first"));
    EXPECT_FALSE(accepts("joe", "second"));
    EXPECT_EQ(run_user(dir, {"-q", "-t", "joe"}, "second\n").exit_code, 0);
}

// A hash of every method that mkpasswd knows, put into the file, is checked
// by `user -t`: the right password passes, a wrong one fails. And a DES
// hash that `user` made is the one mkpasswd makes with the same salt.
TEST(peer_clients, user_checks_what_mkpasswd_makes)
{
    if (!installed("/usr/bin/mkpasswd"))
        GTEST_SKIP() << "mkpasswd (package whois) is not installed (scripts/install-deps)";
    for (const char *method : {"des", "md5", "sha-256", "sha-512", "yescrypt", "bcrypt"}) {
        SCOPED_TRACE(method);
        scratch_dir dir;
        std::string hash = mkpasswd({"-m", method, "Secret99"});
        ASSERT_FALSE(hash.empty());
        write_file(dir.file(), "ann:" + hash + ":100:100:Ann:/home/ann:/bin/sh\n");
        EXPECT_EQ(run_user(dir, {"-q", "-t", "ann"}, "Secret99\n").exit_code, 0);
        auto wrong = run_user(dir, {"-q", "-t", "ann"}, "Secret98\n");
        EXPECT_EQ(wrong.exit_code, 3);
        EXPECT_NE(wrong.err.find("Bad password for `ann'"), std::string::npos) << wrong.err;
    }

    scratch_dir dir;
    ASSERT_EQ(run_user(dir, {"-q", "-a", "kim"}, "Secret99\nSecret99\n").exit_code, 0);
    std::string hash = stored_hash(dir, "kim");
    ASSERT_EQ(hash.size(), 13u) << hash;
    EXPECT_EQ(mkpasswd({"-m", "des", "-S", hash.substr(0, 2), "Secret99"}), hash);
}

// PAM refuses a locked account, also with its right password, and takes it
// again once unlocked; hashes that mkpasswd made, handed to a batch with
// --hashed, are accepted for their passwords.
TEST_F(pam_client, locked_accounts_and_ready_hashes)
{
    ASSERT_EQ(run_user(dir, {"-q", "-a", "kim"}, "kim pw\nkim pw\n").exit_code, 0);
    ASSERT_EQ(run_user(dir, {"-q", "--lock", "kim"}).exit_code, 0);
    EXPECT_FALSE(accepts("kim", "kim pw"));
    ASSERT_EQ(run_user(dir, {"-q", "--unlock", "kim"}).exit_code, 0);
    EXPECT_TRUE(accepts("kim", "kim pw"));

    if (!installed("/usr/bin/mkpasswd"))
        GTEST_SKIP() << "mkpasswd (package whois) is not installed (scripts/install-deps)";
    std::string batch;
    const char *methods[] = {"des", "md5", "sha-256", "sha-512", "yescrypt", "bcrypt"};
    for (const char *method : methods)
        batch += std::string("mk_") + method + ":" + mkpasswd({"-m", method, std::string("pw of ") + method}) + "\n";
    auto added = run_user(dir, {"-q", "--batch", "--hashed", "-a"}, batch);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    for (const char *method : methods) {
        SCOPED_TRACE(method);
        EXPECT_TRUE(accepts(std::string("mk_") + method, std::string("pw of ") + method));
        EXPECT_FALSE(accepts(std::string("mk_") + method, "another pw"));
    }
}

// nginx (nginx_server) on the scratch account file.
class nginx_client : public ::testing::Test {
protected:
    scratch_dir dir;
    nginx_server nginx;

    void SetUp() override
    {
        if (auto why = nginx_server::missing(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_NO_FATAL_FAILURE(nginx.start(dir.path, dir.file()));
    }

    // The HTTP status that nginx answers for `name` and `password`; "000"
    // when it does not answer.
    std::string status_for(const std::string &name, const std::string &password)
    {
        return nginx.status(name, password);
    }
};

// Every method that this system's crypt has and nginx (through crypt(3))
// takes: 200 with the account's password, 401 with another; after --lock
// 401, after --unlock 200 again, after -r 401. Half the accounts come from
// -a at the prompt, half from a batch.
TEST_F(nginx_client, reads_what_user_writes)
{
    for (const hash_method &method : hash_methods) {
        // A method that needs a scheme name is refused for a passwd file.
        if (!method_available(method) || method.scheme != nullptr)
            continue;
        SCOPED_TRACE(method.name);
        const std::string option = std::string("--method=") + method.name;
        const std::string prompted = std::string("web_") + method.name;
        const std::string batched = std::string("batch_") + method.name;
        ASSERT_EQ(run_user(dir, {"-q", option, "-a", prompted}, "door pw\ndoor pw\n").exit_code, 0);
        ASSERT_EQ(run_user(dir, {"-q", option, "--batch", "-a"}, batched + ":batch pw\n").exit_code, 0);
        EXPECT_EQ(status_for(prompted, "door pw"), "200");
        EXPECT_EQ(status_for(prompted, "door pW"), "401");
        EXPECT_EQ(status_for(batched, "batch pw"), "200");
        EXPECT_EQ(status_for(batched, "door pw"), "401");

        ASSERT_EQ(run_user(dir, {"-q", "--lock", prompted}).exit_code, 0);
        EXPECT_EQ(status_for(prompted, "door pw"), "401");
        ASSERT_EQ(run_user(dir, {"-q", "--unlock", prompted}).exit_code, 0);
        EXPECT_EQ(status_for(prompted, "door pw"), "200");
        ASSERT_EQ(run_user(dir, {"-q", "-r", prompted, batched}).exit_code, 0);
        EXPECT_EQ(status_for(prompted, "door pw"), "401");
        EXPECT_EQ(status_for(batched, "batch pw"), "401");
    }
}

// The system's name service reads the file through libnss-extrausers, from
// /var/lib/extrausers/passwd: a scratch directory is bound there in a mount
// namespace of getent's own, so the real one is never touched. What
// --batch, the field options and --modify wrote comes back field for field,
// by name and by uid.
TEST(peer_clients, name_service_reads_the_fields)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding a directory over /var/lib/extrausers needs root";
    if (!installed("/usr/bin/getent") || !std::filesystem::is_directory("/var/lib/extrausers"))
        GTEST_SKIP() << "libnss-extrausers is not installed (scripts/install-deps installs it)";
    scratch_dir dir;
    // getent's line for `key`; status 100 when the directory could not be
    // bound, 2 when there is no such entry.
    auto getent = [&](const std::string &key) {
        program_run run{.path = "/usr/bin/unshare", .env = base_environment()};
        run.args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    "mount --bind \"$1\" /var/lib/extrausers || exit 100\n"
                    "exec getent -s extrausers passwd \"$2\"\n",
                    "sh", dir.path, key};
        return run_program(run);
    };
    auto ask = [&](const std::string &key) {
        std::string line = getent(key).out;
        return line.empty() ? line : line.substr(0, line.size() - 1);
    };
    auto probe = getent("0");
    if (probe.exit_code == 100)
        GTEST_SKIP() << "cannot bind a directory over /var/lib/extrausers here: " << probe.err;

    ASSERT_EQ(run_user(dir, {"-q", "--batch", "-a"},
                       "svc_one:pw1:61000:61500:Service One:/srv/one:/usr/sbin/nologin\n"
                       "svc_two:pw2\n",
                       {"HOME=/home/root", "SHELL=/bin/sh"})
                  .exit_code,
              0);
    ASSERT_EQ(run_user(dir, {"-q", "-a", "svc_three", "--uid=62000", "--gid=100", "--comment=Third, Floor 2",
                             "--home=/var/three", "--shell=/bin/bash"},
                       "pw3\npw3\n")
                  .exit_code,
              0);
    ASSERT_EQ(run_user(dir, {"-q", "--modify", "svc_two", "--uid=63000", "--comment=Two", "--shell=/bin/false"})
                  .exit_code,
              0);
    const std::string file = read_file(dir.file());
    struct row {
        const char *name;
        const char *uid;
        std::string fields;  // uid to shell, as getent prints them
    } rows[] = {
        {"svc_one", "61000", "61000:61500:Service One:/srv/one:/usr/sbin/nologin"},
        {"svc_two", "63000", "63000:100:Two:/home/svc_two:/bin/false"},
        {"svc_three", "62000", "62000:100:Third, Floor 2:/var/three:/bin/bash"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string expected = std::string(r.name) + ":" + stored_hash(dir, r.name) + ":" + r.fields;
        EXPECT_EQ(ask(r.name), expected) << file;
        EXPECT_EQ(ask(r.uid), expected) << file;
    }
    EXPECT_EQ(ask("100"), "") << "svc_two's old uid is free";
}
