#include "account_platform.h"

#include "signal_policy.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

bool account_file_lock::acquire(const std::string &target, int timeout_ms, std::string &error,
                                 void (*on_wait)(const std::string &lock_path))
{
    std::string lock_path = target + ".lock";
    unique_fd opened = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!opened) {
        error = "cannot lock the account file: " + describe("open", lock_path, errno);
        return false;
    }

    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    bool told = false;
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
    fd = std::move(opened);
    return true;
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
