#include "account_platform.h"

#include "signal_policy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <endian.h>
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

// One entry of an ACL as the kernel keeps it in system.posix_acl_access:
// after a 4-byte version (2), entries of a 2-byte tag, 2-byte permissions
// and a 4-byte id, little-endian.
struct acl_entry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};
constexpr std::uint16_t acl_user_owner = 0x01, acl_user = 0x02, acl_group_owner = 0x04, acl_group = 0x08,
                        acl_mask = 0x10, acl_other = 0x20;
constexpr std::uint32_t acl_version = 2;
constexpr std::uint16_t acl_write = 2, acl_read_write = 6;

// The entries of an ACL attribute; false when it is not one.
bool parse_acl(const std::vector<char> &value, std::vector<acl_entry> &entries)
{
    entries.clear();
    if (value.size() < 4 || (value.size() - 4) % 8 != 0)
        return false;
    std::uint32_t version;
    std::memcpy(&version, value.data(), 4);
    if (le32toh(version) != acl_version)
        return false;
    for (std::size_t at = 4; at < value.size(); at += 8) {
        acl_entry entry;
        std::memcpy(&entry.tag, value.data() + at, 2);
        std::memcpy(&entry.permissions, value.data() + at + 2, 2);
        std::memcpy(&entry.id, value.data() + at + 4, 4);
        entries.push_back({le16toh(entry.tag), le16toh(entry.permissions), le32toh(entry.id)});
    }
    return true;
}

std::vector<char> acl_attribute(const std::vector<acl_entry> &entries)
{
    std::vector<char> value(4 + 8 * entries.size());
    std::uint32_t version = htole32(acl_version);
    std::memcpy(value.data(), &version, 4);
    std::size_t at = 4;
    for (const acl_entry &entry : entries) {
        std::uint16_t tag = htole16(entry.tag), permissions = htole16(entry.permissions);
        std::uint32_t id = htole32(entry.id);
        std::memcpy(value.data() + at, &tag, 2);
        std::memcpy(value.data() + at + 2, &permissions, 2);
        std::memcpy(value.data() + at + 4, &id, 4);
        at += 8;
    }
    return value;
}

// The attributes by which a security module labels a file. The system's
// policy labels a new file itself, and may forbid a process to choose a
// label, so a label that cannot be carried is no failure of the save. Any
// other security.* attribute (file capabilities, an integrity hash) is the
// file's own, as a user.* one is.
bool is_security_label(const char *name)
{
    return std::strcmp(name, "security.selinux") == 0 || std::strcmp(name, "security.apparmor") == 0
           || std::strncmp(name, "security.SMACK64", 16) == 0;
}

// Carries the extended attributes of the old file at `old_path`, its ACL
// among them, to the new file open on `fd`: an ACL lost would shut out the
// readers it names, and its mask would then become the group's access.
// The new file keeps no ACL of its own either (one inherited from the
// directory's default ACL), so it gives no more access than the old one.
// With `group_lost` (the new file has the runner's group, not the old
// one's), the ACL's entry for the owning group gives nothing, as the mode's
// group bits give nothing without an ACL; `masked` tells whether the ACL
// carried has a mask, which the mode's group bits then are. An attribute
// that cannot be carried fails the save, naming every such attribute: a run
// without the privilege to set trusted.* or security.capability must not
// drop them unseen. False with `error` set.
bool carry_extended_attributes(const std::string &old_path, int fd, bool group_lost, bool &masked,
                               std::string &error)
{
    masked = false;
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
    std::string refused;
    int refused_reason = 0;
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
        if (std::strcmp(name, access_acl_name) == 0) {
            has_acl = true;
            std::vector<acl_entry> entries;
            if (parse_acl(value, entries)) {
                for (acl_entry &entry : entries) {
                    masked = masked || entry.tag == acl_mask;
                    if (group_lost && entry.tag == acl_group_owner)
                        entry.permissions = 0;
                }
                value = acl_attribute(entries);
            }
        }
        if (fsetxattr(fd, name, value.data(), value.size(), 0) == 0)
            continue;
        if (is_security_label(name))
            continue;
        if (refused.empty())
            refused_reason = errno;
        refused += (refused.empty() ? "" : ", ") + std::string(name);
    }
    if (!refused.empty()) {
        bool several = refused.find(", ") != std::string::npos;
        error = describe((std::string("cannot carry the extended attribute") + (several ? "s " : " ") + refused
                          + " of")
                             .c_str(),
                         old_path, refused_reason);
        return false;
    }
    if (!has_acl && fremovexattr(fd, access_acl_name) != 0 && errno != ENODATA && errno != ENOTSUP) {
        error = describe("cannot remove the inherited ACL of the new", old_path, errno);
        return false;
    }
    return true;
}

// A name for a file beside `path` that does not exist yet: "." and the
// last part of `path`, "." and six random letters and digits, as mkstemp
// makes them. Taken by whoever creates it first, so the caller creates it
// exclusively and asks again when it is taken.
std::string temporary_name(const std::string &path)
{
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto slash = path.rfind('/');
    std::string name = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "."
                       + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    unsigned char bytes[6];
    if (!random_bytes(bytes, sizeof bytes)) {
        // Only unpredictable, not secret: a clash costs another try.
        auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (unsigned char &byte : bytes) {
            byte = static_cast<unsigned char>(now);
            now >>= 8;
        }
    }
    for (unsigned char byte : bytes)
        name += letters[byte % 62];
    return name;
}

// A new regular file in `directory` without a name (O_TMPFILE), mode 0600
// before the umask, so that nothing of it is left when the run ends before
// it has a name, whatever ends it. Invalid, with errno EOPNOTSUPP, where
// the file system (or the system) has no such files or where /proc, through
// which give_name links one without privilege, is missing.
unique_fd open_nameless(const std::string &directory)
{
    if (access("/proc/self/fd", X_OK) != 0) {
        errno = EOPNOTSUPP;
        return {};
    }
    unique_fd opened = open_retrying(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Kernels before O_TMPFILE take it for O_DIRECTORY.
    if (!opened && (errno == EISDIR || errno == EINVAL || errno == ENOTSUP))
        errno = EOPNOTSUPP;
    return opened;
}

// Links the nameless file open on `fd` as `name`, which must not exist.
// False with errno set (EEXIST when it does).
bool give_name(int fd, const std::string &name)
{
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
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
// where the account file gives write access, else none; under an ACL, the
// users and groups that it lets write get read and write access by an ACL
// of the lock file, and those that it lets only read get nothing. So
// whoever may write the account file may take its lock, and nobody who may
// only read it can hold up its writers: the ACL that a new file inherits
// from its directory's default ACL is dropped, as it may name readers.
// Without an account file, the owner's alone, as a new account file is made.
void fit_lock_file(int fd, const std::string &target)
{
    mode_t mode = 0600;
    std::vector<acl_entry> writers;
    struct stat account;
    if (stat(target.c_str(), &account) == 0 && S_ISREG(account.st_mode)) {
        mode = 0;
        for (mode_t write_bit : {S_IWUSR, S_IWGRP, S_IWOTH})
            if ((account.st_mode & write_bit) != 0)
                mode |= write_bit | (write_bit << 1);
        // Not a member of the account file's group: its own group gains nothing.
        bool group_kept = fchown(fd, static_cast<uid_t>(-1), account.st_gid) == 0;
        if (!group_kept)
            mode &= ~static_cast<mode_t>(S_IRWXG);
        std::vector<char> value;
        std::vector<acl_entry> entries;
        std::uint16_t mask = 7;
        if (read_attribute(target, access_acl_name, value) && parse_acl(value, entries)) {
            for (const acl_entry &entry : entries)
                if (entry.tag == acl_mask)
                    mask = entry.permissions;
            // Under an ACL the mode's group bits are its mask: the owning
            // group writes only when its own entry lets it.
            mode &= ~static_cast<mode_t>(S_IRWXG);
            std::uint16_t group_class = 0;
            for (const acl_entry &entry : entries) {
                bool writes = (entry.permissions & mask & acl_write) != 0;
                if (entry.tag == acl_group_owner && writes && group_kept)
                    mode |= S_IRGRP | S_IWGRP;
                if ((entry.tag == acl_user || entry.tag == acl_group) && writes) {
                    writers.push_back({entry.tag, acl_read_write, entry.id});
                    group_class = acl_read_write;
                }
            }
            if (!writers.empty()) {
                writers.push_back({acl_user_owner, static_cast<std::uint16_t>((mode >> 6) & 7), 0});
                writers.push_back({acl_group_owner, static_cast<std::uint16_t>((mode >> 3) & 7), 0});
                writers.push_back({acl_mask, group_class, 0});
                writers.push_back({acl_other, static_cast<std::uint16_t>(mode & 7), 0});
                // The kernel takes the entries in the order of their tags,
                // the named ones by id.
                std::sort(writers.begin(), writers.end(), [](const acl_entry &a, const acl_entry &b) {
                    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
                });
            }
        }
    }
    static_cast<void>(fremovexattr(fd, access_acl_name));
    // Whatever the umask made of it. A lock file whose mode stays narrower
    // is replaced by the next writer that cannot open it.
    static_cast<void>(fchmod(fd, mode));
    if (!writers.empty()) {
        std::vector<char> value = acl_attribute(writers);
        static_cast<void>(fsetxattr(fd, access_acl_name, value.data(), value.size(), 0));
    }
}

// The text of /proc/locks, where every lock held or waited for is listed
// ("1: FLOCK  ADVISORY  WRITE 42 fd:01:1234 0 EOF"). False with errno set.
bool read_lock_list(std::string &text)
{
    text.clear();
    unique_fd list = open_retrying("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (!list)
        return false;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(list.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Whether the list shows a lock on a file with inode `inode`, on any
// device: a false match only makes the caller wait, and give up.
bool listed_as_locked(const std::string &lock_list, ino_t inode)
{
    return lock_list.find(":" + std::to_string(inode) + " ") != std::string::npos;
}

// The names under which replaced lock files are set aside beside
// `lock_path` start with this: "." and the lock file's name, then ".old.".
std::string set_aside_prefix(const std::string &lock_path)
{
    auto slash = lock_path.rfind('/');
    return "." + (slash == std::string::npos ? lock_path : lock_path.substr(slash + 1)) + ".old.";
}

// Whether a lock file set aside beside `lock_path` (replace_lock_file) is
// still held by someone other than the open file `own`. Those that nobody
// holds are removed on the way, where the directory lets us. False with
// `error` set when the directory or the lock list cannot be read.
bool set_aside_lock_held(const std::string &lock_path, const struct stat &own, bool &held, std::string &error)
{
    held = false;
    const std::string directory = directory_of(lock_path), prefix = set_aside_prefix(lock_path);
    unique_fd directory_fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = directory_fd ? fdopendir(directory_fd.get()) : nullptr;
    if (listing == nullptr) {
        error = "cannot lock the account file: " + describe("read the directory", directory, errno);
        return false;
    }
    // The directory stream owns the descriptor now.
    static_cast<void>(directory_fd.release());
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *entry = readdir(listing))
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            names.emplace_back(entry->d_name);
    int reason = errno;
    int fd = dirfd(listing);
    if (reason != 0) {
        closedir(listing);
        error = "cannot lock the account file: " + describe("read the directory", directory, reason);
        return false;
    }
    std::string lock_list;
    if (!names.empty() && !read_lock_list(lock_list)) {
        reason = errno;
        closedir(listing);
        error = "cannot lock the account file: " + describe("read", "/proc/locks", reason);
        return false;
    }
    for (const std::string &name : names) {
        struct stat status;
        if (fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)
            || (status.st_dev == own.st_dev && status.st_ino == own.st_ino))
            continue;
        // The lock itself tells, where this run may open the file: the list
        // names no device that stat gives, so it may show another file
        // system's file of the same number, held for good, in its place.
        // Taking the lock for a moment only makes another taker wait.
        int probed_lock = -1;
        unique_fd probe(
            openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat probed;
        if (probe && fstat(probe.get(), &probed) == 0 && probed.st_dev == status.st_dev
            && probed.st_ino == status.st_ino)
            probed_lock = flock(probe.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        bool locked = probed_lock == EWOULDBLOCK
                      || (probed_lock != 0 && listed_as_locked(lock_list, status.st_ino));
        if (locked)
            held = true;
        else
            // Whoever opened it before it was set aside and locks it now
            // finds that it is no longer the lock file and lets it go.
            static_cast<void>(unlinkat(fd, name.c_str(), 0));
    }
    closedir(listing);
    return true;
}

} // namespace

// A lock file that this run cannot open (made by another user, for an
// account file that was not yet shared with them) would shut this run out
// for good, so a writer of the account file replaces it: the old one is set
// aside under a name of set_aside_prefix (where its holder, if any, keeps
// it), and a new one, locked already, takes its place. Whoever then holds
// the new one waits until nobody holds one set aside (acquire), so a run
// that gives up or is killed while it waits lets nobody in beside the old
// one's holder. `replaced` gives `placed` the new lock file's descriptor,
// locked.
account_file_lock::replacement account_file_lock::replace_lock_file(const std::string &target,
                                                                    const std::string &lock_path, unique_fd &placed,
                                                                    std::string &error)
{
    // Only a writer of the account file may do so.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        return replacement::not_allowed;
    struct stat old_lock;
    if (lstat(lock_path.c_str(), &old_lock) != 0)
        return errno == ENOENT ? replacement::try_again : replacement::not_allowed;
    if (!S_ISREG(old_lock.st_mode))
        return replacement::not_allowed;
    auto failed = [&](const char *call, const std::string &path, int reason) {
        error = "cannot lock the account file: " + describe(call, path, reason);
        return replacement::failed;
    };
    // Nothing that a signal or a crash ends here is left as a new lock
    // file without a holder beside one that is still held: the new one has
    // no name until it takes the old one's place, and the one set aside
    // keeps its name while anyone holds it.
    ending_signals_held held;
    std::string fresh_name;
    unique_fd fresh = open_nameless(directory_of(lock_path));
    if (!fresh && errno == EOPNOTSUPP) {
        fresh_name = temporary_name(lock_path + ".new");
        fresh = open_retrying(fresh_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    // A directory that this run may not write into: the lock file stays.
    if (!fresh && (errno == EACCES || errno == EPERM || errno == EROFS))
        return replacement::not_allowed;
    if (!fresh)
        return failed("create a lock file beside", lock_path, errno);
    auto forget_fresh = [&] {
        if (!fresh_name.empty())
            unlink(fresh_name.c_str());
    };
    fit_lock_file(fresh.get(), target);
    if (flock(fresh.get(), LOCK_EX | LOCK_NB) != 0) {
        int reason = errno;
        forget_fresh();
        return failed("flock", lock_path, reason);
    }
    std::string aside;
    for (int tries = 0;; ++tries) {
        aside = temporary_name(lock_path);
        aside.insert(aside.size() - 6, "old.");
        if (renameat2(AT_FDCWD, lock_path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            break;
        if (errno == EINVAL || errno == ENOSYS) {
            // No RENAME_NOREPLACE here: the random name is taken only by
            // an unlucky clash, which lstat sees.
            struct stat clash;
            if (lstat(aside.c_str(), &clash) == 0)
                errno = EEXIST;
            else if (rename(lock_path.c_str(), aside.c_str()) == 0)
                break;
        }
        // Another run set it aside first: the name is free to take.
        if (errno == ENOENT)
            break;
        // A sticky directory keeps another user's lock file where it is.
        if (errno == EACCES || errno == EPERM) {
            forget_fresh();
            return replacement::not_allowed;
        }
        if (errno != EEXIST || tries == 100) {
            int reason = errno;
            forget_fresh();
            return failed("set aside", lock_path, reason);
        }
    }
    bool linked = fresh_name.empty() ? give_name(fresh.get(), lock_path)
                                     : link(fresh_name.c_str(), lock_path.c_str()) == 0;
    int reason = errno;
    forget_fresh();
    if (linked) {
        placed = std::move(fresh);
        return replacement::replaced;
    }
    // Another run's lock file took the name between the two steps.
    if (reason == EEXIST)
        return replacement::try_again;
    return failed("replace", lock_path, reason);
}

bool account_file_lock::acquire(const std::string &target, int timeout_ms, std::string &error,
                                 void (*on_wait)(const std::string &lock_path))
{
    std::string lock_path = target + ".lock";
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string gave_up = "the account file is locked by another run (" + lock_path + "); gave up after "
                                + std::to_string(timeout_ms / 1000) + " seconds";
    bool told = false;
    // One more try, or false with `error` set when the time is up.
    auto wait_more = [&] {
        if (clock::now() >= deadline) {
            error = gave_up;
            return false;
        }
        if (!told && on_wait != nullptr)
            on_wait(lock_path);
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    };
    for (;;) {
        bool locked = false, created = false;
        unique_fd opened = open_retrying(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (!opened && errno == ENOENT) {
            created = true;
            opened = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            // Another run made it first.
            if (!opened && errno == EEXIST)
                continue;
            if (opened)
                fit_lock_file(opened.get(), target);
        }
        if (!opened) {
            int reason = errno;
            // Only a lock file that is there but shut to this run is replaced.
            if (created || (reason != EACCES && reason != EPERM)) {
                error = "cannot lock the account file: " + describe("open", lock_path, reason);
                return false;
            }
            switch (replace_lock_file(target, lock_path, opened, error)) {
            case replacement::replaced:
                break;
            case replacement::try_again:
                if (clock::now() >= deadline) {
                    error = gave_up;
                    return false;
                }
                continue;
            case replacement::not_allowed:
                error = "cannot lock the account file: " + describe("open", lock_path, reason);
                return false;
            case replacement::failed:
                return false;
            }
            locked = true;
        }

        while (!locked) {
            if (flock(opened.get(), LOCK_EX | LOCK_NB) == 0)
                break;
            int reason = errno;
            if (reason != EWOULDBLOCK && reason != EINTR) {
                error = "cannot lock the account file: " + describe("flock", lock_path, reason);
                return false;
            }
            if (!wait_more())
                return false;
        }
        // The lock counts only on the file that still has the name (another
        // run may have replaced it meanwhile: replace_lock_file), and only
        // once nobody holds a lock file that was set aside. This run's own
        // file may be set aside while it waits for those: it then lets its
        // file go and starts again, so that two runs never wait for each
        // other.
        struct stat own;
        if (fstat(opened.get(), &own) != 0) {
            error = "cannot lock the account file: " + describe("fstat", lock_path, errno);
            return false;
        }
        for (;;) {
            struct stat named;
            if (lstat(lock_path.c_str(), &named) != 0 || named.st_dev != own.st_dev || named.st_ino != own.st_ino)
                break;
            bool held = false;
            if (!set_aside_lock_held(lock_path, own, held, error))
                return false;
            if (!held) {
                fd = std::move(opened);
                return true;
            }
            if (!wait_more())
                return false;
        }
        opened.reset();
        if (clock::now() >= deadline) {
            error = gave_up;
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
    if (named)
        unlink(temporary.c_str());
    pending_temporary.store(nullptr);
    temporary.clear();
    named = false;
}

bool file_replacement::begin(const std::string &target_path, std::string &error)
{
    discard();
    target = target_path;
    // Nameless until it is complete, where the file system can: then a run
    // that ends in the middle, by SIGKILL or a crash too, leaves nothing.
    // The name that it will get names it in messages meanwhile.
    fd = open_nameless(directory_of(target));
    if (fd) {
        temporary = temporary_name(target);
        return true;
    }
    if (errno != EOPNOTSUPP) {
        error = describe("cannot create a temporary file beside", target, errno);
        return false;
    }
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
    named = true;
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

// The temporary file's mode, owner and attributes, its data on disk; a
// named one's descriptor closed. False with `error` set.
bool file_replacement::settle_file(std::string &error)
{
    // The new file takes the old one's mode and owner. The old file is the
    // one at `target` itself: a link put there since the run resolved it is
    // not followed.
    struct stat old_status;
    mode_t mode = 0600;
    if (lstat(target.c_str(), &old_status) == 0 && S_ISREG(old_status.st_mode)) {
        mode = old_status.st_mode & 07777;
        bool group_kept = true;
        if (fchown(fd.get(), old_status.st_uid, old_status.st_gid) != 0) {
            if (errno != EPERM) {
                error = describe("cannot give the owner of", target, errno);
                return false;
            }
            // Not allowed to give the file away: the runner owns it, but it
            // may still keep the group (one of the runner's own). If not,
            // the runner's group must not inherit the old group's access.
            group_kept = fchown(fd.get(), static_cast<uid_t>(-1), old_status.st_gid) == 0;
        }
        // Before the mode: under an ACL the mode's group bits are its mask,
        // which the fchmod below then sets as the old file had it. The
        // group's access is then the ACL's entry for the owning group,
        // which the carried ACL gives up instead where the group is lost:
        // the mask stays, so the users and groups that the ACL names keep
        // their access.
        bool masked = false;
        if (!carry_extended_attributes(target, fd.get(), !group_kept, masked, error))
            return false;
        if (!group_kept && !masked)
            mode &= ~static_cast<mode_t>(S_IRWXG);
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
    // A nameless file stays open until it has its name.
    if (named && !fd.close()) {
        error = describe("cannot close", temporary, errno);
        return false;
    }
    return true;
}

// Names a nameless temporary file and renames the temporary file over the
// target, unless a signal that ends the run is waiting. False with `error`
// set; the temporary file is then still there, or still nameless.
bool file_replacement::rename_into_place(std::string &error)
{
    ending_signals_held held;
    // A signal that came while the file was written wins: the run ends by
    // it, with the old file in place.
    if (held.ending_signal_pending()) {
        error = "interrupted";
        return false;
    }
    if (!named) {
        // Only SIGKILL or a crash between this link and the rename can
        // leave the file under its temporary name now.
        for (int tries = 0; !give_name(fd.get(), temporary); ++tries) {
            if (errno != EEXIST || tries == 100) {
                error = describe("cannot name", temporary, errno);
                return false;
            }
            temporary = temporary_name(target);
        }
        named = true;
        pending_temporary.store(temporary.c_str());
        if (!fd.close()) {
            error = describe("cannot close", temporary, errno);
            return false;
        }
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        error = describe("cannot replace", target, errno);
        return false;
    }
    pending_temporary.store(nullptr);
    temporary.clear();
    named = false;
    return true;
}
