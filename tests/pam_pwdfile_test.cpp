#include "child_process.h"

#include "scratch_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <glob.h>
#include <unistd.h>

// PAM's pam_pwdfile reads passwd-format files with crypt(3), so it is a
// reader of the account file written by others. pamtester asks it through a
// service file of our own; the test never touches the real /etc: the service
// file lies in a directory that is bound over /etc/pam.d in a mount
// namespace of pamtester's own.

namespace {

bool pam_pwdfile_installed()
{
    glob_t found{};
    bool any = glob("/{usr/,}lib/*/security/pam_pwdfile.so", GLOB_BRACE, nullptr, &found) == 0;
    globfree(&found);
    return any;
}

class pam_client : public ::testing::Test {
protected:
    scratch_dir dir;
    std::string service = "user-pwdfile-test";

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "binding a service directory over /etc/pam.d needs root";
        if (access("/usr/bin/pamtester", X_OK) != 0 || !pam_pwdfile_installed())
            GTEST_SKIP() << "pamtester and libpam-pwdfile are not installed (scripts/install-deps installs them)";
        std::filesystem::create_directory(dir.path + "/pam.d");
        // nodelay: a refusal answers at once instead of after PAM's delay.
        write_file(dir.path + "/pam.d/" + service,
                   "auth required pam_pwdfile.so nodelay pwdfile=" + dir.file() + "\n"
                   "account required pam_permit.so\n");
        auto probe = pam_answer("nobody", "x");
        if (probe.exit_code == 100)
            GTEST_SKIP() << "cannot bind a directory over /etc/pam.d here: " << probe.err;
    }

    // pamtester's verdict on `password` for `name`: status 0 when PAM
    // accepts it; 100 when the service directory could not be put in place.
    program_result pam_answer(const std::string &name, const std::string &password)
    {
        program_run run{.path = "/usr/bin/unshare", .env = base_environment()};
        run.args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    "mount --bind \"$1\" /etc/pam.d || exit 100\n"
                    "exec pamtester \"$2\" \"$3\" authenticate\n",
                    "sh", dir.path + "/pam.d", service, name};
        run.input = password + "\n";
        return run_program(run);
    }

    program_result user(std::vector<std::string> args, const std::string &input)
    {
        program_run run{.path = USER_BINARY, .env = base_environment(), .cwd = dir.path};
        run.args = {"-q", "-d", dir.path};
        run.args.insert(run.args.end(), args.begin(), args.end());
        run.input = input;
        return run_program(run);
    }
};

} // namespace

// An account added with each method is accepted by PAM with its password
// and refused with another; after a change the new password works and the
// old one does not; after a removal the account is refused.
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
        std::string name = std::string("pam_") + method;
        auto added = user({option, "-a", name}, "first pw\nfirst pw\n");
        if (added.exit_code == 255 && added.err.find("not supported") != std::string::npos)
            continue;  // a libxcrypt without the method; its own test tells
        ASSERT_EQ(added.exit_code, 0) << added.err;
        auto accepted = pam_answer(name, "first pw");
        EXPECT_EQ(accepted.exit_code, 0) << accepted.out << accepted.err;
        EXPECT_NE(pam_answer(name, "first pW").exit_code, 0);

        ASSERT_EQ(user({option, "-c", name}, "second pw\nsecond pw\n").exit_code, 0);
        EXPECT_EQ(pam_answer(name, "second pw").exit_code, 0);
        EXPECT_NE(pam_answer(name, "first pw").exit_code, 0);

        ASSERT_EQ(user({"-r", name}, "").exit_code, 0);
        EXPECT_NE(pam_answer(name, "second pw").exit_code, 0);
    }
}
