// The account file as other programs see it: PAM's pam_pwdfile (driven by
// pamtester) reads what `user` writes, and `user` checks the hashes that
// mkpasswd makes.

#include "child_process.h"
#include "passwords.h"
#include "scratch_files.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <glob.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool installed(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

bool pam_pwdfile_installed()
{
    glob_t found{};
    bool any = glob("/{usr/,}lib/{*/,}security/pam_pwdfile.so", GLOB_BRACE, nullptr, &found) == 0;
    globfree(&found);
    return any;
}

// pamtester asks pam_pwdfile through a service file of the test's own that
// authenticates against the scratch directory's account file alone. The
// real /etc is never touched: the service file lies in a directory that is
// bound over /etc/pam.d in a mount namespace of pamtester's own.
class pam_client : public ::testing::Test {
protected:
    scratch_dir dir;
    const std::string service = "user-pwdfile-test";

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "binding a service directory over /etc/pam.d needs root";
        if (!installed("/usr/bin/pamtester") || !pam_pwdfile_installed())
            GTEST_SKIP() << "pamtester and libpam-pwdfile are not installed (scripts/install-deps installs them)";
        std::filesystem::create_directory(dir / "pam.d");
        // nodelay: a refusal answers at once instead of after PAM's delay.
        write_file(dir / "pam.d" / service, "auth required pam_pwdfile.so nodelay pwdfile=" + dir.file() + "\n"
                                            "account required pam_permit.so\n");
        auto probe = pam_answer("nobody", "x");
        if (probe.exit_code == 100)
            GTEST_SKIP() << "cannot bind a directory over /etc/pam.d here: " << probe.err;
    }

    // pamtester's verdict on `password` for `name`: status 0 when PAM
    // accepts it; 100 when the service directory could not be put in place.
    program_result pam_answer(const std::string &name, const std::string &password)
    {
        program_run run{.path = "/usr/bin/unshare", .env = base_environment(), .input = password + "\n"};
        run.args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    "mount --bind \"$1\" /etc/pam.d || exit 100\n"
                    "exec pamtester \"$2\" \"$3\" authenticate\n",
                    "sh", dir.path + "/pam.d", service, name};
        auto result = run_program(run);
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    bool accepts(const std::string &name, const std::string &password)
    {
        auto answer = pam_answer(name, password);
        EXPECT_NE(answer.exit_code, 100) << answer.err;
        return answer.exit_code == 0;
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
