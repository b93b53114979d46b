#include "bridge_platform.h"

#include "unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Taken before main runs, so that the bridge's own blocking (the relay keeps
// SIGCHLD blocked outside its waits) never reaches the programs it starts.
const sigset_t startup_mask = [] {
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}();

// The signals that were ignored when the bridge started (SIGHUP under
// nohup, what `trap "" SIG` set before `exec`), taken before main runs,
// before the bridge sets any action of its own.
const sigset_t ignored_at_startup = [] {
    sigset_t ignored;
    sigemptyset(&ignored);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action {};
        if (sigaction(signal_number, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
            action.sa_handler == SIG_IGN)
            sigaddset(&ignored, signal_number);
    }
    return ignored;
}();

// How spawn starts a program.
struct spawn_options {
    // Reaches the program under its own number when >= 0.
    int inherited_handle = -1;
    // The program leads a session of its own instead of joining ours.
    bool new_session = false;
    // argv[0] is looked up along PATH instead of taken as a path.
    bool search_path = false;
    // What was ignored at the bridge's start stays ignored in the program.
    bool keep_ignored = false;
};

pid_t spawn(char *const argv[], const spawn_options &options) noexcept
{
    posix_spawnattr_t attributes;
    int error = posix_spawnattr_init(&attributes);
    if (error != 0)
        return -error;
    posix_spawn_file_actions_t actions;
    error = posix_spawn_file_actions_init(&actions);
    if (error != 0) {
        posix_spawnattr_destroy(&attributes);
        return -error;
    }

    // Ignored signals would stay ignored across exec: what the bridge itself
    // ignores (SIGPIPE while relaying, SIGINT and SIGQUIT while it waits for
    // the command processor) goes back to its default action.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // SIGCHLD is the exception: its default action ends nothing, and ignored
    // it makes the system reap the program's children itself, so that its
    // own waits for them fail. A shell gives its commands SIGCHLD at the
    // default too.
    if (options.keep_ignored) {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            if (signal_number != SIGCHLD && sigismember(&ignored_at_startup, signal_number) == 1)
                sigdelset(&all, signal_number);
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session)
        flags |= POSIX_SPAWN_SETSID;
    error = posix_spawnattr_setflags(&attributes, flags);
    if (error == 0)
        error = posix_spawnattr_setsigmask(&attributes, &startup_mask);
    if (error == 0)
        error = posix_spawnattr_setsigdefault(&attributes, &all);
    // dup2 onto the same number clears close-on-exec in the child only, so
    // no other thread's spawn can inherit the handle by accident.
    if (error == 0 && options.inherited_handle >= 0)
        error = posix_spawn_file_actions_adddup2(&actions, options.inherited_handle,
                                                 options.inherited_handle);

    pid_t pid = -1;
    if (error == 0) {
        if (options.search_path)
            error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
        else
            error = posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error != 0 ? -error : pid;
}

// Parses a decimal process id; 0 for anything else.
pid_t parse_pid(const char *text, const char *end) noexcept
{
    long value = 0;
    if (text == end)
        return 0;
    for (; text != end; ++text) {
        if (*text < '0' || *text > '9' || value > 100000000)
            return 0;
        value = value * 10 + (*text - '0');
    }
    return static_cast<pid_t>(value);
}

// The parent of `pid` from /proc/PID/stat, or 0 when it cannot be read (the
// process has gone). Uses only open, read and close.
pid_t parent_of(pid_t pid) noexcept
{
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (pid_t rest = pid; rest > 0; rest /= 10)
        digits[n++] = static_cast<char>('0' + rest % 10);
    std::size_t at = 6;
    while (n > 0)
        path[at++] = digits[--n];
    for (const char *tail = "/stat"; *tail != '\0'; ++tail)
        path[at++] = *tail;
    path[at] = '\0';

    unique_fd file = open_retrying(path, O_RDONLY | O_CLOEXEC);
    if (!file)
        return 0;
    char stat[512];
    ssize_t length;
    do
        length = ::read(file.get(), stat, sizeof stat);
    while (length < 0 && errno == EINTR);
    if (length <= 0)
        return 0;

    // "pid (comm) state ppid ...": the name may hold ')' and blanks, so
    // the fields start after the last ')'.
    const char *end = stat + length;
    const char *close_paren = nullptr;
    for (const char *p = stat; p != end; ++p)
        if (*p == ')')
            close_paren = p;
    if (close_paren == nullptr || end - close_paren < 5)
        return 0;
    const char *field = close_paren + 4; // ") S "
    const char *field_end = field;
    while (field_end != end && *field_end != ' ')
        ++field_end;
    return parse_pid(field, field_end);
}

constexpr int tree_capacity = 1024;

struct process_tree {
    pid_t ids[tree_capacity];
    int count = 0;

    bool holds(pid_t pid) const noexcept
    {
        for (int i = 0; i < count; ++i)
            if (ids[i] == pid)
                return true;
        return false;
    }
};

// One pass over /proc: adds every process whose parent is in the tree and
// that is not in it yet. Returns the number added. getdents64 instead of
// readdir, which allocates.
int add_children(process_tree &tree) noexcept
{
    unique_fd proc = open_retrying("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!proc)
        return 0;
    int added = 0;
    alignas(dirent64) char entries[4096];
    for (;;) {
        ssize_t length = getdents64(proc.get(), entries, sizeof entries);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        for (ssize_t at = 0; at < length;) {
            auto *entry = reinterpret_cast<dirent64 *>(entries + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            const char *name_end = name;
            while (*name_end != '\0')
                ++name_end;
            pid_t pid = parse_pid(name, name_end);
            if (pid <= 0 || tree.holds(pid) || tree.count == tree_capacity)
                continue;
            if (tree.holds(parent_of(pid))) {
                tree.ids[tree.count++] = pid;
                ++added;
            }
        }
    }
    return added;
}

// Gathers every process that descends from the tree's roots, then sends
// `signal_number` to each process of the tree from index `first_signalled`
// on. Returns the number of processes signalled.
int end_tree(process_tree &tree, int first_signalled, int signal_number) noexcept
{
    // Children may carry lower numbers than their parents once ids wrap, so
    // one pass may miss a generation: repeat until nothing is added.
    while (add_children(tree) > 0) {
    }
    int signalled = 0;
    for (int i = first_signalled; i < tree.count; ++i)
        if (tree.ids[i] > 0 && kill(tree.ids[i], signal_number) == 0)
            ++signalled;
    // A process may have forked between the walk and its signal; a few more
    // passes catch those children before their parents' ends orphan them.
    for (int round = 0; round < 3; ++round) {
        int first_new = tree.count;
        if (add_children(tree) == 0)
            break;
        for (int i = first_new; i < tree.count; ++i)
            if (tree.ids[i] > 0 && kill(tree.ids[i], signal_number) == 0)
                ++signalled;
    }
    return signalled;
}

} // namespace

int open_console_device(int flags) noexcept
{
    unique_fd console = open_retrying("/dev/tty", flags | O_NOCTTY | O_CLOEXEC);
    if (!console)
        console = open_retrying("/dev/null", flags | O_CLOEXEC);
    return console.release();
}

pid_t start_new_session(char *const argv[], int inherited_handle) noexcept
{
    return spawn(argv, {.inherited_handle = inherited_handle, .new_session = true, .search_path = true});
}

pid_t start_child(char *const argv[]) noexcept
{
    return spawn(argv, {.keep_ignored = true});
}

int wait_for_child(pid_t pid) noexcept
{
    if (pid <= 0)
        return -1;
    int status = 0;
    pid_t done;
    do
        done = waitpid(pid, &status, 0);
    while (done < 0 && errno == EINTR);
    return done == pid ? status : -1;
}

int wait_for_child_reaping_others(pid_t pid) noexcept
{
    if (pid <= 0)
        return -1;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(-1, &status, 0);
        if (done == pid)
            return status;
        // ECHILD: `pid` was reaped elsewhere or never was ours.
        if (done < 0 && errno != EINTR)
            return -1;
    }
}

bool reap_ended_children_except(pid_t kept) noexcept
{
    bool kept_ended = false;
    if (kept > 0) {
        siginfo_t info{};
        kept_ended = waitid(P_PID, static_cast<id_t>(kept), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == kept;
    }
    for (;;) {
        // Looked at without reaping, so that `kept` is never reaped here.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            break; // ECHILD: no children at all
        }
        if (info.si_pid == 0 || info.si_pid == kept)
            break;
        pid_t done;
        do
            done = waitpid(info.si_pid, nullptr, WNOHANG);
        while (done < 0 && errno == EINTR);
    }
    return kept_ended;
}

int shell_status(int wait_status) noexcept
{
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

int signal_that_ended(int wait_status) noexcept
{
    return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

int end_process_tree(pid_t pid, int signal_number) noexcept
{
    if (pid <= 0)
        return 0;
    process_tree tree;
    tree.ids[tree.count++] = pid;
    return end_tree(tree, 0, signal_number);
}

int end_process_tree_with_orphans(pid_t pid, int signal_number) noexcept
{
    if (pid <= 0)
        return 0;
    // The caller is the root through which the adopted orphans are found;
    // it is never signalled itself.
    process_tree tree;
    tree.ids[tree.count++] = getpid();
    tree.ids[tree.count++] = pid;
    return end_tree(tree, 1, signal_number);
}

bool become_child_subreaper() noexcept
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

void end_as_signal_without_core(int signal_number) noexcept
{
    // Not dumpable also keeps a core from a pipe in core_pattern (a crash
    // collector), which RLIMIT_CORE alone does not.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &core);
    }
    end_as_signal(signal_number);
}
