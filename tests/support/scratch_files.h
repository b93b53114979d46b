#pragma once

// Files for tests: a fresh directory that goes away with everything in it,
// whole-file reads and writes, and a lock held as another run would hold it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

// A fresh directory under the temporary directory (TMPDIR when set, else
// /tmp), removed with everything in it. file() is the account file's place
// in it. A directory that cannot be made fails the test at once: a test must
// never go on with an empty path and write into the root.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "scratch.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path = pattern;
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    ~scratch_dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file() const { return path + "/passwd"; }
    // A name inside the directory.
    std::filesystem::path operator/(const std::string &name) const { return std::filesystem::path(path) / name; }
};

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A shell script, executable.
inline void write_script(const std::string &path, const std::string &text)
{
    write_file(path, text);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// The whole file; empty when it does not exist.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names in a directory, sorted: shows a stray temporary file at once.
inline std::vector<std::string> directory_names(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The file's inode number; 0 when it does not exist. A file replaced by a
// rename has a new one.
inline ino_t inode_of(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A file's permission bits, and the owner and group that only root can give.
struct file_identity {
    mode_t mode;
    uid_t owner;
    gid_t group;
};

// Gives `path` the mode, and the owner and group when the test runs as root.
inline void set_identity(const std::string &path, const file_identity &identity)
{
    ASSERT_EQ(chmod(path.c_str(), identity.mode), 0) << path;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), identity.owner, identity.group), 0) << path;
    }
}

// Expects `path` to have what set_identity gave.
inline void expect_identity(const std::string &path, const file_identity &identity)
{
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_mode & 07777, identity.mode);
    if (geteuid() == 0) {
        EXPECT_EQ(status.st_uid, identity.owner);
        EXPECT_EQ(status.st_gid, identity.group);
    }
}

// Holds the account file's lock the way another run would: an flock on its
// own open of the lock file, until release() or the end of its scope.
struct held_lock {
    int fd;
    explicit held_lock(const std::string &lock_path)
        : fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;
    void release()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    ~held_lock() { release(); }
};
