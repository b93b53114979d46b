#include "account_platform.h"
#include "child_process.h"
#include "diagnostics.h"
#include "user_main.h"

#include "scratch_files.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string sample = read_file(SOURCE_DIR "/samples/passwd");

// The sample's accounts as `user -l` shows them, in file order.
const std::string sample_listing =
    "root:*:0:0:System administrator:/root:/bin/bash\n"
    "daemon:*:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "joe:abcOJ8tO.dfcs:100:100::/home/joe:/bin/bash\n"
    "ann:xyRVY/ipB/aX2:101:101:Ann Example:/home/ann:/bin/sh\n"
    "dosuser:cdPPKO6im4Z..:102:102:Old drive-letter account:c:/home/dosuser:c:/os2/cmd.exe\n";

// The sample as a run that saves writes it back: sorted, comments gone.
std::string sample_saved_without(const std::string &name)
{
    std::string out;
    for (const char *line : {"root:*:0:0:System administrator:/root:/bin/bash\n",
                             "daemon:*:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n",
                             "joe:abcOJ8tO.dfcs:100:100::/home/joe:/bin/bash\n",
                             "ann:xyRVY/ipB/aX2:101:101:Ann Example:/home/ann:/bin/sh\n",
                             "dosuser:cdPPKO6im4Z..:102:102:Old drive-letter account:$c/home/dosuser:$c/os2/cmd.exe\n"})
        if (std::string_view(line).substr(0, name.size() + 1) != name + ":")
            out += line;
    return out;
}

std::string help_text(const std::string &name)
{
    return "Password database manager  Version 0.2.1\n"
           "Written by the user and morvex developers, for Linux.\n"
           "\n"
           "Usage: " + name + " [username] [option/s]\n"
           " -a, --add           Add user/password\n"
           " -c, --change        Change user/password\n"
           " -d, --directory=#   Set database location (default = ${ETC})\n"
           " -h, --help          Display usage information\n"
           " -q, --quiet         Be quiet (dont be too wordy)\n"
           " -l, --list          Display database entries for specified users\n"
           " -r, --remove        Remove user/password\n"
           " -t, --test          Test password for given user\n"
           " -v, --version       Display program version\n"
           "Long options and everything else: man user\n";
}

const std::string version_text = "Password database manager  Version 0.2.1\n"
                                 "Written by the user and morvex developers, for Linux.\n"
                                 "Free software: you may use, copy and change it. There is NO WARRANTY.\n";

// The built-in entry as listed: this system's record for user number 0.
std::string builtin_listing()
{
    system_account zero = user_zero_record();
    return zero.name + ":" + zero.password + ":" + std::to_string(zero.uid) + ":" + std::to_string(zero.gid) + ":"
           + zero.comment + ":" + zero.home + ":" + zero.shell + "\n";
}

} // namespace

// The options, their precedence, and what each run prints and returns. The
// account file is the sample; "D" stands for its directory.
TEST(user_main, options_texts_and_statuses)
{
    scratch_dir dir;
    write_file(dir.file(), sample);
    const std::string binary = USER_BINARY;
    const std::string help = help_text("user");
    struct case_row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out;
        std::string err;
        const char *why;
    };
    const case_row cases[] = {
        {{}, {}, 1, help, "", "no arguments: the help text"},
        {{"joe", "ann"}, {}, 1, help, "", "names without a command: the help text"},
        {{"-h"}, {}, 1, help, "", "-h"},
        {{"--help"}, {}, 1, help, "", "--help"},
        {{"--he"}, {}, 1, help, "", "a long name shortened to a unique prefix"},
        {{"-q"}, {}, 1, "", "", "-q alone prints nothing"},
        {{"-q", "-h"}, {}, 1, "", "", "-q before -h silences the help"},
        {{"-h", "-q"}, {}, 1, help, "", "-h before -q: options after -h are never looked at"},
        {{"-h", "-x"}, {}, 1, help, "", "not even a bad one"},
        {{"-v"}, {}, 1, version_text, "", "-v"},
        {{"-q", "-v"}, {}, 1, version_text, "", "-q does not silence the version"},
        {{"--version", "-q"}, {}, 1, version_text, "", "--version then -q"},
        {{"-x"}, {}, 255, "", binary + ": invalid option -- 'x'\n", "an unknown letter: the parser's message with the whole argv[0]"},
        {{"--frob"}, {}, 255, "", binary + ": unrecognized option '--frob'\n", "an unknown long option"},
        {{"-d"}, {}, 255, "", binary + ": option requires an argument -- 'd'\n", "-d without its argument"},
        {{"--directory"}, {}, 255, "", binary + ": option '--directory' requires an argument\n", "--directory without its argument"},
        {{"--list=x"}, {}, 255, "", binary + ": option '--list' doesn't allow an argument\n", "a superfluous argument"},
        {{"-d", dir.path, "-l"}, {}, 0, sample_listing + "user: success\n", "", "-l lists every entry in file order"},
        {{"-d", dir.path, "-lq"}, {}, 0, sample_listing, "", "grouped options; -q drops the success line"},
        {{"-l", "joe", "-d", dir.path}, {}, 0, "joe:abcOJ8tO.dfcs:100:100::/home/joe:/bin/bash\nuser: success\n", "", "-l with a name"},
        {{"dosuser", "--dir=" + dir.path, "--list"}, {}, 0,
         "dosuser:cdPPKO6im4Z..:102:102:Old drive-letter account:c:/home/dosuser:c:/os2/cmd.exe\nuser: success\n", "",
         "a name before the options; drive letters shown with their colon"},
        {{"-l", "nobody", "-d" + dir.path}, {}, 0, "user: success\n", "", "an unknown name lists nothing and succeeds"},
        {{"-l", "joe", "joe"}, {"ETC=" + dir.path}, 0,
         "joe:abcOJ8tO.dfcs:100:100::/home/joe:/bin/bash\njoe:abcOJ8tO.dfcs:100:100::/home/joe:/bin/bash\nuser: success\n", "",
         "ETC names the directory; each name is listed in turn"},
        {{"-d", "/nonexistent", "--directory", dir.path, "-l", "ann"}, {}, 0,
         "ann:xyRVY/ipB/aX2:101:101:Ann Example:/home/ann:/bin/sh\nuser: success\n", "", "the last -d wins"},
        {{"-d", dir.path, "-l", "--", "-q"}, {}, 0, "user: success\n", "", "\"--\" ends the options: -q is a name"},
        {{"-d", dir.path, "ann", "-l"}, {"POSIXLY_CORRECT=1"}, 1, help, "", "POSIXLY_CORRECT stops the options at the first name"},
        {{"-d", dir.path, "-r"}, {}, 3, "", "user: No user name(s) listed on command line\n", "-r without names"},
        {{"-d", dir.path, "-t"}, {}, 3, "", "user: No user name(s) listed on command line\n", "-t without names"},
        {{"-d", dir.path, "-q", "--add"}, {}, 3, "", "user: No user name(s) listed on command line\n", "--add without names, even quiet"},
        {{"-d", dir.path, "-r", "nobody"}, {}, 3, "", "user: No such user `nobody'\n", "removing an unknown name"},
        {{"-d", dir.path, "-r", "joe", "joe"}, {}, 3, "", "user: No such user `joe'\n", "the same name twice: the second finds nothing"},
        {{"-d", dir.path + "/missing", "-l"}, {}, 0, builtin_listing() + "user: success\n", "", "no file: only the built-in entry"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += " " + a;
        SCOPED_TRACE(std::string(c.why) + ":" + shown);
        auto result = run_program(user_run(c.args, c.env));
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
    // None of these wrote anything.
    EXPECT_EQ(read_file(dir.file()), sample);
}

// program_name is argv[0]'s last component; the parser's own messages keep
// the whole of argv[0].
TEST(user_main, program_name_is_the_last_component)
{
    scratch_dir dir;
    program_run run = user_run({"-d", dir.path, "-l"});
    run.argv0 = "/some/where/accounts";
    run.cwd = dir.path;
    auto listed = run_program(run);
    EXPECT_EQ(listed.out, builtin_listing() + "accounts: success\n");

    run.args = {"-r"};
    EXPECT_EQ(run_program(run).err, "accounts: No user name(s) listed on command line\n");
    run.args = {"-h"};
    EXPECT_EQ(run_program(run).out, help_text("accounts"));
    run.args = {"-y"};
    EXPECT_EQ(run_program(run).err, "/some/where/accounts: invalid option -- 'y'\n");
}

// Without ETC or -d the file is "passwd" in the working directory; ETC
// ending in "/" is joined as it is.
TEST(user_main, database_path_from_etc)
{
    scratch_dir dir;
    write_file(dir.file(), "ann:x:5:5:::\n");
    program_run run = user_run({"-l", "ann"});
    run.cwd = dir.path;
    EXPECT_EQ(run_program(run).out, "ann:x:5:5:::\nuser: success\n");

    run.cwd.clear();
    run.env.push_back("ETC=" + dir.path + "/");
    EXPECT_EQ(run_program(run).out, "ann:x:5:5:::\nuser: success\n");

    // A directory name far beyond any fixed buffer.
    std::string deep = dir.path;
    for (int i = 0; i < 10; ++i) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_EQ(rename(dir.file().c_str(), (deep + "/passwd").c_str()), 0);
    auto result = run_program(user_run({"-d", deep, "-r", "ann"}));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file(deep + "/passwd"), builtin_listing());
}

// Removal writes the file sorted by uid without the account and its
// comments; the last command option wins; -q drops only the success line.
TEST(user_main, remove_rewrites_the_file)
{
    struct case_row {
        std::vector<std::string> args;
        std::string out;
        std::string file;
        const char *why;
    };
    const case_row cases[] = {
        {{"-r", "joe"}, "user: success\n", sample_saved_without("joe"), "one name"},
        {{"-a", "-r", "joe"}, "user: success\n", sample_saved_without("joe"), "-a then -r: -r wins"},
        {{"joe", "-r", "-q"}, "", sample_saved_without("joe"), "a name before -r; quiet"},
        {{"-r", "joe", ""}, "user: success\n", sample_saved_without("joe"),
         "an empty name finds the entry just removed"},
        {{"--remove", "daemon", "root"}, "user: success\n",
         sample_saved_without("daemon").substr(sample_saved_without("daemon").find('\n') + 1),
         "two names; drive letters are written encoded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        scratch_dir dir;
        write_file(dir.file(), sample);
        auto args = c.args;
        args.insert(args.begin(), {"-d", dir.path});
        auto result = run_program(user_run(args));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir.file()), c.file);
        EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
    }
}

// A run that fails for one name writes nothing, removals of earlier names
// included.
TEST(user_main, failure_writes_nothing)
{
    scratch_dir dir;
    write_file(dir.file(), sample);
    auto result = run_program(user_run({"-d", dir.path, "-r", "joe", "nobody", "ann"}));
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err, "user: No such user `nobody'\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir.file()), sample);
}

// The saved file keeps the old one's mode and owner, and a symbolic link to
// it stays a link.
TEST(user_main, save_keeps_mode_owner_and_link)
{
    scratch_dir dir;
    fs::create_directory(dir.path + "/real");
    std::string target = dir.path + "/real/passwd";
    write_file(target, sample);
    const file_identity identity{0640, 4242, 4343};
    set_identity(target, identity);
    fs::create_symlink("real/passwd", dir.file());

    auto result = run_program(user_run({"-d", dir.path, "-r", "ann"}));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(dir.file()));
    EXPECT_EQ(read_file(target), sample_saved_without("ann"));
    expect_identity(target, identity);
}

// The link is resolved once per run: a link turned to another file while
// the run waits at its prompt (holding the lock of the first target) does
// not send the save there. The first target gets the change; the other file
// stays as it was.
TEST(user_main, a_link_is_resolved_once_per_run)
{
    scratch_dir dir;
    fs::create_directory(dir.path + "/a");
    fs::create_directory(dir.path + "/b");
    write_file(dir.path + "/a/passwd", sample);
    const std::string other = "other:*:5:5:Another file:/:/bin/sh\n";
    write_file(dir.path + "/b/passwd", other);
    fs::create_symlink("a/passwd", dir.file());

    child_process session;
    ASSERT_TRUE(session.start(user_run({"-d", dir.path, "-a", "kim"}), on_terminal));
    ASSERT_TRUE(session.wait_for("Please enter password for kim: ")) << session.output();
    fs::remove(dir.file());
    fs::create_symlink("b/passwd", dir.file());
    ASSERT_TRUE(session.write("pw\r"));
    ASSERT_TRUE(session.wait_for("Re-enter for verification: ")) << session.output();
    ASSERT_TRUE(session.write("pw\r"));
    auto result = session.wait_exit();
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(read_file(dir.path + "/a/passwd").find("\nkim:"), std::string::npos);
    EXPECT_EQ(read_file(dir.path + "/b/passwd"), other);
}

// Saves that cannot happen: status 3, a message, no success line, the old
// file whole and nothing left behind.
TEST(user_main, failed_saves)
{
    // A directory that does not exist: nothing can be locked or written.
    {
        scratch_dir dir;
        auto result = run_program(user_run({"-d", dir.path + "/missing", "-r", "root"}));
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("user: cannot lock the account file: open " + dir.path + "/missing/passwd.lock"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(directory_names(dir.path).empty());
    }
    // The file system refuses the write (the file size limit is below the
    // file's size): the temporary file goes, the old file stays.
    {
        scratch_dir dir;
        std::string big = sample;
        for (int i = 0; i < 200; ++i)
            big += "user" + std::to_string(i) + ":x:" + std::to_string(1000 + i) + ":1:padding padding:/home/u:/bin/sh\n";
        write_file(dir.file(), big);
        program_run run{.path = "/bin/sh", .env = base_environment()};
        run.args = {"-c", "ulimit -f 4 && trap '' XFSZ && exec \"$0\" \"$@\"", USER_BINARY, "-d", dir.path, "-r", "joe"};
        auto result = run_program(run);
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("user: cannot save " + dir.file() + ": cannot write"), std::string::npos) << result.err;
        EXPECT_EQ(read_file(dir.file()), big);
        EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
    }
    // An account file that is there but cannot be read is not overwritten
    // with what little could be read, nor listed as if it were empty.
    {
        scratch_dir dir;
        fs::create_directory(dir.file());
        auto result = run_program(user_run({"-d", dir.path, "-r", "root"}));
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.err, "user: cannot read the account file: " + dir.file() + " is not a regular file\n");
        EXPECT_TRUE(fs::is_directory(dir.file()));
        auto listed = run_program(user_run({"-d", dir.path, "-l"}));
        EXPECT_EQ(listed.exit_code, 3);
        EXPECT_EQ(listed.out, "");
        EXPECT_EQ(listed.err, result.err);
    }
}

// A file of /proc tells the size 0 whatever it holds: it is listed as a
// copy of it is, not taken for one written while it was listed.
TEST(user_main, a_file_whose_told_size_is_not_its_text_s_is_listed)
{
    const std::string proc = "/proc/version";
    scratch_dir dir;
    write_file(dir.file(), read_file(proc));
    auto copy = run_program(user_run({"-f", dir.file(), "--format=passwd", "-l"}));
    auto listed = run_program(user_run({"-f", proc, "--format=passwd", "-l"}));
    ASSERT_EQ(copy.exit_code, 0) << copy.err;
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, copy.out);
}

// Runs that only read leave the file alone, comments and all, and take no
// lock.
TEST(user_main, listing_changes_nothing)
{
    scratch_dir dir;
    write_file(dir.file(), sample);
    held_lock other(dir.file() + ".lock");
    auto result = run_program(user_run({"-d", dir.path, "-l"}));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(dir.file()), sample);
}

// A listing that cannot be written out is a failure, not a success.
TEST(user_main, unwritable_output_fails)
{
    scratch_dir dir;
    write_file(dir.file(), sample);
    program_run run{.path = "/bin/sh", .env = base_environment()};
    run.args = {"-c", "exec \"$0\" -d \"$1\" -l >/dev/full", USER_BINARY, dir.path};
    auto result = run_program(run);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err, "user: cannot write the output: No space left on device\n");
}

// Writers at the same time queue on the lock: every removal reaches the file.
TEST(user_main, concurrent_removals_lose_nothing)
{
    scratch_dir dir;
    std::string text;
    for (int i = 0; i < 8; ++i)
        text += "u" + std::to_string(i) + ":x:" + std::to_string(100 + i) + ":100:::\n";
    text += "kept:x:200:200:::\n";
    write_file(dir.file(), text);
    program_run run{.path = "/bin/sh", .env = base_environment()};
    run.args = {"-c",
                "pids=''; for n in u0 u1 u2 u3 u4 u5 u6 u7; do \"$0\" -q -d \"$1\" -r $n & pids=\"$pids $!\"; done; "
                "failed=0; for p in $pids; do wait $p || failed=1; done; exit $failed",
                USER_BINARY, dir.path};
    auto result = run_program(run);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file(dir.file()), builtin_listing() + "kept:x:200:200:::\n");
}

// A writer that finds the lock taken says so, waits, and goes on once the
// other run lets go.
TEST(user_main, waits_for_the_lock)
{
    scratch_dir dir;
    write_file(dir.file(), sample);
    held_lock other(dir.file() + ".lock");
    child_process session;
    ASSERT_TRUE(session.start(user_run({"-d", dir.path, "-r", "joe"}), on_terminal));
    ASSERT_TRUE(session.wait_for("user: waiting for another run to release " + dir.file() + ".lock"))
        << session.output();
    EXPECT_EQ(read_file(dir.file()), sample);
    other.release();
    auto result = session.wait_exit();
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find("user: success"), std::string::npos);
    EXPECT_EQ(read_file(dir.file()), sample_saved_without("joe"));
}

// Ctrl+C and Ctrl+\ (our Ctrl+Break) at a real terminal, while the run is
// blocked waiting for the lock: "^C", the termination message, status 2,
// the file untouched and nothing left behind.
TEST(user_main, interrupt_at_the_terminal)
{
    struct case_row {
        const char *key;
        const char *name;
    };
    for (const case_row &c : {case_row{"\x03", "SIGINT"}, case_row{"\x1c", "SIGBREAK"}}) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        write_file(dir.file(), sample);
        held_lock other(dir.file() + ".lock");
        child_process session;
        ASSERT_TRUE(session.start(user_run({"-d", dir.path, "-r", "joe"}), on_terminal));
        ASSERT_TRUE(session.wait_for("waiting for another run")) << session.output();
        std::size_t from = session.output().size();
        ASSERT_TRUE(session.write(c.key));
        auto result = session.wait_exit();
        EXPECT_EQ(result.exit_code, 2) << result.out;
        EXPECT_EQ(result.signal, 0);
        std::string tail = result.out.substr(from);
        EXPECT_NE(tail.find("^C\r\nuser: terminated by " + std::string(c.name) + "\r\n"), std::string::npos) << tail;
        EXPECT_EQ(tail.find("success"), std::string::npos);
        EXPECT_EQ(read_file(dir.file()), sample);
        EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
    }
}

// An interrupt in the middle of a save: the handler takes the temporary
// file away, so the old file is all there is.
TEST(user_main, interrupt_during_a_save_leaves_no_temporary_file)
{
    scratch_dir dir;
    write_file(dir.file(), sample);
    child_process child;
    ASSERT_TRUE(child.start_routine([&] {
        program_name = "user";
        signal(SIGINT, on_interrupt);
        file_replacement replacement;
        std::string error;
        if (!replacement.begin(dir.file(), error) || !replacement.write("half a fi", error))
            return 10;
        raise(SIGINT);
        return 11;
    }));
    auto result = child.wait_exit();
    const std::string &err = result.err;
    ASSERT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(err, "^C\nuser: terminated by SIGINT\n");
    EXPECT_EQ(read_file(dir.file()), sample);
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"passwd"});
}

// Two virtual users that share one system user, as mail and FTP servers
// have them. Without --non-unique every command that would write refuses
// (status 3, the file byte for byte as it was, both lines named); with it,
// both accounts stay and the command does its work.
TEST(user_main, accounts_that_share_a_uid)
{
    const std::string shared = "alice:abcOJ8tO.dfcs:5000:5000::/home/alice:/bin/sh\n"
                               "bob:xyRVY/ipB/aX2:5000:5000::/home/bob:/bin/sh\n";
    struct case_row {
        std::vector<std::string> args;
        std::string input;
        const char *changed;  // a text that the new file holds
        const char *why;
    };
    const case_row cases[] = {
        {{"--lock", "bob"}, "", "bob:!xyRVY", "lock"},
        {{"--modify", "bob", "--comment", "Bob"}, "", ":Bob:", "modify"},
        {{"-a", "carol", "--stdin"}, "pw\npw\n", "carol:", "add with a number of its own"},
        {{"-a", "carol", "--uid", "5000", "--stdin"}, "pw\npw\n", "carol:", "add with the shared number"},
        {{"--batch", "-a"}, "carol:pw:5000:5000:::\n", "carol:", "a batch that gives the shared number"},
        {{"-r", "bob"}, "", nullptr, "remove the other account"},
        {{"-c", "bob", "--stdin"}, "pw\npw\n", "bob:", "change"},
    };
    for (const auto &c : cases) {
        for (bool non_unique : {false, true}) {
            SCOPED_TRACE(std::string(c.why) + (non_unique ? " --non-unique" : ""));
            scratch_dir dir;
            write_file(dir.file(), shared);
            auto args = c.args;
            if (non_unique)
                args.push_back("--non-unique");
            auto result = run_user(dir, args, c.input);
            std::string file = read_file(dir.file());
            if (!non_unique) {
                EXPECT_EQ(result.exit_code, 3) << result.err;
                EXPECT_EQ(file, shared);
                EXPECT_NE(result.err.find(dir.file() + ": line 2 (bob) shares uid 5000 with line 1 (alice)"),
                          std::string::npos)
                    << result.err;
                EXPECT_NE(result.err.find("--check"), std::string::npos) << result.err;
                EXPECT_NE(result.err.find("--non-unique"), std::string::npos) << result.err;
                EXPECT_EQ(result.err.find("Please enter"), std::string::npos) << "asked before it refused";
                continue;
            }
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_NE(file.find("alice:abcOJ8tO.dfcs:5000:5000::/home/alice:/bin/sh\n"), std::string::npos) << file;
            EXPECT_EQ(file.find("bob:") != std::string::npos, c.changed != nullptr) << file;
            if (c.changed != nullptr) {
                EXPECT_NE(file.find(c.changed), std::string::npos) << file;
            }
        }
    }

    // Listing and testing write nothing, so they take the load's rule
    // without a word; --non-unique lists both, -o as useradd spells it.
    scratch_dir dir;
    write_file(dir.file(), shared);
    EXPECT_EQ(run_user(dir, {"-l", "alice", "bob", "--non-unique"}).out,
              "alice:abcOJ8tO.dfcs:5000:5000::/home/alice:/bin/sh\nbob:xyRVY/ipB/aX2:5000:5000::/home/bob:/bin/sh\n"
              "user: success\n");
    EXPECT_EQ(run_user(dir, {"-o", "-l"}).out,
              builtin_listing() + shared + "user: success\n");
    EXPECT_EQ(run_user(dir, {"-l", "alice", "bob"}).out, "bob:xyRVY/ipB/aX2:5000:5000::/home/bob:/bin/sh\nuser: success\n");

    // The check calls the default's loss of alice a fault, and the shared
    // uid under --non-unique information.
    auto check = run_user(dir, {"--check", "-q"});
    EXPECT_NE(check.out.find(":1: alice: replaced: line 2 replaces it (same uid 5000): writing runs refuse, "
                             "--non-unique keeps both\n"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(check.exit_code, 3);
    auto shared_check = run_user(dir, {"--check", "--non-unique"});
    EXPECT_NE(shared_check.out.find(":2: bob: shared-uid: uid 5000 is also line 1's (alice)\n"), std::string::npos)
        << shared_check.out;
    EXPECT_EQ(shared_check.out.find("replaced"), std::string::npos) << shared_check.out;
}

// The one command that provisions virtual users: every account of a batch
// (or every name given) gets the one shared number, which only
// --non-unique allows.
TEST(user_main, one_shared_number_for_every_new_account)
{
    struct case_row {
        std::vector<std::string> args;
        std::string input;
        const char *why;
    } cases[] = {
        {{"--batch", "-a", "--non-unique", "--uid=5000", "--gid=5000"}, "dave:pw\nerin:pw\n", "a batch"},
        {{"-a", "dave", "erin", "--non-unique", "--uid=5000", "--gid=5000", "--stdin"}, "pw\npw\npw\npw\n",
         "names"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        scratch_dir dir;
        write_file(dir.file(), "alice:abcOJ8tO.dfcs:5000:5000::/home/alice:/bin/sh\n");
        auto result = run_user(dir, c.args, c.input);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        std::string file = read_file(dir.file());
        for (const char *name : {"alice:", "dave:", "erin:"}) {
            std::size_t at = file.find(std::string("\n") + name);
            if (at == std::string::npos && file.rfind(name, 0) == 0)
                at = 0;
            ASSERT_NE(at, std::string::npos) << name << " in\n" << file;
            EXPECT_NE(file.find(":5000:5000:", at), std::string::npos) << file;
        }
    }
}
