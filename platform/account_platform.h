#pragma once

// The system operations that `user` asks for by intention. Only this layer
// touches termios, locks and file replacement; the program never includes
// <termios.h> or calls rename(2) itself.

#include "unique_fd.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------
// Password entry (password_entry.cpp)
// ---------------------------------------------------------------------------

enum class password_status {
    ok,            // a line was read; `password` holds it without its end
    end_of_input,  // the input ended before a line end (Ctrl+D, closed stdin)
    error,         // the terminal or standard input could not be read
};

// Shows `prompt` and reads one line without echo: on /dev/tty when it can be
// opened, else from standard input with the prompt on standard error. The
// terminal is put back exactly as it was on every way out: a return, and a
// signal that ends the process during the entry, provided the program's
// signal policy (signal_policy.h) calls restore_terminal_from_signal in its
// cleanup. The line may be of any length; an empty line is
// the empty password. On `error`, errno tells why; `password` is left alone
// unless the result is `ok`, and its old contents are wiped before it is
// overwritten.
[[nodiscard]] password_status read_password_without_echo(const std::string &prompt,
                                                         std::string &password);

// Async-signal-safe: if a password entry has echo turned off right now,
// turns it back on from the saved settings, and ends the prompt's line if
// the operator has not, so that what the caller writes next starts a line
// of its own. For the program's signal cleanup, after which the run ends.
void restore_terminal_from_signal() noexcept;

// From now on read_password_without_echo reads standard input, with the
// prompt on standard error, also when there is a terminal, so that a script
// run inside a terminal session can hand the passwords in. Echo is still
// turned off while standard input is a terminal.
void read_passwords_from_standard_input();

// Reads standard input (a batch of accounts) piece by piece to its end,
// handing each piece to `take`, until `take` returns false: the rest does
// not matter. The pieces may hold passwords: the one buffer they pass
// through is wiped before it is freed. Memory is a fixed 64 KiB, whatever
// the input's size. False, with errno set, when a read fails.
[[nodiscard]] bool read_standard_input(const std::function<bool(std::string_view piece)> &take);

// ---------------------------------------------------------------------------
// The account file's neighbourhood (account_files.cpp)
// ---------------------------------------------------------------------------

// The system's record for user number 0, copied. When the system has none,
// "root", "*", 0, 0 and empty texts.
struct system_account {
    std::string name;
    std::string password;
    int uid = 0;
    int gid = 0;
    std::string comment;
    std::string home;
    std::string shell;
};
system_account user_zero_record();

// The file that `path` finally names: symbolic links followed (a relative
// target is taken from the link's directory), the last one may dangle.
// `path` itself when it is no link or cannot be read as one. `dangling`,
// when given, is set when a link was followed and its final target does not
// exist. A run resolves the account file's path once and then locks, reads
// and replaces that target, so that a link changed meanwhile cannot send its
// parts to different files.
std::string resolve_file_links(const std::string &path, bool *dangling = nullptr);

// The exclusive lock that writers of an account file hold from before they
// read it until after they have replaced it. It is an flock on the file
// "<target>.lock" beside the file's final target (resolve_file_links); the
// lock file stays, as the account file is replaced by rename and cannot
// carry the lock itself. A new lock file gets the account file's group and
// read and write access for those whom the account file (its mode, and its
// ACL) gives write access, and for nobody else: no ACL inherited from the
// directory. So whoever may write the account file may take its lock, and
// whoever may only read it cannot hold its writers off. A lock file that a
// writer of the account file cannot open is replaced: it is set aside
// beside it (".<name>.lock.old.XXXXXX") for as long as anyone holds it, and
// nobody takes the lock while a lock file set aside is held, so a writer
// that replaced it and then gave up or was killed lets nobody in beside its
// holder. Lock files set aside that nobody holds are removed by the next
// run that takes the lock. Released by the destructor (and by the end of
// the process).
class account_file_lock {
public:
    account_file_lock() = default;
    account_file_lock(const account_file_lock &) = delete;
    account_file_lock &operator=(const account_file_lock &) = delete;
    ~account_file_lock();

    // Takes the lock of the file `target`, retrying until `timeout_ms` has
    // passed. `target` is taken as it is: no link is followed. `on_wait` is
    // called once, when the first try finds the lock taken. False with
    // `error` set (naming the lock file and the reason) when the lock file
    // cannot be opened or the time runs out.
    [[nodiscard]] bool acquire(const std::string &target, int timeout_ms, std::string &error,
                               void (*on_wait)(const std::string &lock_path) = nullptr);

private:
    enum class replacement {
        replaced,     // this run's new lock file has the name, and is locked
        try_again,    // the name is free, or another run's new lock file has it
        not_allowed,  // not a writer of the account file, or no plain file there
        failed,       // `error` says why
    };
    [[nodiscard]] replacement replace_lock_file(const std::string &target, const std::string &lock_path,
                                                unique_fd &placed, std::string &error);

    unique_fd fd;
};

// Replaces a file atomically: the new contents go to a temporary file in the
// target's directory, which `commit` gives the old file's extended
// attributes (its ACL among them; security labels where the system lets it),
// mode and owner, flushes to disk and renames over the target. The
// temporary file has no name (O_TMPFILE) until `commit` links it just
// before the rename, where the file system and /proc let it; elsewhere it is
// created with a name at once (O_EXCL). Where the owner cannot be kept, the
// runner owns the new file; where its group cannot be kept either, the
// group's access goes, so that the runner's group gains no access that the
// file's group had: the group's permission bits are cleared, or under an ACL
// the ACL's entry for the owning group, whose mask (the mode's group bits)
// stays for the users and groups that the ACL names. An extended attribute
// that cannot be carried (other than a security label) fails the commit. A
// file that did not exist is created with mode 0600, whatever the umask: it
// holds password hashes. Until `commit` has renamed it, the destructor, a
// failure and remove_pending_replacement take the temporary file away, so
// the old file stays whole and nothing is left behind. One replacement at a
// time.
class file_replacement {
public:
    file_replacement() = default;
    file_replacement(const file_replacement &) = delete;
    file_replacement &operator=(const file_replacement &) = delete;
    ~file_replacement();

    // Creates the temporary file for replacing `target`, which is taken as
    // it is: a link there would be replaced, not followed (resolve the path
    // first). False with `error` set.
    [[nodiscard]] bool begin(const std::string &target, std::string &error);

    // Appends to the temporary file; every write checked. False with `error` set.
    [[nodiscard]] bool write(std::string_view data, std::string &error);

    // Owner, attributes, mode, fsync, name, close, rename. False with
    // `error` set; the temporary file is then gone.
    [[nodiscard]] bool commit(std::string &error);

private:
    [[nodiscard]] bool settle_file(std::string &error);
    [[nodiscard]] bool rename_into_place(std::string &error);
    void discard() noexcept;

    unique_fd fd;
    std::string target;
    // The temporary file's name; `named` once it has it on disk.
    std::string temporary;
    bool named = false;
};

// Async-signal-safe: removes the temporary file of a replacement in
// progress, if any. For the program's signal cleanup, after which the run
// ends.
void remove_pending_replacement() noexcept;

// ---------------------------------------------------------------------------
// The account file's modification time (account_file_times.cpp)
// ---------------------------------------------------------------------------

// The modification time of the file at `path` in whole seconds since the
// epoch; nothing when it cannot be had (no such file).
std::optional<long long> modification_second(const std::string &path);

// Returns once the system's clock shows a second after `second`: at once
// when it does already, else at the start of the next second (less than one
// second of waiting).
void wait_for_second_after(long long second);

// Sets the access and modification times of the file at `path` to the
// clock's time now (never a later one). False with `error` set.
[[nodiscard]] bool set_times_to_now(const std::string &path, std::string &error);

// ---------------------------------------------------------------------------
// The process (account_process.cpp)
// ---------------------------------------------------------------------------

// Lets no core file be written for this process (RLIMIT_CORE 0) and makes it
// not dumpable, so that a password in its memory never reaches a disk or
// another user's debugger. What cannot be set is left as it was.
void disable_core_files() noexcept;

// Memory for the large arrays of a load: the file's text, the table and its
// indexes. From a size of large_memory_threshold on, it comes from a mapping
// of whole 2 MiB units that the system is asked to back with huge pages,
// since on a virtual machine a page fault for every 4 KiB touched costs more
// than the work done with the page (on the test machine 14 us a 4 KiB page,
// 0.07 us a 4 KiB part of a huge page: 3.6 ms a MiB against 0.07 ms); smaller
// sizes come from operator new, since a 2 MiB page of which less than an
// eighth is used would cost more memory than its faults cost time.
// allocate_large throws std::bad_alloc when there is no memory; free_large
// takes the size that was asked for.
inline constexpr std::size_t large_memory_threshold = 256 * 1024;
[[nodiscard]] void *allocate_large(std::size_t size);
void free_large(void *memory, std::size_t size) noexcept;

// A standard allocator over allocate_large. Elements made without a value
// are left uninitialized (default-initialized), so that a buffer about to be
// filled by a read is not written twice.
template <typename T>
struct large_allocator {
    using value_type = T;
    large_allocator() = default;
    template <typename U>
    large_allocator(const large_allocator<U> &) noexcept
    {
    }
    T *allocate(std::size_t count) { return static_cast<T *>(allocate_large(count * sizeof(T))); }
    void deallocate(T *memory, std::size_t count) noexcept { free_large(memory, count * sizeof(T)); }
    template <typename U>
    void construct(U *at) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void *>(at)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U *at, Arguments &&...arguments)
    {
        ::new (static_cast<void *>(at)) U(std::forward<Arguments>(arguments)...);
    }
    template <typename U>
    bool operator==(const large_allocator<U> &) const noexcept
    {
        return true;
    }
};

// Writes all of `data` to `fd`, again after a short write or EINTR, since
// terminals and pipes take part of a write. False with errno set when a
// write fails (EIO when one writes nothing). Async-signal-safe, so the
// signal cleanup writes its messages with it too.
[[nodiscard]] bool write_all(int fd, std::string_view data) noexcept;

// Fills `buffer` with `size` bytes from the system's random source
// (getrandom(2)), waiting for it to be ready at boot if need be. False, with
// errno set, when it cannot give them.
[[nodiscard]] bool random_bytes(unsigned char *buffer, std::size_t size) noexcept;
