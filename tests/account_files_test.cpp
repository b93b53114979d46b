#include "account_platform.h"

#include "child_process.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

int waits_told = 0;
void count_wait(const std::string &) { ++waits_told; }

} // namespace

// Links are followed to the file they finally name, relative ones from the
// link's own directory; a dangling last link still names its target.
TEST(account_files, resolve_file_links)
{
    scratch_dir dir;
    fs::create_directory(dir.path + "/real");
    write_file(dir.path + "/real/passwd", "x\n");
    fs::create_symlink("real/passwd", dir.path + "/relative");
    fs::create_symlink(dir.path + "/relative", dir.path + "/chain");
    fs::create_symlink("nowhere", dir.path + "/dangling");

    EXPECT_EQ(resolve_file_links(dir.file()), dir.file());
    EXPECT_EQ(resolve_file_links(dir.path + "/real/passwd"), dir.path + "/real/passwd");
    EXPECT_EQ(resolve_file_links(dir.path + "/relative"), dir.path + "/real/passwd");
    EXPECT_EQ(resolve_file_links(dir.path + "/chain"), dir.path + "/real/passwd");
    EXPECT_EQ(resolve_file_links(dir.path + "/dangling"), dir.path + "/nowhere");
}

// A second writer waits, tells once that it waits, and gives up with a
// message naming the lock file when the time runs out.
TEST(account_files, lock_waits_then_gives_up)
{
    scratch_dir dir;
    held_lock other(dir.file() + ".lock");
    account_file_lock lock;
    std::string error;
    waits_told = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.acquire(dir.file(), 300, error, count_wait));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(waits_told, 1);
    EXPECT_NE(error.find(dir.file() + ".lock"), std::string::npos) << error;
}

// The lock is exclusive while held and free again once its holder is gone.
TEST(account_files, lock_is_exclusive_until_released)
{
    scratch_dir dir;
    std::string error;
    {
        account_file_lock first;
        ASSERT_TRUE(first.acquire(dir.file(), 1000, error)) << error;
        account_file_lock second;
        EXPECT_FALSE(second.acquire(dir.file(), 0, error));
    }
    account_file_lock again;
    EXPECT_TRUE(again.acquire(dir.file(), 0, error)) << error;
    // The lock file stays beside the account file; nothing else appears.
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"passwd.lock"});
}

// The lock belongs to the file it is given: writers that resolve a link
// first and writers of the target share one lock, beside the target.
TEST(account_files, lock_is_taken_beside_the_given_target)
{
    scratch_dir dir;
    fs::create_directory(dir.path + "/real");
    fs::create_symlink("real/passwd", dir.file());
    std::string error;
    account_file_lock through_link;
    ASSERT_TRUE(through_link.acquire(resolve_file_links(dir.file()), 1000, error)) << error;
    account_file_lock direct;
    EXPECT_FALSE(direct.acquire(dir.path + "/real/passwd", 0, error));
    EXPECT_TRUE(fs::exists(dir.path + "/real/passwd.lock"));
    EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "real"}));
}

// No directory, no lock: a clear reason, and nothing is created.
TEST(account_files, lock_in_a_missing_directory_fails)
{
    scratch_dir dir;
    account_file_lock lock;
    std::string error;
    EXPECT_FALSE(lock.acquire(dir.path + "/missing/passwd", 1000, error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_TRUE(directory_names(dir.path).empty());
}

// A replacement that is not committed leaves the old file and no temporary.
TEST(account_files, uncommitted_replacement_leaves_no_trace)
{
    scratch_dir dir;
    write_file(dir.file(), "old\n");
    {
        file_replacement replacement;
        std::string error;
        ASSERT_TRUE(replacement.begin(dir.file(), error)) << error;
        ASSERT_TRUE(replacement.write("new\n", error)) << error;
        // Without a name where the file system has O_TMPFILE, else with one.
        EXPECT_LE(directory_names(dir.path).size(), 2u);
    }
    EXPECT_EQ(read_file(dir.file()), "old\n");
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"passwd"});
}

// The new file gets the old one's mode and owner, and a link resolved before
// keeps pointing at the replaced target.
TEST(account_files, replacement_keeps_mode_owner_and_link)
{
    scratch_dir dir;
    fs::create_directory(dir.path + "/real");
    std::string target = dir.path + "/real/passwd";
    write_file(target, "old\n");
    const file_identity identity{0604, 1234, 4321};
    set_identity(target, identity);
    fs::create_symlink("real/passwd", dir.file());

    file_replacement replacement;
    std::string error;
    ASSERT_TRUE(replacement.begin(resolve_file_links(dir.file()), error)) << error;
    ASSERT_TRUE(replacement.write("new\n", error)) << error;
    ASSERT_TRUE(replacement.commit(error)) << error;

    EXPECT_TRUE(fs::is_symlink(dir.file()));
    EXPECT_EQ(read_file(target), "new\n");
    expect_identity(target, identity);
    EXPECT_EQ(directory_names(dir.path + "/real"), std::vector<std::string>{"passwd"});
}

// A new file holds password hashes: it is readable by its owner only,
// whatever the umask would allow.
TEST(account_files, new_file_is_private)
{
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        scratch_dir dir;
        mode_t old_mask = umask(mask);
        file_replacement replacement;
        std::string error;
        bool done = replacement.begin(dir.file(), error) && replacement.write("x\n", error) &&
                    replacement.commit(error);
        umask(old_mask);
        ASSERT_TRUE(done) << error;
        struct stat status {};
        ASSERT_EQ(stat(dir.file().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
}

// A runner that may not give the new file the old one's owner and group
// owns it with its own group: the group's permission bits are cleared, so
// that the runner's group does not gain what the old group had. The other
// bits stay as they were.
TEST(account_files, group_bits_go_where_the_group_cannot_be_kept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to prepare a file of a group that another user is not in";
    scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    write_file(dir.file(), "old\n");
    ASSERT_EQ(chown(dir.file().c_str(), 0, 4321), 0);
    ASSERT_EQ(chmod(dir.file().c_str(), 0664), 0);
    child_process child;
    ASSERT_TRUE(child.start_routine([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 10;
        file_replacement replacement;
        std::string error;
        if (!replacement.begin(dir.file(), error) || !replacement.write("new\n", error) || !replacement.commit(error))
            return 11;
        return 0;
    }));
    auto result = child.wait_exit();
    ASSERT_EQ(result.signal, 0);
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(dir.file()), "new\n");
    struct stat saved {};
    ASSERT_EQ(stat(dir.file().c_str(), &saved), 0);
    EXPECT_EQ(saved.st_uid, 65534u);
    EXPECT_EQ(saved.st_gid, 65534u);
    EXPECT_EQ(saved.st_mode & 07777, 0604u);
}

// A write that the system refuses (here: beyond the file size limit) fails
// the replacement, removes the temporary file and keeps the old one.
TEST(account_files, failed_write_keeps_the_old_file)
{
    scratch_dir dir;
    write_file(dir.file(), "old\n");
    child_process child;
    ASSERT_TRUE(child.start_routine([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        file_replacement replacement;
        std::string error;
        if (!replacement.begin(dir.file(), error))
            return 10;
        bool wrote = replacement.write(std::string(100000, 'x'), error);
        return wrote ? 11 : error.find("File too large") != std::string::npos ? 0 : 12;
    }));
    auto result = child.wait_exit();
    ASSERT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(dir.file()), "old\n");
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"passwd"});
}

// What the interrupt handler calls: the temporary file of the replacement in
// progress goes, and only it.
TEST(account_files, pending_replacement_is_removed_from_a_signal_handler)
{
    scratch_dir dir;
    write_file(dir.file(), "old\n");
    remove_pending_replacement();  // nothing in progress: nothing happens
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"passwd"});

    file_replacement replacement;
    std::string error;
    ASSERT_TRUE(replacement.begin(dir.file(), error)) << error;
    if (directory_names(dir.path).size() == 1)
        GTEST_SKIP() << "the temporary file has no name here (O_TMPFILE): no signal can leave it";
    ASSERT_EQ(directory_names(dir.path).size(), 2u);
    remove_pending_replacement();
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"passwd"});
    EXPECT_EQ(read_file(dir.file()), "old\n");
}

namespace {

// getfacl's view of `path`, or "" when it fails.
std::string acl_of(const std::string &path)
{
    program_result result = run_program({.path = "/usr/bin/getfacl", .args = {"--omit-header", "--numeric", path}});
    return result.exit_code == 0 ? result.out : "";
}

// Runs setfacl with `args`; its standard error, empty on success.
std::string set_acl(std::vector<std::string> args)
{
    program_result result = run_program({.path = "/usr/bin/setfacl", .args = std::move(args)});
    return result.exit_code == 0 ? "" : result.err + " ";
}

} // namespace

// How administrators let a web server read a credential file: an ACL entry
// for its user on a file of mode 0600, whose group bits then show the ACL's
// mask (r). The save carries the ACL and a user.* attribute to the new
// file, so the web server still reads it and the file's group gains
// nothing; a file without an ACL does not pick one up from the directory's
// default ACL either.
TEST(account_files, replacement_keeps_acl_and_extended_attributes)
{
    if (access("/usr/bin/setfacl", X_OK) != 0 || access("/usr/bin/getfacl", X_OK) != 0)
        GTEST_SKIP() << "setfacl and getfacl (package acl) are not installed";
    struct row {
        std::vector<std::string> file_acl;       // setfacl arguments for the old file; none: no ACL
        std::vector<std::string> directory_acl;  // for the directory
        mode_t mode;
        const char *why;
    } rows[] = {
        {{"-m", "u:33:r"}, {}, 0600, "a reader named in the ACL; the mask (r) shows as the mode's group bits"},
        {{"-m", "u:33:rw,m::rw"}, {}, 0600, "the group's own entry narrower than the mask"},
        {{}, {"-d", "-m", "u:33:rw"}, 0640, "no ACL of its own, none inherited from the directory's default"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), "old\n");
        ASSERT_EQ(chmod(dir.file().c_str(), r.mode), 0);
        if (!r.file_acl.empty()) {
            auto args = r.file_acl;
            args.push_back(dir.file());
            if (std::string err = set_acl(args); !err.empty())
                GTEST_SKIP() << "this file system takes no ACL: " << err;
        }
        if (!r.directory_acl.empty()) {
            auto args = r.directory_acl;
            args.push_back(dir.path);
            ASSERT_EQ(set_acl(args), "");
        }
        bool has_xattr = setxattr(dir.file().c_str(), "user.origin", "kept", 4, 0) == 0;
        std::string acl_before = acl_of(dir.file());
        struct stat before {};
        ASSERT_EQ(stat(dir.file().c_str(), &before), 0);

        file_replacement replacement;
        std::string error;
        ASSERT_TRUE(replacement.begin(dir.file(), error) && replacement.write("new\n", error)
                    && replacement.commit(error))
            << error;
        EXPECT_EQ(read_file(dir.file()), "new\n");
        EXPECT_EQ(acl_of(dir.file()), acl_before);
        struct stat after {};
        ASSERT_EQ(stat(dir.file().c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        if (has_xattr) {
            char value[16] = {};
            EXPECT_EQ(getxattr(dir.file().c_str(), "user.origin", value, sizeof value), 4);
            EXPECT_STREQ(value, "kept");
        }
    }
}

// A new lock file takes the account file's group, and read and write
// access for those whom the account file gives write access: whoever may
// write the account file may take its lock, whatever the umask, and whoever
// may only read it cannot hold its writers up.
TEST(account_files, lock_file_fits_the_account_file)
{
    struct row {
        mode_t account;  // 0: no account file yet
        mode_t lock;
    } rows[] = {
        {0660, 0660},  // a group that shares the file
        {0640, 0600},  // readers in the group only
        {0666, 0666},
        {0600, 0600},
        {0, 0600},     // made 0600, as a new account file is
    };
    mode_t old_mask = umask(077);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.account);
        scratch_dir dir;
        if (r.account != 0) {
            write_file(dir.file(), "");
            ASSERT_EQ(chmod(dir.file().c_str(), r.account), 0);
        }
        account_file_lock lock;
        std::string error;
        ASSERT_TRUE(lock.acquire(dir.file(), 1000, error)) << error;
        struct stat status {};
        ASSERT_EQ(stat((dir.file() + ".lock").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, r.lock);
    }
    umask(old_mask);
}

// Large memory asks the system for a spare 2 MiB beside it, only so that it
// can start on a huge page. Near a limit on the address space, where the
// memory itself is still there, the spare must not fail the allocation.
TEST(account_files, large_memory_fits_where_only_its_spare_does_not)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can be set";
#else
    constexpr std::size_t size = 2 << 20;
    child_process child;
    ASSERT_TRUE(child.start_routine([] {
        std::size_t used = 0;
        {
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmSize:", 0) == 0)
                    used = std::stoul(line.substr(7)) * 1024;
        }
        if (used == 0)
            return 2;
        // Room for the memory and 1 MiB more, not for the spare as well.
        rlimit limit{used + size + (1 << 20), used + size + (1 << 20)};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            return 2;
        try {
            void *memory = allocate_large(size);
            static_cast<char *>(memory)[size - 1] = 1;
            free_large(memory, size);
            return 0;
        } catch (const std::bad_alloc &) {
            return 1;
        }
    }));
    EXPECT_EQ(child.wait_exit().exit_code, 0) << "0: allocated, 1: out of memory, 2: no limit set";
#endif
}
