// The account file as other programs see it: PAM's pam_pwdfile (driven by
// pamtester) reads what `user` writes, and `user` checks the hashes that
// mkpasswd makes.

#include "child_process.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool installed(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

bool pam_pwdfile_installed()
{
    for (const char *directory : {"/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security",
                                  "/lib/security", "/usr/lib/security"})
        if (fs::exists(std::string(directory) + "/pam_pwdfile.so"))
            return true;
    return false;
}

// A PAM service of the test's own in /etc/pam.d that authenticates against
// `account_file` alone (no delay after a failure), removed with the object.
struct pam_service {
    std::string name;
    std::string path;
    explicit pam_service(const std::string &account_file)
    {
        static std::atomic<int> count{0};
        name = "user-peer-test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
        path = "/etc/pam.d/" + name;
        write_file(path, "auth required pam_pwdfile.so pwdfile=" + account_file + " nodelay\n"
                         "account required pam_permit.so\n");
    }
    pam_service(const pam_service &) = delete;
    pam_service &operator=(const pam_service &) = delete;
    ~pam_service() { unlink(path.c_str()); }

    // True when `pamtester SERVICE NAME authenticate` accepts the password.
    bool accepts(const std::string &account, const std::string &password) const
    {
        program_run run{.path = "/usr/bin/pamtester", .env = base_environment(), .input = password + "\n"};
        run.args = {name, account, "authenticate"};
        auto result = run_program(run);
        EXPECT_FALSE(result.timed_out);
        return result.exit_code == 0;
    }
};

program_result run_user(const scratch_dir &dir, std::vector<std::string> args, std::string input = "")
{
    program_run run{.path = USER_BINARY, .env = base_environment(), .input = std::move(input)};
    run.args = {"-q", "-d", dir.path};
    run.args.insert(run.args.end(), args.begin(), args.end());
    return run_program(run);
}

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

// The password field of `name`'s line in the account file.
std::string stored_hash(const scratch_dir &dir, const std::string &name)
{
    std::string text = "\n" + read_file(dir.file());
    auto at = text.find("\n" + name + ":");
    if (at == std::string::npos)
        return "";
    auto start = at + name.size() + 2;
    return text.substr(start, text.find(':', start) - start);
}

} // namespace

// PAM authenticates against the file as `user` leaves it: an added account
// with its password and not another, a changed one with the new password
// and not the old, a removed one not at all.
TEST(peer_clients, pam_reads_what_user_writes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to put a PAM service file into /etc/pam.d";
    if (!installed("/usr/bin/pamtester") || !pam_pwdfile_installed())
        GTEST_SKIP() << "pamtester and libpam-pwdfile are not installed (scripts/install-deps)";
    scratch_dir dir;
    pam_service service(dir.file());

    ASSERT_EQ(run_user(dir, {"-a", "joe"}, "apple123\napple123\n").exit_code, 0);
    EXPECT_TRUE(service.accepts("joe", "apple123"));
    EXPECT_FALSE(service.accepts("joe", "banana45"));
    EXPECT_FALSE(service.accepts("ann", "apple123")) << "no such account";

    ASSERT_EQ(run_user(dir, {"-c", "joe"}, "banana45\nbanana45\n").exit_code, 0);
    EXPECT_TRUE(service.accepts("joe", "banana45"));
    EXPECT_FALSE(service.accepts("joe", "apple123"));

    ASSERT_EQ(run_user(dir, {"-r", "joe"}).exit_code, 0);
    EXPECT_FALSE(service.accepts("joe", "banana45"));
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
        EXPECT_EQ(run_user(dir, {"-t", "ann"}, "Secret99\n").exit_code, 0);
        auto wrong = run_user(dir, {"-t", "ann"}, "Secret98\n");
        EXPECT_EQ(wrong.exit_code, 3);
        EXPECT_NE(wrong.err.find("Bad password for `ann'"), std::string::npos) << wrong.err;
    }

    scratch_dir dir;
    ASSERT_EQ(run_user(dir, {"-a", "kim"}, "Secret99\nSecret99\n").exit_code, 0);
    std::string hash = stored_hash(dir, "kim");
    ASSERT_EQ(hash.size(), 13u) << hash;
    EXPECT_EQ(mkpasswd({"-m", "des", "-S", hash.substr(0, 2), "Secret99"}), hash);
}
