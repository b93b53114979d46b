#include "account_platform.h"

#include "signal_policy.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string describe(const char *call, const std::string &path, int error_number)
{
    return std::string(call) + " " + path + ": " + std::strerror(error_number);
}

std::string directory_of(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The name of the temporary file that a replacement has on disk right now,
// for the signal cleanup. The cleanup only reads the pointer and unlinks;
// the text it points to stays alive as long as it is published.
std::atomic<const char *> pending_temporary{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free);

// Holds back every signal that the program's signal policy handles (its
// cleanup removes the temporary file) for a few steps that must not be split
// by a handler: creating the temporary and publishing its name; the rename
// and withdrawing the name. A signal that comes meanwhile is delivered when
// the mask is given back.
class ending_signals_held {
public:
    ending_signals_held()
    {
        sigset_t held = ending_signal_set();
        sigprocmask(SIG_BLOCK, &held, &old_mask);
    }
    ~ending_signals_held() { sigprocmask(SIG_SETMASK, &old_mask, nullptr); }
    ending_signals_held(const ending_signals_held &) = delete;
    ending_signals_held &operator=(const ending_signals_held &) = delete;

    // True when a signal that ends the run is waiting to be delivered.
    bool ending_signal_pending() const
    {
        sigset_t pending;
        if (sigpending(&pending) != 0)
            return false;
        sigset_t held = ending_signal_set();
        sigset_t both;
        sigandset(&both, &held, &pending);
        return sigisemptyset(&both) == 0;
    }

private:
    sigset_t old_mask;
};

// The access ACL's attribute: it is the file's ACL, kept beside the mode.
constexpr const char *access_acl_name = "system.posix_acl_access";

// Gives `path`'s extended attribute `name` into `value`, which may be
// empty. False with errno set; ENODATA when it has none.
bool read_attribute(const std::string &path, const char *name, std::vector<char> &value)
{
    for (;;) {
        ssize_t size = lgetxattr(path.c_str(), name, nullptr, 0);
        if (size < 0)
            return false;
        value.resize(static_cast<std::size_t>(size));
        size = lgetxattr(path.c_str(), name, value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            return true;
        }
        // It grew between the two calls.
        if (errno != ERANGE)
            return false;
    }
}

// Carries the extended attributes of the old file at `old_path`, its ACL
// among them, to the new file open on `fd`: an ACL lost would shut out the
// readers it names, and its mask would then become the group's access.
// The new file keeps no ACL of its own either (one inherited from the
// directory's default ACL), so it gives no more access than the old one.
// False with `error` set.
bool carry_extended_attributes(const std::string &old_path, int fd, std::string &error)
{
    std::vector<char> names;
    for (;;) {
        ssize_t size = llistxattr(old_path.c_str(), nullptr, 0);
        if (size >= 0) {
            names.resize(static_cast<std::size_t>(size));
            size = llistxattr(old_path.c_str(), names.data(), names.size());
        }
        if (size >= 0) {
            names.resize(static_cast<std::size_t>(size));
            break;
        }
        // A file system without extended attributes has nothing to carry.
        if (errno == ENOTSUP)
            return true;
        if (errno != ERANGE) {
            error = describe("cannot list the extended attributes of", old_path, errno);
            return false;
        }
    }
    bool has_acl = false;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char *name = names.data() + at;
        at += std::strlen(name) + 1;
        if (!read_attribute(old_path, name, value)) {
            // Taken away meanwhile.
            if (errno == ENODATA)
                continue;
            error = describe((std::string("cannot read the extended attribute ") + name + " of").c_str(), old_path,
                             errno);
            return false;
        }
        has_acl = has_acl || std::strcmp(name, access_acl_name) == 0;
        if (fsetxattr(fd, name, value.data(), value.size(), 0) == 0)
            continue;
        // A security label is the system's policy, which labels the new
        // file itself, and which may forbid a process to choose a label.
        if (std::strncmp(name, "security.", 9) == 0)
            continue;
        error = describe((std::string("cannot carry the extended attribute ") + name + " of").c_str(), old_path,
                         errno);
        return false;
    }
    if (!has_acl && fremovexattr(fd, access_acl_name) != 0 && errno != ENODATA && errno != ENOTSUP) {
        error = describe("cannot remove the inherited ACL of the new", old_path, errno);
        return false;
    }
    return true;
}

} // namespace

system_account user_zero_record()
{
    system_account record;
    errno = 0;
    const passwd *entry = getpwuid(0);
    if (entry == nullptr) {
        record.name = "root";
        record.password = "*";
        return record;
    }
    auto text = [](const char *value) { return std::string(value ? value : ""); };
    record.name = text(entry->pw_name);
    record.password = text(entry->pw_passwd);
    record.uid = static_cast<int>(entry->pw_uid);
    record.gid = static_cast<int>(entry->pw_gid);
    record.comment = text(entry->pw_gecos);
    record.home = text(entry->pw_dir);
    record.shell = text(entry->pw_shell);
    return record;
}

std::string resolve_file_links(const std::string &path, bool *dangling)
{
    std::string current = path;
    bool followed = false;
    if (dangling != nullptr)
        *dangling = false;
    // The kernel gives up after 40 links; so do we, and use what we have.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status;
        if (lstat(current.c_str(), &status) != 0) {
            if (dangling != nullptr)
                *dangling = followed && (errno == ENOENT || errno == ENOTDIR);
            return current;
        }
        if (!S_ISLNK(status.st_mode))
            return current;
        std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1, '\0');
        ssize_t length = readlink(current.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size())
            return current;
        target.resize(static_cast<std::size_t>(length));
        if (target.empty())
            return current;
        if (target[0] == '/')
            current = target;
        else
            current = directory_of(current) + "/" + target;
        followed = true;
    }
    return current;
}

account_file_lock::~account_file_lock() = default;

namespace {

// Gives a new lock file of the account file `target` the account file's
// group and, for each of owner, group and others, read and write access
// where the account file gives write access, else none: whoever may write
// the account file may take its lock, and nobody who may only read it can
// hold up its writers. Without an account file, the owner's alone, as a new
// account file is made.
void fit_lock_file(int fd, const std::string &target)
{
    mode_t mode = 0600;
    struct stat account;
    if (stat(target.c_str(), &account) == 0 && S_ISREG(account.st_mode)) {
        mode = 0;
        for (mode_t write_bit : {S_IWUSR, S_IWGRP, S_IWOTH})
            if ((account.st_mode & write_bit) != 0)
                mode |= write_bit | (write_bit << 1);
        // Not a member of the account file's group: its own group gains nothing.
        if (fchown(fd, static_cast<uid_t>(-1), account.st_gid) != 0)
            mode &= ~static_cast<mode_t>(S_IRWXG);
    }
    // Whatever the umask made of it. A lock file whose mode stays narrower
    // is replaced by the next writer that cannot open it.
    static_cast<void>(fchmod(fd, mode));
}

// True when a lock is held, or waited for, on a file with inode `inode`,
// as /proc/locks lists them ("1: FLOCK  ADVISORY  WRITE 42 fd:01:1234 0 EOF").
// Any device: a false match only makes the caller wait. False with errno
// set when the list cannot be read.
bool inode_is_locked(ino_t inode, bool &locked)
{
    locked = false;
    unique_fd list = open_retrying("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (!list)
        return false;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(list.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::string key = ":" + std::to_string(inode) + " ";
    locked = text.find(key) != std::string::npos;
    return true;
}

} // namespace

// A lock file that this run cannot open (made by another user, for an
// account file that was not yet shared with them) is replaced, since it
// would shut this run out for good: a new lock file, locked, is renamed
// over it, and the run then waits until nobody holds the old one. Whoever
// opened the old one meanwhile finds, once they lock it, that the lock
// file's name is no longer theirs, and starts again on the new one.
bool account_file_lock::replace_lock_file(const std::string &target, const std::string &lock_path,
                                          std::chrono::steady_clock::time_point deadline, std::string &error,
                                          bool &told, void (*on_wait)(const std::string &lock_path))
{
    // Only a writer of the account file may do so.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        return false;
    struct stat old_lock;
    if (lstat(lock_path.c_str(), &old_lock) != 0 || !S_ISREG(old_lock.st_mode))
        return false;
    bool locked = false;
    if (!inode_is_locked(old_lock.st_ino, locked))
        return false;
    auto slash = lock_path.rfind('/');
    std::string name = (slash == std::string::npos ? std::string() : lock_path.substr(0, slash + 1)) + "."
                       + (slash == std::string::npos ? lock_path : lock_path.substr(slash + 1)) + ".XXXXXX";
    unique_fd fresh;
    {
        // No stray temporary lock file is left by a signal between its
        // creation and its rename.
        ending_signals_held held;
        int opened;
        do
            opened = mkostemp(name.data(), O_CLOEXEC);
        while (opened < 0 && errno == EINTR);
        if (opened < 0)
            return false;
        fresh.reset(opened);
        fit_lock_file(fresh.get(), target);
        // Exchanged, not renamed over: another writer may have replaced the
        // lock file that lstat saw since, and holds the one it put there.
        // After the exchange `name` is the file that this run displaced,
        // whichever it is, and the run waits for whoever holds that one.
        // (Where the file system cannot exchange, the one lstat saw.)
        bool exchanged = false;
        int placed = flock(fresh.get(), LOCK_EX | LOCK_NB);
        if (placed == 0) {
            placed = renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, lock_path.c_str(), RENAME_EXCHANGE);
            exchanged = placed == 0;
            if (placed != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOENT))
                placed = rename(name.c_str(), lock_path.c_str());
        }
        if (placed != 0) {
            int reason = errno;
            unlink(name.c_str());
            error = "cannot lock the account file: " + describe("replace", lock_path, reason);
            return false;
        }
        if (exchanged) {
            if (lstat(name.c_str(), &old_lock) != 0) {
                int reason = errno;
                unlink(name.c_str());
                error = "cannot lock the account file: " + describe("replace", lock_path, reason);
                return false;
            }
            unlink(name.c_str());
        }
    }
    using clock = std::chrono::steady_clock;
    for (;;) {
        if (!inode_is_locked(old_lock.st_ino, locked)) {
            error = "cannot lock the account file: " + describe("read", "/proc/locks", errno);
            return false;
        }
        if (!locked)
            break;
        if (clock::now() >= deadline) {
            error = "the account file is locked by another run (" + lock_path + ")";
            return false;
        }
        if (!told && on_wait != nullptr)
            on_wait(lock_path);
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fd = std::move(fresh);
    return true;
}

bool account_file_lock::acquire(const std::string &target, int timeout_ms, std::string &error,
                                 void (*on_wait)(const std::string &lock_path))
{
    std::string lock_path = target + ".lock";
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    bool told = false;
    for (;;) {
        unique_fd opened = open_retrying(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (!opened && errno == ENOENT) {
            opened = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            // Another run made it first.
            if (!opened && errno == EEXIST)
                continue;
            if (opened)
                fit_lock_file(opened.get(), target);
        }
        if (!opened) {
            int reason = errno;
            std::string replace_error;
            if ((reason == EACCES || reason == EPERM)
                && replace_lock_file(target, lock_path, deadline, replace_error, told, on_wait))
                return true;
            error = !replace_error.empty() ? replace_error
                                           : "cannot lock the account file: " + describe("open", lock_path, reason);
            return false;
        }

        for (;;) {
            if (flock(opened.get(), LOCK_EX | LOCK_NB) == 0)
                break;
            int reason = errno;
            if (reason != EWOULDBLOCK && reason != EINTR) {
                error = "cannot lock the account file: " + describe("flock", lock_path, reason);
                return false;
            }
            if (clock::now() >= deadline) {
                error = "the account file is locked by another run (" + lock_path + "); gave up after "
                        + std::to_string(timeout_ms / 1000) + " seconds";
                return false;
            }
            if (!told && on_wait != nullptr)
                on_wait(lock_path);
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The lock file may have been replaced while this run waited on it
        // (see replace_lock_file): the lock counts only on the file that
        // still has the name.
        struct stat held, named;
        if (fstat(opened.get(), &held) == 0 && lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev
            && held.st_ino == named.st_ino) {
            fd = std::move(opened);
            return true;
        }
        if (clock::now() >= deadline) {
            error = "the account file is locked by another run (" + lock_path + "); gave up after "
                    + std::to_string(timeout_ms / 1000) + " seconds";
            return false;
        }
    }
}

void remove_pending_replacement() noexcept
{
    const char *name = pending_temporary.load();
    if (name != nullptr)
        unlink(name);
}

file_replacement::~file_replacement()
{
    discard();
}

void file_replacement::discard() noexcept
{
    if (!fd && temporary.empty())
        return;
    ending_signals_held held;
    fd.reset();
    if (!temporary.empty()) {
        unlink(temporary.c_str());
        pending_temporary.store(nullptr);
        temporary.clear();
    }
}

bool file_replacement::begin(const std::string &target_path, std::string &error)
{
    discard();
    target = target_path;
    auto slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string name = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1))
                       + "." + base + ".XXXXXX";

    ending_signals_held held;
    int opened;
    do
        opened = mkostemp(name.data(), O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        error = describe("cannot create a temporary file beside", target, errno);
        return false;
    }
    fd.reset(opened);
    temporary = std::move(name);
    pending_temporary.store(temporary.c_str());
    return true;
}

bool file_replacement::write(std::string_view data, std::string &error)
{
    if (!fd) {
        error = "no replacement in progress for " + target;
        return false;
    }
    if (!write_all(fd.get(), data)) {
        error = describe("cannot write", temporary, errno);
        discard();
        return false;
    }
    return true;
}

bool file_replacement::commit(std::string &error)
{
    if (!fd) {
        error = "no replacement in progress for " + target;
        return false;
    }
    if (!settle_file(error) || !rename_into_place(error)) {
        discard();
        return false;
    }
    // Make the rename itself durable. The file is in place already, so a
    // directory that cannot be synced is no failure of the save.
    unique_fd directory = open_retrying(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory)
        fsync(directory.get());
    return true;
}

// The temporary file's mode and owner, its data on disk, its descriptor
// closed. False with `error` set.
bool file_replacement::settle_file(std::string &error)
{
    // The new file takes the old one's mode and owner. The old file is the
    // one at `target` itself: a link put there since the run resolved it is
    // not followed.
    struct stat old_status;
    mode_t mode = 0600;
    if (lstat(target.c_str(), &old_status) == 0 && S_ISREG(old_status.st_mode)) {
        mode = old_status.st_mode & 07777;
        if (fchown(fd.get(), old_status.st_uid, old_status.st_gid) != 0) {
            if (errno != EPERM) {
                error = describe("cannot give the owner of", target, errno);
                return false;
            }
            // Not allowed to give the file away: the runner owns it, but it
            // may still keep the group (one of the runner's own). If not,
            // the runner's group must not inherit the old group's access.
            if (fchown(fd.get(), static_cast<uid_t>(-1), old_status.st_gid) != 0)
                mode &= ~static_cast<mode_t>(S_IRWXG);
        }
        // Before the mode: under an ACL the mode's group bits are its mask,
        // which the fchmod below then sets as the old file had it (or
        // clears, as above).
        if (!carry_extended_attributes(target, fd.get(), error))
            return false;
    }
    // After fchown, since changing the owner may clear set-id bits.
    if (fchmod(fd.get(), mode) != 0) {
        error = describe("cannot set the mode of", temporary, errno);
        return false;
    }
    if (fsync(fd.get()) != 0) {
        error = describe("cannot flush", temporary, errno);
        return false;
    }
    // Data not yet written back may fail only now, so the close is checked.
    if (!fd.close()) {
        error = describe("cannot close", temporary, errno);
        return false;
    }
    return true;
}

// Renames the temporary file over the target, unless a signal that ends the
// run is waiting. False with `error` set; the temporary file is then still
// there.
bool file_replacement::rename_into_place(std::string &error)
{
    ending_signals_held held;
    // A signal that came while the file was written wins: the run ends by
    // it, with the old file in place.
    if (held.ending_signal_pending()) {
        error = "interrupted";
        return false;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        error = describe("cannot replace", target, errno);
        return false;
    }
    pending_temporary.store(nullptr);
    temporary.clear();
    return true;
}
