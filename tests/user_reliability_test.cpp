#include "account_platform.h"
#include "child_process.h"
#include "processes.h"
#include "scratch_files.h"
#include "terminal_settings.h"
#include "traced_runs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The unprivileged user that root runs `user` as where permissions must
// count (root may write into any directory).
constexpr uid_t other_uid = 65534;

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

// Runs every run at once (run_all_at_once), then, one after another, each
// that gave up waiting for the lock, as a person would try again. A run
// waits ten seconds for the lock and then gives up, changing nothing: on a
// busy machine twenty saves in a row can outlast that, which is no fault.
// Whatever the runs that did not give up saved must be in the file all the
// same. The results are each run's last.
std::vector<program_result> run_all_at_once_again_after_lock_waits(const std::vector<program_run> &runs)
{
    auto results = run_all_at_once(runs);
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (results[i].exit_code == 3
            && results[i].err.find("user: the account file is locked by another run (") != std::string::npos)
            results[i] = run_program(runs[i]);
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
// on standard input: every one waits its turn for the lock (one that waited
// out its ten seconds tries again), so all twenty accounts are in the file
// afterwards, each with its own number and the password it was given, and
// the file is well-formed.
TEST(user_reliability, twenty_adds_at_once)
{
    scratch_dir dir;
    write_file(dir.file(), "root:*:0:0:System administrator:/root:/bin/sh\n");
    std::vector<program_run> runs;
    for (int i = 0; i < 20; ++i) {
        std::string pw = "pw-" + std::to_string(i);
        runs.push_back(user_run({"-q", "-d", dir.path, "-a", "new" + std::to_string(i)}, pw + "\n" + pw + "\n"));
    }
    auto results = run_all_at_once_again_after_lock_waits(runs);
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

// Twenty runs at once, as a user who may write the account file but cannot
// open its lock file (left 0600 by another user): each replaces the lock
// file, and those that replace it together must still take turns. Five
// rounds, since runs that lose an account do so only when two replacements
// meet.
TEST(user_reliability, adds_at_once_past_a_lock_file_they_cannot_open)
{
    if (geteuid() != 0 || setpriv_path().empty())
        GTEST_SKIP() << "needs root and setpriv: a lock file of another user, runs as a user who cannot open it";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch_dir dir;
        write_file(dir.file(), "");
        write_file(dir.file() + ".lock", "");
        ASSERT_EQ(chmod((dir.file() + ".lock").c_str(), 0600), 0);
        ASSERT_EQ(chown(dir.file().c_str(), other_uid, other_uid), 0);
        ASSERT_EQ(chown(dir.path.c_str(), other_uid, other_uid), 0);
        std::vector<program_run> runs;
        for (int i = 0; i < 20; ++i)
            runs.push_back(as_other_user(user_run({"-q", "-d", dir.path, "-a", "new" + std::to_string(i)}, "pw\npw\n")));
        auto results = run_all_at_once_again_after_lock_waits(runs);
        for (const auto &result : results)
            EXPECT_EQ(result.exit_code, 0) << result.err;
        auto names = well_formed_names(read_file(dir.file()));
        EXPECT_EQ(names.size(), 21u) << read_file(dir.file());
        EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
    }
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
    auto results = run_all_at_once_again_after_lock_waits(runs);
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
        child_process session;
        ASSERT_TRUE(session.start(user_run({"-d", dir.path, "-a", "kim"}), on_terminal));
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

// A run stopped at a password prompt (Ctrl+Z, or a job-control signal from
// outside) under an interactive shell with job control: the shell turns echo
// back on while the run is stopped, so after the run is continued (fg; or
// bg, which stops it again when it needs the terminal, then fg) the run
// turns echo off and shows the prompt again: nothing typed after that is
// echoed, what was typed before the stop is dropped, and the account gets
// the password typed after it. The lock stays held while the run is stopped.
TEST(user_reliability, stop_and_continue_at_the_prompt)
{
    struct row {
        const char *why;
        int signal_number;   // sent from outside; 0: Ctrl+Z typed
        bool background;     // bg first, then fg once it stops again
    } rows[] = {
        {"Ctrl+Z, then fg", 0, false},
        {"Ctrl+Z, bg, then fg when it wants the terminal", 0, true},
        {"SIGTTIN from outside, then fg", SIGTTIN, false},
        {"SIGTTOU from outside, then fg", SIGTTOU, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), accounts_file(3));
        program_run shell{.path = "/bin/bash", .env = base_environment()};
        shell.args = {"--norc", "--noprofile", "--noediting", "-i"};
        shell.env.push_back("PS1=$ ");
        child_process session;
        ASSERT_TRUE(session.start(shell, on_terminal));
        ASSERT_TRUE(session.wait_for("$ ")) << session.output();
        ASSERT_TRUE(session.write(std::string(USER_BINARY) + " -d " + dir.path + " -a kim\r"));
        ASSERT_TRUE(session.wait_for("Please enter password for kim: ")) << session.output();
        pid_t run = child_named(session.pid(), "user");
        ASSERT_GT(run, 0);
        auto stopped = [run] { return wait_until([run] { return stat_field(run, 3) == "T"; }); };

        ASSERT_TRUE(session.write("before"));
        if (r.signal_number == 0)
            ASSERT_TRUE(session.write("\x1a"));
        else
            ASSERT_EQ(kill(run, r.signal_number), 0);
        ASSERT_TRUE(session.wait_for("Stopped")) << session.output();
        ASSERT_TRUE(stopped());
        int lock = open((dir.file() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_NE(flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock was let go while stopped";
        close(lock);
        if (r.background) {
            std::size_t from = session.output().size();
            ASSERT_TRUE(session.write("bg\r"));
            // The shell tells of the job it continued in the background.
            ASSERT_TRUE(session.wait_for(" -a kim &", 10000, from)) << session.output();
            ASSERT_TRUE(stopped()) << "not stopped again on the terminal";
        }
        std::size_t continued = session.output().size();
        ASSERT_TRUE(session.write("fg\r"));
        ASSERT_TRUE(session.wait_for("Please enter password for kim: ", 10000, continued)) << session.output();
        ASSERT_TRUE(session.write("after\r"));
        ASSERT_TRUE(session.wait_for("Re-enter for verification: ", 10000, continued)) << session.output();
        ASSERT_TRUE(session.write("after\r"));
        ASSERT_TRUE(session.wait_for("user: success", 10000, continued)) << session.output();
        EXPECT_EQ(session.output().find("after", continued), std::string::npos) << "echoed: " << session.output();
        EXPECT_EQ(session.output().find("before"), std::string::npos) << "left to the shell: " << session.output();
        auto tested = run_program(user_run({"-d", dir.path, "--stdin", "-t", "kim"}, "after\n"));
        EXPECT_EQ(tested.exit_code, 0) << tested.err << read_file(dir.file());
        ASSERT_TRUE(session.write("exit\r"));
        EXPECT_FALSE(session.wait_exit().timed_out);
    }
}

// SIGTERM or a hang-up while a save has its temporary file on disk, every
// byte written: the run ends by that signal, the temporary file goes with
// it, and the old file is whole. strace sends the signal as the run enters
// the save's first flush, the temporary file's, so the moment is hit every
// time, however busy the machine (a signal sent from outside on seeing the
// file appear may come only after the rename).
TEST(user_reliability, ending_signal_during_the_save_leaves_no_temporary_file)
{
    if (auto why = strace_unusable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string old_text = accounts_file(2000);
    for (int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        scratch_dir dir, traces;
        write_file(dir.file(), old_text);
        const std::string trace_file = traces.path + "/trace";
        program_run run{.path = strace_binary, .env = traced_environment()};
        run.args = {"-y", "-o", trace_file, "-e", "trace=fsync,fdatasync", "-e",
                    "inject=fsync,fdatasync:signal=" + std::to_string(signal_number) + ":when=1",
                    "--", USER_BINARY, "-d", dir.path, "-r", "joe"};

        auto result = run_program(run);
        const std::string trace = read_file(trace_file);
        auto first_flush = trace.substr(0, trace.find('\n'));
        // The temporary has a name, or none yet (O_TMPFILE: "#12345 (deleted)").
        const std::string in_dir = "/" + fs::path(dir.path).filename().string() + "/";
        EXPECT_TRUE(first_flush.find(in_dir + ".passwd.") != std::string::npos
                    || first_flush.find(in_dir + "#") != std::string::npos)
            << "the signal came at another flush than the temporary file's:\n" << trace;
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, signal_number) << result.err << trace;
        EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
        EXPECT_EQ(read_file(dir.file()), old_text);
    }
}

namespace {

// How a row of the fault table starts `user` on its terminal, and what it
// then does to the run.
struct fault_row {
    const char *why;
    // Shell commands that set up the run's handles and limits before
    // `user` takes the shell's place; "$T" is a scratch directory apart.
    std::string setup;
    // What is at the account file's place.
    enum { regular_file, dangling_link, fifo } file = regular_file;
    // Sent once the run waits at its second password prompt (`-a kim`); 0
    // for a run without prompts (`-r joe`).
    int signal_at_prompt = 0;
    // How the run must end: its exit status, or the signal that ended it.
    int status = 0;
    int ended_by = 0;
    // Whether the account file must hold the run's change afterwards.
    bool saved = false;
    // The command without prompts, when not `-r joe`.
    std::vector<std::string> command = {"-r", "joe"};
};

// The account file as `-r joe` saves accounts_file(200).
std::string saved_without_joe(const std::string &text)
{
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("joe:", 0) != 0)
            out += line + "\n";
    return out;
}

} // namespace

// Faults from outside the program: closed or failing standard handles, a
// file size limit with SIGXFSZ at its default action, every signal whose
// default action ends a process arriving at a password prompt, and account
// files that are no regular file. For each: the status, the account file's
// bytes, an empty lock file, no temporary file and the terminal as it was.
TEST(user_reliability, faults_from_outside)
{
    const std::string old_text = accounts_file(200);
    std::vector<fault_row> rows = {
        {"standard output closed: the lock file must not take its number and the success line",
         "exec >&-;", fault_row::regular_file, 0, 0, 0, true},
        {"standard error closed: the lock file must not take its number and a message",
         "exec 2>&-;", fault_row::regular_file, 0, 3, 0, false, {"-r", "nobody"}},
        {"a full device as standard output: the file is saved, so the status stays 0",
         "exec >/dev/full;", fault_row::regular_file, 0, 0, 0, true},
        {"a pipe whose reader is gone: the file is saved, so no death by SIGPIPE",
         "mkfifo \"$T/pipe\" && exec 3<>\"$T/pipe\" 4>\"$T/pipe\" 3<&- && exec >&4 4>&-;",
         fault_row::regular_file, 0, 0, 0, true},
        {"a file size limit below the file's size, SIGXFSZ at its default: an ordinary failed save",
         "ulimit -f 4;", fault_row::regular_file, 0, 3, 0, false},
        {"a dangling link: refused, no file made through it", "", fault_row::dangling_link, 0, 3, 0, false,
         {"-r", user_zero_record().name}},
        {"a FIFO: refused at once, not waited on while the lock is held", "", fault_row::fifo, 0, 3, 0, false},
    };
    // At a prompt, every ending signal leaves the terminal and the file as
    // they were. SIGPIPE and SIGXFSZ are ignored by design, SIGKILL cannot be
    // caught, and the synchronous faults (SIGSEGV and the like) belong to
    // the sanitizers in their builds.
    for (int signal_number : {SIGINT, SIGQUIT})
        rows.push_back({"an interrupt at the prompt: its message and status 2", "", fault_row::regular_file,
                        signal_number, 2, 0, false});
    for (int signal_number : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL,
                              SIGPWR, SIGSTKFLT, SIGABRT, SIGRTMIN, SIGRTMAX})
        rows.push_back({"an ending signal at the prompt: ended by it", "", fault_row::regular_file, signal_number, 0,
                        signal_number, false});

    for (const fault_row &r : rows) {
        SCOPED_TRACE(std::string(r.why) + (r.signal_at_prompt ? std::string(": ") + strsignal(r.signal_at_prompt) : ""));
        scratch_dir dir, apart;
        std::vector<std::string> names{"passwd", "passwd.lock"};
        if (r.file == fault_row::regular_file) {
            write_file(dir.file(), old_text);
        } else if (r.file == fault_row::dangling_link) {
            fs::create_symlink("nowhere", dir.file());
            names = {"passwd"};
        } else {
            ASSERT_EQ(mkfifo(dir.file().c_str(), 0600), 0);
        }
        std::vector<std::string> args{"-d", dir.path};
        if (r.signal_at_prompt != 0)
            args.insert(args.end(), {"-a", "kim"});
        else
            args.insert(args.end(), r.command.begin(), r.command.end());
        program_run run{.path = "/bin/sh", .env = base_environment()};
        run.env.push_back("T=" + apart.path);
        run.args = {"-c", r.setup + " exec \"$0\" \"$@\"", USER_BINARY};
        run.args.insert(run.args.end(), args.begin(), args.end());

        child_process session;
        ASSERT_TRUE(session.start(run, on_terminal));
        if (r.signal_at_prompt != 0) {
            ASSERT_TRUE(session.wait_for("Please enter password for kim: ")) << session.output();
            ASSERT_TRUE(session.write("typed\r"));
            ASSERT_TRUE(session.wait_for("Re-enter for verification: ")) << session.output();
            ASSERT_TRUE(session.write("half"));
            ASSERT_FALSE(session.attributes().c_lflag & ECHO) << "echo is off at the prompt";
            ASSERT_EQ(kill(session.pid(), r.signal_at_prompt), 0);
        }
        auto result = session.wait_exit();
        EXPECT_FALSE(result.timed_out) << result.out;
        EXPECT_EQ(result.signal, r.ended_by) << result.out;
        if (r.ended_by == 0) {
            EXPECT_EQ(result.exit_code, r.status) << result.out;
        }
        expect_terminal_as_it_was(session);

        if (r.file == fault_row::regular_file)
            EXPECT_EQ(read_file(dir.file()), r.saved ? saved_without_joe(old_text) : old_text);
        else if (r.file == fault_row::dangling_link)
            EXPECT_TRUE(fs::is_symlink(dir.file()) && !fs::exists(dir.path + "/nowhere"));
        else
            EXPECT_TRUE(fs::is_fifo(dir.file()));
        if (fs::exists(dir.file() + ".lock")) {
            EXPECT_EQ(read_file(dir.file() + ".lock"), "");
        }
        EXPECT_EQ(directory_names(dir.path), names);
    }
}

// What the faults above print: the reason for a refusal, and for a saved
// file a failed output told on standard error.
TEST(user_reliability, faults_from_outside_are_told)
{
    struct row {
        const char *why;
        std::string setup;
        int status;
        const char *message;
    } rows[] = {
        {"a full device as standard output", "exec >/dev/full;", 0,
         "user: cannot write the output: No space left on device\n"},
        {"a pipe whose reader is gone",
         "mkfifo \"$T/pipe\" && exec 3<>\"$T/pipe\" 4>\"$T/pipe\" 3<&- && exec >&4 4>&-;", 0,
         "user: cannot write the output: Broken pipe\n"},
        {"a listing to a full device is its job failed", "exec >/dev/full;", 3,
         "user: cannot write the output: No space left on device\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir, apart;
        write_file(dir.file(), accounts_file(3));
        program_run run{.path = "/bin/sh", .env = base_environment()};
        run.env.push_back("T=" + apart.path);
        run.args = {"-c", r.setup + " exec \"$0\" \"$@\"", USER_BINARY, "-d", dir.path, r.status == 3 ? "-l" : "-r",
                    "joe"};
        auto result = run_program(run);
        EXPECT_EQ(result.exit_code, r.status) << result.err;
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.err, r.message);
    }
    // The refusals name the file and why.
    scratch_dir dir;
    fs::create_symlink("nowhere", dir.file());
    auto dangling = run_program(user_run({"-d", dir.path, "-a", "kim"}, "pw\npw\n"));
    EXPECT_EQ(dangling.exit_code, 3);
    EXPECT_EQ(dangling.err, "user: the account file " + dir.file() + " is a symbolic link to " + dir.path +
                                "/nowhere, which does not exist\n");
    scratch_dir fifo_dir;
    ASSERT_EQ(mkfifo(fifo_dir.file().c_str(), 0600), 0);
    auto fifo = run_program(user_run({"-d", fifo_dir.path, "-r", "joe"}));
    EXPECT_EQ(fifo.exit_code, 3);
    EXPECT_EQ(fifo.err, "user: cannot read the account file: " + fifo_dir.file() + " is not a regular file\n");
}

// An account file that is there but cannot be opened or read is no empty
// file for any command: each refuses it before any prompt or lock wait,
// with a message naming the file and why, and status 3; the file stays as
// it was and nothing is left beside it. A FIFO without a writer does not
// hold a run up. (Only a missing file is an empty one.)
TEST(user_reliability, unreadable_account_file_fails_every_command)
{
    bool root = geteuid() == 0;
    struct row {
        const char *why;
        void (*make)(const scratch_dir &dir);
        const char *message;  // {file} is the account file
        bool as_other_user;    // root reads any file: run as a user who may not
    } rows[] = {
        {"a file its owner may not read (mode 000)",
         [](const scratch_dir &dir) {
             write_file(dir.file(), accounts_file(3));
             ASSERT_EQ(chmod(dir.file().c_str(), 0), 0);
         },
         "open {file}: Permission denied", true},
        {"a directory", [](const scratch_dir &dir) { ASSERT_EQ(mkdir(dir.file().c_str(), 0700), 0); },
         "{file} is not a regular file", false},
        {"a FIFO with no writer", [](const scratch_dir &dir) { ASSERT_EQ(mkfifo(dir.file().c_str(), 0600), 0); },
         "{file} is not a regular file", false},
        {"a loop of symbolic links",
         [](const scratch_dir &dir) {
             fs::create_symlink("loop", dir.file());
             fs::create_symlink("passwd", dir / "loop");
         },
         "open {file}: Too many levels of symbolic links", false},
        // Only root may make a device node; the null device, as a file of its
        // own, keeps the lock file out of /dev.
        {"a character device",
         [](const scratch_dir &dir) { ASSERT_EQ(mknod(dir.file().c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
         "{file} is not a regular file", false},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"-l"}, {"-l", "joe"}, {"-t", "joe"}, {"-a", "kim"}, {"-c", "joe"}, {"-r", "joe"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        if (r.as_other_user && root && setpriv_path().empty()) {
            ADD_FAILURE() << "root needs setpriv to run as another user";
            continue;
        }
        if (std::string(r.why) == "a character device" && !root)
            continue;
        for (const auto &command : commands) {
            SCOPED_TRACE(command.front() + (command.size() > 1 ? " " + command.back() : ""));
            scratch_dir dir;
            r.make(dir);
            if (r.as_other_user && root) {
                ASSERT_EQ(chown(dir.path.c_str(), other_uid, other_uid), 0);
                ASSERT_EQ(lchown(dir.file().c_str(), other_uid, other_uid), 0);
            }
            struct stat before {};
            ASSERT_EQ(lstat(dir.file().c_str(), &before), 0);
            std::vector<std::string> args{"-d", dir.path};
            args.insert(args.end(), command.begin(), command.end());
            program_run run = user_run(args, "pw\npw\n");
            run.timeout_ms = 10000;
            if (r.as_other_user && root)
                run = as_other_user(run);

            auto result = run_program(run);
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.exit_code, 3);
            EXPECT_EQ(result.out, "");
            std::string message = r.message;
            for (std::size_t at; (at = message.find("{file}")) != std::string::npos;)
                message.replace(at, 6, dir.file());
            EXPECT_EQ(result.err, "user: cannot read the account file: " + message + "\n");
            struct stat after {};
            ASSERT_EQ(lstat(dir.file().c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_mtime, before.st_mtime);
            for (const auto &name : directory_names(dir.path))
                EXPECT_TRUE(name == "passwd" || name == "passwd.lock" || name == "loop") << name;
        }
    }
    // A link to nowhere is no missing file either: the writers' refusal
    // holds for the readers too.
    for (const auto &command : commands) {
        scratch_dir dir;
        fs::create_symlink("nowhere", dir.file());
        std::vector<std::string> args{"-d", dir.path};
        args.insert(args.end(), command.begin(), command.end());
        auto result = run_program(user_run(args, "pw\npw\n"));
        EXPECT_EQ(result.exit_code, 3) << command.front();
        EXPECT_EQ(result.err, "user: the account file " + dir.file() + " is a symbolic link to " + dir.path +
                                  "/nowhere, which does not exist\n");
        EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"passwd"});
    }
}

// A run started with a hang-up ignored (under nohup) keeps ignoring it: the
// hang-up at the prompt changes nothing, and the run completes.
TEST(user_reliability, a_hang_up_ignored_at_start_stays_ignored)
{
    scratch_dir dir;
    write_file(dir.file(), accounts_file(3));
    program_run run{.path = "/bin/sh", .env = base_environment()};
    run.args = {"-c", "trap '' HUP; exec \"$0\" \"$@\"", USER_BINARY, "-d", dir.path, "-a", "kim"};
    child_process session;
    ASSERT_TRUE(session.start(run, on_terminal));
    ASSERT_TRUE(session.wait_for("Please enter password for kim: ")) << session.output();
    ASSERT_TRUE(session.write("typed\r"));
    ASSERT_TRUE(session.wait_for("Re-enter for verification: ")) << session.output();
    ASSERT_EQ(kill(session.pid(), SIGHUP), 0);
    ASSERT_TRUE(session.write("typed\r"));
    auto result = session.wait_exit();
    EXPECT_EQ(result.signal, 0) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(read_file(dir.file()).find("\nkim:"), std::string::npos);
}

// Runs started together with one password, each adding the same account to
// a file of its own, draw their salts apart: nothing is seeded from the
// clock they share. (3844 salts: 8 draws repeat one at most rarely.)
TEST(user_reliability, runs_started_together_draw_different_salts)
{
    std::vector<scratch_dir> dirs(8);
    std::vector<program_run> runs;
    for (const auto &dir : dirs)
        runs.push_back(user_run({"-q", "-d", dir.path, "-a", "joe"}, "same password\nsame password\n"));
    auto results = run_all_at_once(runs);
    std::set<std::string> salts;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        ASSERT_EQ(results[i].exit_code, 0) << results[i].err;
        std::string text = read_file(dirs[i].file());
        auto at = text.find("\njoe:");
        ASSERT_NE(at, std::string::npos) << text;
        salts.insert(text.substr(at + 5, 2));
    }
    EXPECT_GE(salts.size(), 6u);
}

// A run that holds a password in memory can leave no core file (its limit
// is 0, whatever it was given) and is not dumpable: its /proc files belong
// to root, not to the user who runs it, so no debugger of that user gets
// in. (Root runs it as another user to see the second; others see only the
// first.)
TEST(user_reliability, no_core_file_can_hold_a_password)
{
    bool other = geteuid() == 0 && !setpriv_path().empty();
    program_run run = user_run({"-d", "/nonexistent", "-t", user_zero_record().name});
    if (other)
        run = as_other_user(run);
    std::vector<std::string> args{"-c", "ulimit -S -c \"$(ulimit -H -c)\"; exec \"$0\" \"$@\"", run.path};
    args.insert(args.end(), run.args.begin(), run.args.end());
    run.path = "/bin/sh";
    run.args = std::move(args);
    child_process session;
    ASSERT_TRUE(session.start(run, on_terminal));
    ASSERT_TRUE(session.wait_for("Please enter password for")) << session.output();

    std::string proc = "/proc/" + std::to_string(session.pid());
    std::string limits = read_file(proc + "/limits");
    std::istringstream lines(limits);
    std::string core_line;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Max core file size", 0) == 0)
            core_line = line;
    std::istringstream fields(core_line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << core_line;
    if (other) {
        struct stat info {};
        ASSERT_EQ(stat((proc + "/status").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u) << "the process is dumpable";
    }
    ASSERT_EQ(kill(session.pid(), SIGTERM), 0);
    EXPECT_EQ(session.wait_exit().signal, SIGTERM);
}

// Memory for a load stays within a small multiple of the file's size,
// whatever the file holds: a first line that is blank or short, or blank
// lines, must not make the load reserve room for as many entries as the
// file has bytes. (bench/run_user_load_memory.sh measures the peaks.)
// The run's address space is limited; a load that asks for far more dies.
TEST(user_reliability, load_memory_is_bounded_by_the_file_size)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can be set";
#else
    constexpr std::size_t size = 10 << 20;
    std::string typical;
    for (int i = 0; typical.size() < size; ++i)
        typical += "user" + std::to_string(i) + ":abcdefghijklm:" + std::to_string(1000 + i) +
                   ":100:An account:/home/user" + std::to_string(i) + ":/bin/sh\n";
    struct row {
        std::string text;
        const char *why;
    } rows[] = {
        {"\n" + std::string(size, 'x'), "a blank line, then one long line"},
        {"a\n" + std::string(size, 'x'), "a short line, then one long line"},
        {std::string(size, 'x'), "one long line"},
        {std::string(size, '\n'), "blank lines only"},
        {"\n" + typical, "a blank line, then ordinary lines"},
        {typical, "ordinary lines"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), r.text);
        // 64 MiB for the program and its libraries, 16 bytes per byte of file.
        std::size_t limit_kib = (64 << 10) + 16 * r.text.size() / 1024;
        program_run run{.path = "/bin/sh", .env = base_environment()};
        run.args = {"-c", "ulimit -v " + std::to_string(limit_kib) + " && exec \"$0\" \"$@\" >/dev/null", USER_BINARY,
                    "-q", "-d", dir.path, "-l"};
        auto result = run_program(run);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.exit_code, 0) << result.err;
    }
#endif
}

// The lines that a save drops cost no memory: a file of a few accounts and
// many comment and blank lines is not held whole, nor are the table and its
// indexes sized for entries that never come. The peak resident size of each
// command, which /usr/bin/time reads, stays within three times the account
// lines and a fixed few MiB, far below the file's 48 MiB.
TEST(user_reliability, comment_lines_cost_no_memory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory outweighs the file";
#else
    std::string accounts;
    for (int i = 0; i < 800; ++i)
        accounts += "user" + std::to_string(i) + ":abl0JrMf6tlhw:" + std::to_string(1000 + i) +
                    ":100:An account:$c/home/user" + std::to_string(i) + ":$c/os2/cmd.exe\n";
    std::string comments;
    for (int i = 0; comments.size() < (1 << 20); ++i)
        comments += i % 8 == 0 ? "\n" : " \t# a comment line, which a save drops\n";
    std::string text = accounts;
    while (text.size() < (48 << 20))
        text += comments;

    struct row {
        std::vector<std::string> args;
        const char *input;
        const char *why;
    } rows[] = {
        {{"-l"}, "", "a listing"},
        {{"-r", "user400"}, "", "a removal, which saves"},
        {{"--stdin", "-a", "newuser"}, "pw\npw\n", "an addition, which saves"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), text);
        program_run run{.path = "/usr/bin/time", .env = base_environment(), .input = r.input};
        run.args = {"-f", "peak %M", USER_BINARY, "-q", "-d", dir.path};
        run.args.insert(run.args.end(), r.args.begin(), r.args.end());
        auto result = run_program(run);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        auto at = result.err.rfind("peak ");
        ASSERT_NE(at, std::string::npos) << result.err;
        std::size_t peak = std::stoul(result.err.substr(at + 5)) * 1024;
        EXPECT_LE(peak, 3 * accounts.size() + (16 << 20)) << "peak of " << peak << " bytes";
    }
#endif
}

// A batch costs memory for its account lines, not its comments, and memory
// that runs out ends a run as any failure does: a message, status 3, the
// file as it was (no abort, no signal), no temporary file, the lock free.
// The run's address space is limited to 64 MiB; the inputs are larger.
TEST(user_reliability, memory_that_runs_out_fails_the_run)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can be set";
#else
    constexpr std::size_t limit_kib = 64 << 10;
    // Written once, in pieces; a run that changed it would have renamed
    // another file over it.
    scratch_dir large_dir;
    {
        const std::string thousand = accounts_file(1000);
        std::ofstream out(large_dir.file(), std::ios::binary);
        for (std::size_t size = 0; size < (80 << 20); size += thousand.size())
            out << thousand;
    }
    struct row {
        std::string feed;  // a shell command whose output is the standard input
        std::vector<std::string> args;
        bool large;           // on the account file of over 80 MiB
        int status;
        const char *message;  // the start of standard error
        const char *why;
    } rows[] = {
        {"yes '# a comment line of a batch' | head -c 100000000; echo; echo kim:pw", {"--batch", "-a"}, false, 0, "",
         "100 MB of comments and an account"},
        {"yes kim:pw", {"--batch", "-a"}, false, 3, "user: out of memory\n", "account lines without end"},
        {"true", {"-l"}, true, 3, "user: ", "an account file larger than memory, listed"},
        {"true", {"--check"}, true, 3, "user: ", "the same, checked"},
        {"printf 'pw\\npw\\n'", {"--stdin", "-a", "kim"}, true, 3, "user: ", "the same, with an account to add"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir small_dir;
        const scratch_dir &dir = r.large ? large_dir : small_dir;
        const std::string small_file = accounts_file(3);
        if (!r.large)
            write_file(dir.file(), small_file);
        struct stat before {};
        ASSERT_EQ(stat(dir.file().c_str(), &before), 0);
        program_run run{.path = "/bin/sh", .env = base_environment()};
        run.args = {"-c", "ulimit -v " + std::to_string(limit_kib) + " && { " + r.feed + "; } | exec \"$0\" \"$@\"",
                    USER_BINARY, "-q", "-d", dir.path};
        run.args.insert(run.args.end(), r.args.begin(), r.args.end());
        auto result = run_program(run);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.exit_code, r.status) << result.err.substr(0, 300);
        EXPECT_EQ(result.err.rfind(r.message, 0), 0u) << result.err.substr(0, 300);
        struct stat after {};
        ASSERT_EQ(stat(dir.file().c_str(), &after), 0);
        if (r.status == 0) {
            EXPECT_NE(read_file(dir.file()).find("\nkim:"), std::string::npos);
        } else {
            EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
            EXPECT_EQ(after.st_size, before.st_size);
            if (!r.large) {
                EXPECT_EQ(read_file(dir.file()), small_file);
            }
        }
        std::set<std::string> left;
        for (const auto &entry : fs::directory_iterator(dir.path))
            left.insert(entry.path().filename().string());
        left.erase("passwd.lock");
        EXPECT_EQ(left, std::set<std::string>{"passwd"});
        unique_fd lock(open((dir.file() + ".lock").c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(!lock || flock(lock.get(), LOCK_EX | LOCK_NB) == 0) << "the lock is still held";
    }
#endif
}

// A listing reads the file twice, first to learn that no line takes the
// place of another, then to list it. A writer that keeps its size and sets
// its old mtime again (as cp -p onto it does) while the listing waits on a
// full pipe must fail the run, not end it with a listing of lines that the
// first reading never saw. The change gives the last accounts the names of
// the first ones: listed as they now stand, two lines would share a name.
TEST(user_reliability, a_rewrite_that_keeps_size_and_mtime_fails_the_listing)
{
    scratch_dir dir;
    const std::string text = accounts_file(40000);  // some MiB: many pieces
    write_file(dir.file(), text);
    std::string rewritten = text;
    for (int i = 0; i < 100; ++i) {
        std::string from = "\nuser" + std::to_string(39900 + i) + ":";
        std::string to = "\nuser" + std::to_string(10000 + i) + ":";
        auto at = rewritten.find(from);
        ASSERT_NE(at, std::string::npos);
        rewritten.replace(at, from.size(), to);
    }
    ASSERT_EQ(rewritten.size(), text.size());
    struct stat before {};
    ASSERT_EQ(stat(dir.file().c_str(), &before), 0);

    // Standard output is a pipe of one page that the test reads only once
    // the file has changed: the listing waits in its second reading.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    unique_fd reading(ends[0]), writing(ends[1]);
    int capacity = fcntl(writing.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    program_run run{.path = "/bin/sh", .env = base_environment()};
    run.args = {"-c", "exec \"$0\" \"$@\" >&" + std::to_string(writing.get()), USER_BINARY, "-d", dir.path, "-l"};
    child_process listing;
    ASSERT_TRUE(listing.start(run, {.passed_descriptor = writing.get()}));
    writing.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(failure_bound(10000));
    for (int queued = 0; queued < capacity;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the listing never filled the pipe";
        ASSERT_EQ(ioctl(reading.get(), FIONREAD, &queued), 0);
        pollfd idle{};
        poll(&idle, 0, 1);
    }

    {
        unique_fd file(open(dir.file().c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        ASSERT_TRUE(write_all(file.get(), rewritten));
        timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(futimens(file.get(), times), 0);
    }
    std::string listed;
    char piece[65536];
    for (ssize_t n; (n = read(reading.get(), piece, sizeof piece)) != 0;) {
        ASSERT_GT(n, 0) << std::strerror(errno);
        listed.append(piece, static_cast<std::size_t>(n));
    }
    program_result result = listing.wait_exit();
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_NE(result.err.find(dir.file() + " was written while it was listed"), std::string::npos) << result.err;
}

// A group-shared directory (2770) with an account file of mode 0660, as a
// team of administrators keeps one: each of two users of the group writes
// in turn, and neither is shut out by the lock file that the other's run
// made; nor by one that a run of an older version left, of mode 0600 and
// the other user's, which is replaced, but only once nobody holds it.
TEST(user_reliability, group_members_share_the_lock)
{
    if (geteuid() != 0 || setpriv_path().empty())
        GTEST_SKIP() << "needs root and setpriv to act as two users of one group";
    constexpr gid_t team = 4321;
    constexpr uid_t first = 65534, second = 65533;
    auto as_member = [&](uid_t uid, std::vector<std::string> args) {
        program_run run = user_run(std::move(args));
        std::vector<std::string> wrapped{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                         "--groups=" + std::to_string(team), "--", run.path};
        wrapped.insert(wrapped.end(), run.args.begin(), run.args.end());
        run.path = setpriv_path();
        run.args = std::move(wrapped);
        return run;
    };
    scratch_dir scratch;
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    std::string dir = scratch.path + "/team";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, team), 0);
    ASSERT_EQ(chmod(dir.c_str(), 02770), 0);
    std::string file = dir + "/passwd";
    write_file(file, accounts_file(3));
    ASSERT_EQ(chown(file.c_str(), first, team), 0);
    ASSERT_EQ(chmod(file.c_str(), 0660), 0);

    for (uid_t uid : {first, second, first}) {
        SCOPED_TRACE(uid);
        auto result = run_program(as_member(uid, {"-d", dir, "--modify", "joe", "--comment", std::to_string(uid)}));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(read_file(file).find(":100:100:" + std::to_string(uid) + ":"), std::string::npos);
    }
    struct stat lock_status {};
    ASSERT_EQ(stat((file + ".lock").c_str(), &lock_status), 0);
    EXPECT_EQ(lock_status.st_mode & 0777, 0660u);
    EXPECT_EQ(lock_status.st_gid, team);

    // The lock file of an older run: 0600, the first user's. While it is
    // held, the second user's run waits; once it is free, the run goes on.
    ASSERT_EQ(chmod((file + ".lock").c_str(), 0600), 0);
    ASSERT_EQ(chown((file + ".lock").c_str(), first, first), 0);
    held_lock old(file + ".lock");
    child_process waiting;
    ASSERT_TRUE(waiting.start(as_member(second, {"-d", dir, "--modify", "joe", "--comment", "after"})));
    ASSERT_TRUE(waiting.wait_for_error("waiting for another run to release " + file + ".lock"));
    EXPECT_EQ(read_file(file).find(":after:"), std::string::npos) << "wrote while the lock was held";
    old.release();
    auto result = waiting.wait_exit();
    EXPECT_EQ(result.exit_code, 0) << waiting.errors();
    EXPECT_NE(read_file(file).find(":100:100:after:"), std::string::npos);
    EXPECT_EQ(directory_names(dir), (std::vector<std::string>{"passwd", "passwd.lock"}));

    // And the first user, after the replacement.
    result = run_program(as_member(first, {"-d", dir, "--lock", "joe"}));
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

namespace {

// Whether `uid`, with its own number as its only group, can open `path`
// with `flags`: a child of the test's own, which takes that identity first.
bool opens_as(uid_t uid, const std::string &path, int flags)
{
    child_process child;
    if (!child.start_routine([&] {
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                return 2;
            return open(path.c_str(), flags | O_CLOEXEC) >= 0 ? 0 : 1;
        }))
        return false;
    auto result = child.wait_exit();
    EXPECT_NE(result.exit_code, 2) << "could not become " << uid;
    return result.exit_code == 0;
}

// setfacl with `args`; its error text, "" when it worked.
std::string run_setfacl(std::vector<std::string> args)
{
    program_run run{.path = "/usr/bin/setfacl", .env = base_environment()};
    run.args = std::move(args);
    auto result = run_program(run);
    return result.exit_code == 0 ? "" : result.err + " (status " + std::to_string(result.exit_code) + ")";
}

// The file's ACL as getfacl shows it, numbers for names, no header.
std::string acl_text(const std::string &path)
{
    program_run run{.path = "/usr/bin/getfacl", .env = base_environment()};
    run.args = {"-c", "-n", "-p", path};
    return run_program(run).out;
}

// `user` with `args` as `uid`, its own number its group, and `groups` as
// its other groups ("" for none).
program_run as_user(uid_t uid, const std::string &groups, std::vector<std::string> args)
{
    program_run run = user_run(std::move(args));
    std::vector<std::string> wrapped{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                     groups.empty() ? "--clear-groups" : "--groups=" + groups, "--", run.path};
    wrapped.insert(wrapped.end(), run.args.begin(), run.args.end());
    run.path = setpriv_path();
    run.args = std::move(wrapped);
    return run;
}

} // namespace

// The issue's loss of an account: in a group-shared directory (2770
// root:team) with an old 0600 lock file of root's, a run of root's holds the
// lock at its password prompt; a member of the group, who cannot open that
// lock file, replaces it and waits, then gives up, or is killed while it
// waits. A second run of root's then finds the member's lock file free, but
// must still wait for the first run, which holds the one set aside: both
// accounts are in the file at the end, and nothing is left beside it.
TEST(user_reliability, a_replaced_lock_file_lets_nobody_in_beside_its_holder)
{
    if (geteuid() != 0 || setpriv_path().empty())
        GTEST_SKIP() << "needs root and setpriv to act as root and as a member of a group";
    constexpr gid_t team = 4321;
    constexpr uid_t member = 65534;
    struct row {
        const char *why;
        bool killed;
    } const rows[] = {
        {"the member gives up after ten seconds", false},
        {"the member is killed while it waits", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir scratch;
        ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
        const std::string dir = scratch.path + "/team", file = dir + "/passwd", lock = file + ".lock";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), 0, team), 0);
        ASSERT_EQ(chmod(dir.c_str(), 02770), 0);
        write_file(file, accounts_file(3));
        ASSERT_EQ(chown(file.c_str(), 0, team), 0);
        ASSERT_EQ(chmod(file.c_str(), 0660), 0);
        write_file(lock, "");
        ASSERT_EQ(chown(lock.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(lock.c_str(), 0600), 0);

        child_process first;
        ASSERT_TRUE(first.start(user_run({"-d", dir, "-a", "first"}), on_terminal));
        ASSERT_TRUE(first.wait_for("Please enter password for first: ")) << first.output();

        child_process replacing;
        ASSERT_TRUE(replacing.start(as_user(member, std::to_string(team), {"-d", dir, "-a", "member"})));
        ASSERT_TRUE(replacing.wait_for_error("waiting for another run to release " + lock)) << replacing.errors();
        if (r.killed) {
            ASSERT_EQ(kill(replacing.pid(), SIGKILL), 0);
            EXPECT_EQ(replacing.wait_exit().signal, SIGKILL);
        } else {
            auto gave_up = replacing.wait_exit(30000);
            EXPECT_EQ(gave_up.exit_code, 3) << replacing.errors();
        }

        child_process second;
        ASSERT_TRUE(second.start(user_run({"-d", dir, "-a", "second"})));
        ASSERT_TRUE(second.write("two\ntwo\n"));
        EXPECT_TRUE(second.wait_for_error("waiting for another run to release " + lock))
            << "went in beside the first run: " << second.errors();

        ASSERT_TRUE(first.write("one\r"));
        ASSERT_TRUE(first.wait_for("Re-enter for verification: ")) << first.output();
        ASSERT_TRUE(first.write("one\r"));
        auto first_result = first.wait_exit();
        EXPECT_EQ(first_result.exit_code, 0) << first.output();
        auto second_result = second.wait_exit();
        EXPECT_EQ(second_result.exit_code, 0) << second.errors();

        std::string text = read_file(file);
        EXPECT_NE(text.find("\nfirst:"), std::string::npos) << text;
        EXPECT_NE(text.find("\nsecond:"), std::string::npos) << "the second run's account was lost:\n" << text;
        EXPECT_EQ(directory_names(dir), (std::vector<std::string>{"passwd", "passwd.lock"}));
    }
}

// A lock file set aside that nobody holds, while a file of another file
// system with the same inode number is held for good (two fresh tmpfs in a
// mount namespace of their own number their files alike): /proc/locks,
// which names no device that stat gives, shows that file's lock as if it
// were the one set aside. The run must not wait on it: it removes the file
// set aside and saves.
TEST(user_reliability, a_lock_file_set_aside_is_not_mistaken_for_another_file_system_s)
{
    scratch_dir scratch;
    program_run run{.path = "/usr/bin/unshare", .env = base_environment()};
    if (geteuid() != 0)
        run.args = {"--user", "--map-root-user"};
    const std::string script =
        "cd \"$1\" && mkdir a b && mount -t tmpfs tmpfs a && mount -t tmpfs tmpfs b || exit 100\n"
        "echo mounted\n"
        "printf 'root:*:0:0::/root:/bin/sh\\njoe:*:1000:1000::/home/joe:/bin/sh\\n' > a/passwd \\\n"
        "  || exit 101\n"
        ": > a/passwd.lock && : > a/.passwd.lock.old.stale0 || exit 101\n"
        "inode=$(stat -c %i a/.passwd.lock.old.stale0) && i=0 || exit 101\n"
        "while [ $i -lt 10000 ] && : > b/f$i && [ \"$(stat -c %i b/f$i)\" -lt \"$inode\" ]\n"
        "do i=$((i + 1)); done\n"
        "[ \"$(stat -c %i b/f$i)\" = \"$inode\" ] || exit 104\n"
        "exec 9< b/f$i && flock -n 9 || exit 101\n"
        "\"$2\" -q -d a -r joe 9<&-\n"
        "status=$?\n"
        "ls -A a\n"
        "exit $status\n";
    run.args.insert(run.args.end(), {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                     script, "sh", scratch.path, USER_BINARY});
    auto result = run_program(run);
    if (result.out.rfind("mounted\n", 0) != 0)
        GTEST_SKIP() << "no tmpfs in a mount namespace of our own here: " << result.err;
    if (result.exit_code == 104)
        GTEST_SKIP() << "the two file systems number their files apart here";
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "mounted\npasswd\npasswd.lock\n") << result.err;
}

// An account file of root's (0640) that an ACL lets user 3001 write and
// nobody read, as the issue has it: a save by 3001, who can keep neither
// its owner nor its group, keeps the ACL's mask, so nobody reads on; only
// the owning group's entry gives up its access.
TEST(user_reliability, a_save_by_a_writer_the_acl_names_keeps_its_readers)
{
    if (geteuid() != 0 || setpriv_path().empty() || access("/usr/bin/setfacl", X_OK) != 0)
        GTEST_SKIP() << "needs root, setpriv and setfacl";
    constexpr uid_t writer = 3001, reader = 65534;
    scratch_dir dir;
    ASSERT_EQ(chown(dir.path.c_str(), writer, writer), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    write_file(dir.file(), accounts_file(3));
    ASSERT_EQ(chown(dir.file().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.file().c_str(), 0640), 0);
    if (auto err = run_setfacl({"-m", "u:3001:rw,u:65534:r", dir.file()}); !err.empty())
        GTEST_SKIP() << "this file system takes no ACL: " << err;
    ASSERT_TRUE(opens_as(reader, dir.file(), O_RDONLY));

    auto result = run_program(as_user(writer, "", {"-d", dir.path, "--lock", "joe"}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_NE(read_file(dir.file()).find("\njoe:!"), std::string::npos) << read_file(dir.file());
    std::string acl = acl_text(dir.file());
    EXPECT_NE(acl.find("user:65534:r--\n"), std::string::npos) << acl;
    EXPECT_NE(acl.find("user:3001:rw-\n"), std::string::npos) << acl;
    EXPECT_NE(acl.find("group::---\n"), std::string::npos) << acl;
    EXPECT_NE(acl.find("mask::rw-\n"), std::string::npos) << acl;
    EXPECT_TRUE(opens_as(reader, dir.file(), O_RDONLY)) << acl;
    EXPECT_FALSE(opens_as(reader, dir.file(), O_WRONLY)) << acl;
}

// A directory whose default ACL lets nobody read what is made in it, and an
// account file whose ACL lets user 3001 write it: the lock file that a save
// makes inherits nothing, so nobody, a mere reader, cannot open it to hold
// the writers off, while 3001 may take the lock as any writer may.
TEST(user_reliability, readers_cannot_hold_the_lock)
{
    if (geteuid() != 0 || access("/usr/bin/setfacl", X_OK) != 0)
        GTEST_SKIP() << "needs root and setfacl";
    constexpr uid_t writer = 3001, reader = 65534;
    scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    if (auto err = run_setfacl({"-d", "-m", "u:65534:r", dir.path}); !err.empty())
        GTEST_SKIP() << "this file system takes no ACL: " << err;
    write_file(dir.file(), accounts_file(3));
    ASSERT_EQ(run_setfacl({"-m", "u:3001:rw", dir.file()}), "");
    ASSERT_TRUE(opens_as(reader, dir.file(), O_RDONLY)) << acl_text(dir.file());

    auto result = run_program(user_run({"-d", dir.path, "--lock", "joe"}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string lock = dir.file() + ".lock";
    EXPECT_FALSE(opens_as(reader, lock, O_RDONLY)) << acl_text(lock);
    EXPECT_TRUE(opens_as(writer, lock, O_RDWR)) << acl_text(lock);
    EXPECT_TRUE(opens_as(reader, dir.file(), O_RDONLY)) << acl_text(dir.file());
}

// An account file with a security.* attribute that is no label (root set
// it): a save by the file's owner, who may not set such an attribute, would
// drop it, so the save fails naming it, and the file stays as it was.
// root's save keeps it, and a trusted.* one too.
TEST(user_reliability, attributes_a_save_cannot_keep_fail_it)
{
    if (geteuid() != 0 || setpriv_path().empty())
        GTEST_SKIP() << "needs root to set the attributes and setpriv to save as their file's owner";
    scratch_dir dir;
    ASSERT_EQ(chown(dir.path.c_str(), other_uid, other_uid), 0);
    const std::string old_text = accounts_file(3);
    write_file(dir.file(), old_text);
    ASSERT_EQ(chown(dir.file().c_str(), other_uid, other_uid), 0);
    if (setxattr(dir.file().c_str(), "security.test", "kept", 4, 0) != 0)
        GTEST_SKIP() << "this file system takes no security.test attribute: " << strerror(errno);
    ino_t inode = inode_of(dir.file());

    auto result = run_program(as_other_user(user_run({"-d", dir.path, "--lock", "joe"})));
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_NE(result.err.find("cannot carry the extended attribute security.test of " + dir.file()),
              std::string::npos)
        << result.err;
    EXPECT_EQ(read_file(dir.file()), old_text);
    EXPECT_EQ(inode_of(dir.file()), inode);
    EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));

    ASSERT_EQ(setxattr(dir.file().c_str(), "trusted.test", "kept too", 8, 0), 0) << strerror(errno);
    result = run_program(user_run({"-d", dir.path, "--lock", "joe"}));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(inode_of(dir.file()), inode);
    char value[16] = {};
    EXPECT_EQ(getxattr(dir.file().c_str(), "security.test", value, sizeof value), 4) << strerror(errno);
    EXPECT_EQ(std::string(value), "kept");
    std::memset(value, 0, sizeof value);
    EXPECT_EQ(getxattr(dir.file().c_str(), "trusted.test", value, sizeof value), 8) << strerror(errno);
    EXPECT_EQ(std::string(value), "kept too");
}
