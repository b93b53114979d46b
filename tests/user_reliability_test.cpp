#include "pty_session.h"
#include "run_program.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The unprivileged user that root runs `user` as where permissions must
// count (root may write into any directory).
constexpr uid_t other_uid = 65534;

std::string setpriv_path()
{
    for (const char *path : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

program_run user_run(std::vector<std::string> args, std::string input = "")
{
    program_run run{.path = USER_BINARY, .env = base_environment(), .input = std::move(input)};
    run.args = std::move(args);
    return run;
}

// The same run as the user `other_uid`, with no supplementary groups.
program_run as_other_user(program_run run)
{
    std::vector<std::string> args{"--reuid=" + std::to_string(other_uid), "--regid=" + std::to_string(other_uid),
                                  "--clear-groups", "--", run.path};
    args.insert(args.end(), run.args.begin(), run.args.end());
    run.path = setpriv_path();
    run.args = std::move(args);
    return run;
}

ino_t inode_of(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A file of `count` accounts with known passwords' hashes, large enough to
// take several pieces of the save.
std::string accounts_file(int count)
{
    std::string text = "root:*:0:0:System administrator:/root:/bin/sh\n"
                       "joe:abcOJ8tO.dfcs:100:100::/home/joe:/bin/bash\n";
    for (int i = 0; i < count; ++i)
        text += "user" + std::to_string(i) + ":xyRVY/ipB/aX2:" + std::to_string(1000 + i) +
                ":100:An account of the reliability tests:/home/user" + std::to_string(i) + ":/bin/sh\n";
    return text;
}

// Checks that `text` is an account file as `user` writes it: whole lines of
// seven fields, numbers in decimal, each name once, sorted by user number.
// Returns the names in file order.
std::vector<std::string> well_formed_names(const std::string &text)
{
    std::vector<std::string> names;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a last line without its end";
    std::istringstream lines(text);
    std::string line;
    long previous_uid = -1;
    std::set<std::string> seen;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1)
            fields.push_back(line.substr(start, colon - start));
        fields.push_back(line.substr(start));
        if (fields.size() != 7 || fields[0].empty() || fields[2].empty() ||
            fields[2].find_first_not_of("0123456789") != std::string::npos ||
            fields[3].find_first_not_of("0123456789") != std::string::npos) {
            ADD_FAILURE() << "not an account line: " << line;
            continue;
        }
        long uid = std::stol(fields[2]);
        EXPECT_GE(uid, previous_uid) << "not sorted at: " << line;
        previous_uid = uid;
        EXPECT_TRUE(seen.insert(fields[0]).second) << "twice: " << fields[0];
        names.push_back(fields[0]);
    }
    return names;
}

// Starts every run at once (as near as threads can) and waits for all.
std::vector<program_result> run_all_at_once(const std::vector<program_run> &runs)
{
    std::vector<program_result> results(runs.size());
    std::latch start(static_cast<std::ptrdiff_t>(runs.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = run_program(runs[i]);
        });
    for (auto &thread : threads)
        thread.join();
    return results;
}

} // namespace

// A save into a directory that nobody may write into: the run cannot make
// its temporary file (the lock file of an earlier run is there), or cannot
// even make the lock file. Status 3 with a message naming the cause, the old
// file byte for byte as it was (the very same file), and nothing left
// behind. Root writes anywhere, so root runs it as another user. (The file
// size limit is another such fault: user_main.failed_saves.)
TEST(user_reliability, read_only_directory_keeps_the_old_file)
{
    bool root = geteuid() == 0;
    if (root && setpriv_path().empty())
        GTEST_SKIP() << "root needs setpriv to run as another user";
    const std::string old_text = accounts_file(600);
    struct row {
        bool lock_file_there;
        const char *message;
    } rows[] = {
        {true, "cannot save {file}: cannot create a temporary file beside {file}: Permission denied"},
        {false, "cannot lock the account file: open {file}.lock: Permission denied"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.lock_file_there ? "the lock file is there" : "no lock file yet");
        scratch_dir scratch;
        std::string dir = scratch.path + "/ro";
        std::string file = dir + "/passwd";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_file(file, old_text);
        std::vector<std::string> names{"passwd"};
        if (r.lock_file_there) {
            write_file(file + ".lock", "");
            names.push_back("passwd.lock");
        }
        program_run run = user_run({"-d", dir, "-r", "joe"});
        if (root) {
            ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
            for (const auto &name : names)
                ASSERT_EQ(chown((dir + "/" + name).c_str(), other_uid, other_uid), 0);
            ASSERT_EQ(chown(dir.c_str(), other_uid, other_uid), 0);
            run = as_other_user(run);
        }
        ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
        ino_t inode = inode_of(file);

        auto result = run_program(run);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_EQ(result.out, "");
        std::string message = r.message;
        for (std::size_t at; (at = message.find("{file}")) != std::string::npos;)
            message.replace(at, 6, file);
        EXPECT_EQ(result.err, "user: " + message + "\n");
        EXPECT_EQ(read_file(file), old_text);
        EXPECT_EQ(inode_of(file), inode);
        EXPECT_EQ(directory_names(dir), names);
    }
}

// A full disk: a 64 KiB file system (a tmpfs in a mount namespace of its
// own) holding a 53 KiB file has room for only part of the new one, so a
// write fails with ENOSPC after some of it is on disk. Status 3, the old
// file byte for byte as it was, no temporary file left.
TEST(user_reliability, full_disk_keeps_the_old_file)
{
    const std::string old_text = accounts_file(600);
    ASSERT_GT(old_text.size(), 48u * 1024);
    ASSERT_LT(old_text.size(), 56u * 1024);
    scratch_dir scratch;
    std::string disk = scratch.path + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    write_file(scratch.path + "/old", old_text);
    program_run run{.path = "/usr/bin/unshare", .env = base_environment()};
    if (geteuid() != 0)
        run.args = {"--user", "--map-root-user"};
    const std::string script =
        "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 100\n"
        "echo mounted\n"
        "cp \"$3/old\" \"$1/passwd\" && : > \"$1/passwd.lock\" || exit 101\n"
        "\"$2\" -d \"$1\" -r joe\n"
        "status=$?\n"
        "cp \"$1/passwd\" \"$3/after\" && ls -A \"$1\" > \"$3/names\" || exit 102\n"
        "exit $status\n";
    run.args.insert(run.args.end(), {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
                                     disk, USER_BINARY, scratch.path});
    auto result = run_program(run);
    if (result.out != "mounted\n")
        GTEST_SKIP() << "no tmpfs in a mount namespace of our own here: " << result.err;
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_NE(result.err.find("user: cannot save " + disk + "/passwd: cannot write " + disk + "/.passwd."),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(": No space left on device\n"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(scratch.path + "/after"), old_text);
    EXPECT_EQ(read_file(scratch.path + "/names"), "passwd\npasswd.lock\n");
}

// Twenty runs at once, each adding an account of its own with its password
// on standard input: every one waits its turn for the lock, so all twenty
// accounts are in the file afterwards, each with its own number and the
// password it was given, and the file is well-formed.
TEST(user_reliability, twenty_adds_at_once)
{
    scratch_dir dir;
    write_file(dir.file(), "root:*:0:0:System administrator:/root:/bin/sh\n");
    std::vector<program_run> runs;
    for (int i = 0; i < 20; ++i) {
        std::string pw = "pw-" + std::to_string(i);
        runs.push_back(user_run({"-q", "-d", dir.path, "-a", "new" + std::to_string(i)}, pw + "\n" + pw + "\n"));
    }
    auto results = run_all_at_once(runs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
        EXPECT_FALSE(results[i].timed_out);
    }

    std::string text = read_file(dir.file());
    auto names = well_formed_names(text);
    std::set<std::string> expected{"root"};
    for (int i = 0; i < 20; ++i)
        expected.insert("new" + std::to_string(i));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected) << text;
    EXPECT_EQ(names.size(), 21u) << text;
    for (int uid = 100; uid < 120; ++uid)
        EXPECT_NE(text.find(":" + std::to_string(uid) + ":" + std::to_string(uid) + "::"), std::string::npos)
            << uid << " in " << text;
    EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));

    // Every account has the password of its own run.
    std::vector<std::string> args{"-q", "-d", dir.path, "-t"};
    std::string passwords;
    for (int i = 0; i < 20; ++i) {
        args.push_back("new" + std::to_string(i));
        passwords += "pw-" + std::to_string(i) + "\n";
    }
    auto tested = run_program(user_run(args, passwords));
    EXPECT_EQ(tested.exit_code, 0) << tested.err;
}

// Twenty runs at once, ten adding and ten removing, mixed: no change is
// lost, and the file is well-formed.
TEST(user_reliability, adds_and_removals_at_once)
{
    scratch_dir dir;
    std::string text = "root:*:0:0:System administrator:/root:/bin/sh\n";
    for (int i = 0; i < 10; ++i)
        text += "old" + std::to_string(i) + ":*:" + std::to_string(500 + i) + ":100::/home/old:/bin/sh\n";
    text += "kept:*:900:100:Kept:/home/kept:/bin/sh\n";
    write_file(dir.file(), text);
    std::vector<program_run> runs;
    for (int i = 0; i < 10; ++i) {
        runs.push_back(user_run({"-q", "-d", dir.path, "-r", "old" + std::to_string(i)}));
        runs.push_back(user_run({"-q", "-d", dir.path, "-a", "new" + std::to_string(i)}, "pw\npw\n"));
    }
    auto results = run_all_at_once(runs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
    }

    std::string after = read_file(dir.file());
    auto names = well_formed_names(after);
    std::set<std::string> expected{"root", "kept"};
    for (int i = 0; i < 10; ++i)
        expected.insert("new" + std::to_string(i));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected) << after;
    EXPECT_EQ(names.size(), expected.size()) << after;
    EXPECT_NE(after.find("kept:*:900:100:Kept:/home/kept:/bin/sh\n"), std::string::npos) << after;
    EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
}

// A hang-up or SIGTERM at a password prompt, while the run holds the lock
// between its two prompts: the run ends by that signal, the terminal echoes
// again, the file is the same file with the same bytes, nothing is left
// behind, and the lock is free for the next run at once. (Ctrl+C and Ctrl+\,
// status 2: password_commands.interrupt_at_the_prompt.)
TEST(user_reliability, hang_up_and_terminate_at_the_prompt)
{
    const std::string old_text = accounts_file(3);
    for (int signal_number : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        scratch_dir dir;
        write_file(dir.file(), old_text);
        ino_t inode = inode_of(dir.file());
        pty_session session;
        ASSERT_TRUE(session.start(user_run({"-d", dir.path, "-a", "kim"})));
        ASSERT_TRUE(session.wait_for("Please enter password for kim: ")) << session.output();
        ASSERT_TRUE(session.write("typed\r"));
        ASSERT_TRUE(session.wait_for("Re-enter for verification: ")) << session.output();
        ASSERT_TRUE(session.write("half"));
        ASSERT_FALSE(session.attributes().c_lflag & ECHO) << "echo is off at the prompt";
        ASSERT_EQ(kill(session.pid(), signal_number), 0);
        auto result = session.wait_exit();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, signal_number) << result.out;
        EXPECT_TRUE(session.attributes().c_lflag & ECHO) << "echo is back on";
        EXPECT_TRUE(session.attributes().c_lflag & ICANON);
        EXPECT_EQ(read_file(dir.file()), old_text);
        EXPECT_EQ(inode_of(dir.file()), inode);
        EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));

        auto next = run_program(user_run({"-d", dir.path, "-r", "joe"}));
        EXPECT_EQ(next.exit_code, 0) << next.err;
        EXPECT_EQ(next.err, "") << "the lock was free";
    }
}

// SIGTERM or a hang-up while a save writes its temporary file (the run is
// stopped right there, the file on disk, and the signal sent): the run ends
// by that signal, the temporary file goes with it, and the old file is
// whole. A run that renamed before it could be stopped is tried again.
TEST(user_reliability, ending_signal_during_the_save_leaves_no_temporary_file)
{
    const std::string old_text = accounts_file(50000);
    std::vector<std::string> env_texts = base_environment();
    std::vector<char *> envp;
    for (auto &text : env_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    for (int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        scratch_dir dir;
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            write_file(dir.file(), old_text);
            int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_CREATE), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                int null = open("/dev/null", O_RDWR);
                for (int fd = 0; fd <= 2; ++fd)
                    dup2(null, fd);
                execle(USER_BINARY, "user", "-d", dir.path.c_str(), "-r", "joe", nullptr, envp.data());
                _exit(127);
            }
            // The temporary file's creation, then the run stopped at once.
            bool created = false;
            while (!created) {
                pollfd ready{watch, POLLIN, 0};
                if (poll(&ready, 1, 20000) <= 0)
                    break;
                alignas(inotify_event) char events[4096];
                ssize_t n = read(watch, events, sizeof events);
                for (ssize_t at = 0; at < n;) {
                    auto *event = reinterpret_cast<inotify_event *>(events + at);
                    if (event->len > 0 && std::string(event->name).rfind(".passwd.", 0) == 0)
                        created = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            close(watch);
            ASSERT_TRUE(created) << "no temporary file appeared";
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
            if (!WIFSTOPPED(status))
                continue; // it had finished
            bool pending = directory_names(dir.path).size() == 3;
            if (pending)
                kill(pid, signal_number);
            kill(pid, SIGCONT);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (!pending)
                continue; // it had renamed already
            caught = true;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
            EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
            EXPECT_EQ(read_file(dir.file()), old_text);
        }
        EXPECT_TRUE(caught) << "never stopped in the middle of the save";
    }
}
