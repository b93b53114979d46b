#include "child_process.h"
#include "scratch_files.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The names in the directory other than the account file and its lock: a
// temporary file left behind would show here.
std::vector<std::string> strays(const scratch_dir &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.path)) {
        std::string name = entry.path().filename().string();
        if (name != "passwd" && name != "passwd.lock")
            names.push_back(name);
    }
    return names;
}

// Two accounts whose passwords we know: "hello" for ann, "secret" for bob.
const std::string two_accounts = "root:*:0:0:Root:/root:/bin/sh\n"
                                 "ann:abl0JrMf6tlhw:100:100:Ann:/home/ann:/bin/sh\n"
                                 "bob:Xy66mTkgaWMYA:101:101:Bob:/home/bob:/bin/bash\n";

// Waits for `prompt` after `from`, then types `keys`. Returns the offset just
// past the prompt, from where the next prompt is looked for.
std::size_t answer(child_process &session, std::string_view prompt, std::string_view keys,
                   std::size_t from)
{
    EXPECT_TRUE(session.wait_for(prompt, 10000, from))
        << "no " << prompt << " in: " << session.output().substr(from);
    std::size_t at = session.output().find(prompt, from);
    if (at == std::string::npos)
        return session.output().size();
    EXPECT_TRUE(session.write(keys));
    return at + prompt.size();
}

} // namespace

// Adding at a terminal: the exact prompts, nothing echoed, a mismatch asks
// both again, and the account gets the first free number, home and shell
// from the environment and a hash that the test command accepts.
TEST(password_commands, add_at_a_terminal)
{
    scratch_dir dir;
    write_file(dir.file(), two_accounts);
    child_process session;
    ASSERT_TRUE(session.start(user_run(dir, {"-a", "joe"}, {"HOME=/home/root", "SHELL=/bin/zsh"}), on_terminal));
    std::size_t at = answer(session, "Please enter password for joe: ", "Tr0ub4dor\r", 0);
    at = answer(session, "Re-enter for verification: ", "Troubador\r", at);
    at = answer(session, "user: Passwords mismatch, please try again.\r\n"
                         "Please enter password for joe: ",
                "c0rrect horse\r", at);
    answer(session, "Re-enter for verification: ", "c0rrect horse\r", at);
    auto result = session.wait_exit();
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find("user: success"), std::string::npos) << result.out;
    for (const char *secret : {"Tr0ub4dor", "Troubador", "c0rrect"})
        EXPECT_EQ(result.out.find(secret), std::string::npos) << "echoed: " << result.out;
    EXPECT_TRUE(session.attributes().c_lflag & ECHO);

    auto fields = account_fields(read_file(dir.file()), "joe");
    ASSERT_EQ(fields.size(), 7u) << read_file(dir.file());
    EXPECT_EQ(fields[1].size(), 13u);
    EXPECT_NE(std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
                  .find(fields[1][0]),
              std::string_view::npos);
    EXPECT_EQ(fields[2], "102");
    EXPECT_EQ(fields[3], "102");
    EXPECT_EQ(fields[4], "");
    EXPECT_EQ(fields[5], "/home/joe");
    EXPECT_EQ(fields[6], "/bin/zsh");

    auto right = run_user(dir, {"-t", "joe"}, "c0rrect horse\n");
    EXPECT_EQ(right.exit_code, 0) << right.err;
    auto wrong = run_user(dir, {"-t", "joe"}, "Troubador\n");
    EXPECT_EQ(wrong.exit_code, 3);
    EXPECT_EQ(wrong.err, "Please enter password for joe: user: Bad password for `joe'\n");
}

// Changing at a terminal: a new hash, the old password no longer works, and
// every other field stays.
TEST(password_commands, change_at_a_terminal)
{
    scratch_dir dir;
    write_file(dir.file(), two_accounts);
    auto before = account_fields(read_file(dir.file()), "bob");
    child_process session;
    ASSERT_TRUE(session.start(user_run(dir, {"--change", "bob"}), on_terminal));
    std::size_t at = answer(session, "Please enter password for bob: ", "n3w\r", 0);
    answer(session, "Re-enter for verification: ", "n3w\r", at);
    auto result = session.wait_exit();
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.out.find("n3w"), std::string::npos) << "echoed: " << result.out;

    auto after = account_fields(read_file(dir.file()), "bob");
    ASSERT_EQ(after.size(), 7u);
    EXPECT_NE(after[1], before[1]);
    EXPECT_EQ(after[1].size(), 13u);
    after[1] = before[1];
    EXPECT_EQ(after, before) << "only the password changes";
    EXPECT_EQ(run_user(dir, {"-t", "bob"}, "n3w\n").exit_code, 0);
    EXPECT_EQ(run_user(dir, {"-t", "bob"}, "secret\n").exit_code, 3);
}

// Testing at a terminal: one prompt, no verification; a right password
// succeeds without rewriting the file, and --quiet drops the success line.
TEST(password_commands, test_at_a_terminal)
{
    scratch_dir dir;
    write_file(dir.file(), "# kept by a run that only tests\n" + two_accounts);
    ino_t inode = inode_of(dir.file());
    struct row {
        std::vector<std::string> args;
        const char *typed;
        int status;
        const char *shown;
        const char *not_shown;
    } rows[] = {
        {{"-t", "ann"}, "hello", 0, "user: success", "Re-enter"},
        {{"-q", "-t", "ann"}, "hello", 0, "", "success"},
        {{"-t", "ann"}, "hellO", 3, "user: Bad password for `ann'\r\n", "success"},
        {{"-t", "ann", "bob"}, "hello", 3, "Please enter password for bob: ", "success"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args.front() + " " + r.args.back() + " " + r.typed);
        child_process session;
        ASSERT_TRUE(session.start(user_run(dir, r.args), on_terminal));
        std::size_t at = answer(session, "Please enter password for ann: ", std::string(r.typed) + "\r", 0);
        if (r.args.back() == "bob")
            answer(session, "Please enter password for bob: ", "wrong\r", at);
        auto result = session.wait_exit();
        EXPECT_EQ(result.exit_code, r.status) << result.out;
        EXPECT_NE(result.out.find(r.shown), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(r.not_shown), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(r.typed), std::string::npos) << "echoed: " << result.out;
    }
    EXPECT_EQ(read_file(dir.file()), "# kept by a run that only tests\n" + two_accounts);
    EXPECT_EQ(inode_of(dir.file()), inode);
}

// Ctrl+C or Ctrl+\ at a prompt ends the run: the "^C" line, the message
// naming the signal, status 2, the file untouched, echo back on. SIGTERM ends
// it as SIGTERM does, with the echo back on too.
TEST(password_commands, interrupt_at_the_prompt)
{
    struct row {
        const char *keys;
        const char *message;
    } rows[] = {
        // The prompt's line ends first: "^C" stands on a line of its own.
        {"\x03", ": \r\n^C\r\nuser: terminated by SIGINT\r\n"},
        {"\x1c", ": \r\n^C\r\nuser: terminated by SIGBREAK\r\n"},
    };
    for (bool at_second_prompt : {false, true}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(r.message);
            scratch_dir dir;
            write_file(dir.file(), two_accounts);
            ino_t inode = inode_of(dir.file());
            child_process session;
            ASSERT_TRUE(session.start(user_run(dir, {"-a", "ann2", "joe"}), on_terminal));
            std::size_t at = answer(session, "Please enter password for ann2: ", "pw\r", 0);
            at = answer(session, "Re-enter for verification: ", "pw\r", at);
            if (at_second_prompt)
                at = answer(session, "Please enter password for joe: ", "pw\r", at);
            answer(session, at_second_prompt ? "Re-enter for verification: " : "Please enter password for joe: ",
                   std::string("typed") + r.keys, at);
            auto result = session.wait_exit();
            EXPECT_EQ(result.exit_code, 2) << result.out;
            EXPECT_NE(result.out.find(r.message), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("success"), std::string::npos) << result.out;
            EXPECT_EQ(read_file(dir.file()), two_accounts);
            EXPECT_EQ(inode_of(dir.file()), inode);
            EXPECT_TRUE(strays(dir).empty());
            EXPECT_TRUE(session.attributes().c_lflag & ECHO) << "echo is back on";
            EXPECT_TRUE(session.attributes().c_lflag & ICANON);
        }
    }

    scratch_dir dir;
    write_file(dir.file(), two_accounts);
    child_process session;
    ASSERT_TRUE(session.start(user_run(dir, {"-c", "ann"}), on_terminal));
    answer(session, "Please enter password for ann: ", "typed", 0);
    ASSERT_EQ(kill(session.pid(), SIGTERM), 0);
    auto result = session.wait_exit();
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(read_file(dir.file()), two_accounts);
    EXPECT_TRUE(session.attributes().c_lflag & ECHO) << "echo is back on";
}

// The names of one run succeed or fail together: the first failure ends the
// run before the later names are asked for, and nothing is saved.
TEST(password_commands, failure_in_the_middle_saves_nothing)
{
    scratch_dir dir;
    write_file(dir.file(), two_accounts);
    child_process session;
    ASSERT_TRUE(session.start(user_run(dir, {"-a", "carl", "ann", "dora"}), on_terminal));
    std::size_t at = answer(session, "Please enter password for carl: ", "pw\r", 0);
    answer(session, "Re-enter for verification: ", "pw\r", at);
    auto result = session.wait_exit();
    EXPECT_EQ(result.exit_code, 3) << result.out;
    EXPECT_NE(result.out.find("user: User ann already exists, use -c to change password\r\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("dora"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(dir.file()), two_accounts);

    // The same for change, where the failure is an unknown name.
    auto changed = run_user(dir, {"-c", "ann", "nobody", "bob"}, "pw\npw\n");
    EXPECT_EQ(changed.exit_code, 3);
    EXPECT_NE(changed.err.find("user: No such user `nobody'\n"), std::string::npos) << changed.err;
    EXPECT_EQ(read_file(dir.file()), two_accounts);
}

// Several names in one run, each with its own prompts, saved together; the
// numbers count up from the first free one, and two accounts with the same
// password still get hashes of their own.
TEST(password_commands, several_names_in_one_run)
{
    scratch_dir dir;
    write_file(dir.file(), two_accounts);
    auto result = run_user(dir, {"-a", "carl", "dora", "Ann"}, "pw\npw\npw\npw\nx\nx\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "user: success\n");
    std::string text = read_file(dir.file());
    auto carl = account_fields(text, "carl"), dora = account_fields(text, "dora"),
         ann = account_fields(text, "Ann");
    ASSERT_EQ(carl.size(), 7u);
    ASSERT_EQ(dora.size(), 7u);
    ASSERT_EQ(ann.size(), 7u) << "names that differ in case are different accounts";
    EXPECT_EQ(carl[2], "102");
    EXPECT_EQ(dora[2], "103");
    EXPECT_EQ(ann[2], "104");
    EXPECT_NE(carl[1], dora[1]) << "a fresh salt for every password";
    EXPECT_EQ(run_user(dir, {"-t", "carl", "dora", "Ann"}, "pw\npw\nx\n").exit_code, 0);
}

// Without a terminal the passwords come from standard input, the prompts go
// to standard error, and the end of the input is no password: the run fails
// with status 3 and writes nothing, also after a good first name.
TEST(password_commands, end_of_input_is_no_password)
{
    struct row {
        std::vector<std::string> args;
        const char *input;
        const char *message;
    } rows[] = {
        {{"-a", "joe"}, "", "user: End of input at the password prompt for `joe'\n"},
        {{"-a", "joe"}, "pw\n", "user: End of input at the password prompt for `joe'\n"},
        {{"-a", "joe"}, "pw\npw", "user: End of input at the password prompt for `joe'\n"},
        {{"-a", "joe", "kim"}, "pw\npw\n", "user: End of input at the password prompt for `kim'\n"},
        {{"-c", "ann"}, "", "user: End of input at the password prompt for `ann'\n"},
        {{"-t", "ann"}, "hello", "user: End of input at the password prompt for `ann'\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args.back() + " <<< " + r.input);
        if (r.args.front() == "-a") {
            scratch_dir dir;
            auto result = run_user(dir, r.args, r.input);
            EXPECT_EQ(result.exit_code, 3);
            EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
            EXPECT_FALSE(fs::exists(dir.file())) << "no file without an existing one";
        }
        scratch_dir dir;
        write_file(dir.file(), two_accounts);
        auto result = run_user(dir, r.args, r.input);
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(dir.file()), two_accounts);
    }

    // An empty line is a password, though: the empty one.
    scratch_dir dir;
    auto empty = run_user(dir, {"-a", "joe"}, "\n\n");
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.err, "Please enter password for joe: Re-enter for verification: ");
    EXPECT_EQ(account_fields(read_file(dir.file()), "joe").at(1).size(), 13u);
    EXPECT_EQ(run_user(dir, {"-t", "joe"}, "\n").exit_code, 0);
    EXPECT_EQ(run_user(dir, {"-t", "joe"}, " \n").exit_code, 3);
}

// Add refuses, before any prompt, a name that exists, a name that the name
// rule refuses and values that the account file cannot hold; change and
// test refuse unknown names.
TEST(password_commands, refusals_before_any_prompt)
{
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *message;
    } rows[] = {
        {{"-a", "ann"}, {}, "User ann already exists, use -c to change password"},
        {{"-a", "root"}, {}, "User root already exists, use -c to change password"},
        {{"-a", "a:b"}, {}, "Cannot add `a:b': a user name must not begin with '#' or hold ':'"},
        {{"-a", "#joe"}, {}, "Cannot add `#joe': a user name must not begin with '#'"},
        // The name rule, which --check applies to every name; the name is
        // shown with its control bytes escaped.
        {{"-a", "jo\nroot::0:0"}, {}, "Cannot add `jo\\x0aroot::0:0': a byte outside printable ASCII (\\x0a)"},
        {{"-a", "a\x1b[2Jb"}, {}, "Cannot add `a\\x1b[2Jb': a byte outside printable ASCII (\\x1b)"},
        {{"-a", "j\xc3\xb6rg"}, {}, "Cannot add `j\\xc3\\xb6rg': a byte outside printable ASCII (\\xc3)"},
        {{"-a", ""}, {}, "Cannot add `': an empty name"},
        {{"-a", " joe"}, {}, "Cannot add ` joe': a blank in it"},
        {{"-a", "jo e"}, {}, "Cannot add `jo e': a blank in it"},
        {{"-a", "jo\te"}, {}, "Cannot add `jo\\x09e': a blank in it"},
        {{"-a", "--", "-joe"}, {}, "Cannot add `-joe': a leading `-'"},
        {{"-a", "+joe"}, {}, "Cannot add `+joe': a leading `+', which marks an NIS entry"},
        {{"-a", std::string(33, 'j')}, {},
         "Cannot add `jjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjj': 33 bytes, more than the 32"},
        {{"-a", "joe"}, {"HOME=/srv:x/root"},
         "Cannot add `joe': the home directory `/srv:x/joe' from HOME does not fit the account file"},
        {{"-a", "joe"}, {"HOME=$x/root"},
         "Cannot add `joe': the home directory `$x/joe' from HOME does not fit"},
        {{"-a", "joe"}, {"SHELL=/bin/sh:x"},
         "Cannot add `joe': the shell `/bin/sh:x' from SHELL does not fit the account file"},
        {{"-a", "joe"}, {"COMSPEC=C:\\OS2\\CMD.EXE\n"},
         "Cannot add `joe': the shell `C:\\\\OS2\\\\CMD.EXE\\x0a' from COMSPEC does not fit"},
        // A control byte that a batch line may not put in a field may not
        // come from an option either.
        {{"-a", "joe", "--shell=/bin/sh\r"}, {},
         "Cannot add `joe': the shell `/bin/sh\\x0d' from --shell does not fit the account file: it holds a control "
         "byte"},
        {{"-a", "joe", "--home=/home/joe\x1b]0;x\x07"}, {}, "Cannot add `joe': the home directory `/home/joe\\x1b]0;x"},
        {{"-a", "joe", "--comment=Joe\tBloggs"}, {}, "Cannot add `joe': the comment `Joe\\x09Bloggs' from --comment"},
        {{"--modify", "ann", "--shell=/bin/sh\r"}, {}, "Cannot modify `ann': the shell `/bin/sh\\x0d' from --shell"},
        {{"--modify", "ann", "--comment=\x7f"}, {}, "Cannot modify `ann': the comment `\\x7f' from --comment"},
        {{"-c", "nobody"}, {}, "No such user `nobody'"},
        {{"-t", "Ann"}, {}, "No such user `Ann'"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.message);
        scratch_dir dir;
        write_file(dir.file(), two_accounts);
        auto result = run_user(dir, r.args, "pw\npw\n", r.env);
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.err.rfind(std::string("user: ") + r.message, 0), 0u) << result.err;
        EXPECT_EQ(result.err.find("Please enter"), std::string::npos) << result.err;
        EXPECT_EQ(read_file(dir.file()), two_accounts);
    }
}

// Home and shell of a new account as the file stores them and the listing
// shows them: a drive letter's colon is the one colon allowed.
TEST(password_commands, home_and_shell_from_the_environment)
{
    struct row {
        std::vector<std::string> env;
        const char *stored;  // home and shell fields in the file
        const char *listed;  // the same as -l shows them
    } rows[] = {
        {{}, "/home/guest:", "/home/guest:"},
        {{"HOME=C:\\HOME\\ROOT", "COMSPEC=C:\\OS2\\CMD.EXE"}, "$C\\HOME\\guest:$C\\OS2\\CMD.EXE",
         "C:\\HOME\\guest:C:\\OS2\\CMD.EXE"},
        {{"HOME=", "EMX_SHELL=", "COMSPEC=x"}, "guest:", "guest:"},
        {{"HOME=/root/", "SHELL=/bin/sh", "EMX_SHELL=/bin/emx"}, "/root/guest:/bin/sh",
         "/root/guest:/bin/sh"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.stored);
        scratch_dir dir;
        auto result = run_user(dir, {"-a", "guest"}, "pw\npw\n", r.env);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        std::string text = read_file(dir.file());
        auto fields = account_fields(text, "guest");
        ASSERT_GE(fields.size(), 7u) << text;
        EXPECT_EQ(fields[2], "100") << "the first account above the system's";
        EXPECT_EQ(fields[3], "100");
        EXPECT_NE(text.find(std::string("::") + r.stored + "\n"), std::string::npos) << text;
        auto listed = run_program(user_run(dir, {"-l", "guest"}));
        EXPECT_NE(listed.out.find(std::string("::") + r.listed + "\n"), std::string::npos)
            << listed.out;
    }
}

// With every number from 100 to 9999 taken, add still asks for the password
// and its verification, then says the database is full; nothing is saved.
TEST(password_commands, full_database)
{
    scratch_dir dir;
    std::string text = "root:*:0:0::/root:/bin/sh\n";
    for (int uid = 100; uid <= 9999; ++uid)
        text += "u" + std::to_string(uid) + ":*:" + std::to_string(uid) + ":100::/home/u:/bin/sh\n";
    write_file(dir.file(), text);
    auto result = run_user(dir, {"-a", "joe"}, "pw\npw\n");
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err, "Please enter password for joe: Re-enter for verification: "
                          "user: User database is full\n");
    EXPECT_EQ(read_file(dir.file()), text);

    // A number freed in an earlier run is handed out again.
    ASSERT_EQ(run_program(user_run(dir, {"-r", "u5000"})).exit_code, 0);
    ASSERT_EQ(run_user(dir, {"-a", "joe"}, "pw\npw\n").exit_code, 0);
    EXPECT_EQ(account_fields(read_file(dir.file()), "joe").at(2), "5000");
}

// --stdin inside a terminal session: a script hands the passwords in on
// standard input although /dev/tty is there, the prompts show on standard
// error, and the end of the input is the usual failure. With standard input
// the terminal itself, the entry is still not echoed.
TEST(password_commands, stdin_option_inside_a_terminal)
{
    scratch_dir dir;
    write_file(dir.file(), two_accounts);
    const std::string passwords = dir.path + "/passwords";
    struct row {
        std::vector<std::string> args;
        const char *input;
        int status;
        const char *shown;
        const char *why;
    } rows[] = {
        {{"--stdin", "-a", "kim"}, "s3cret\ns3cret\n", 0,
         "Please enter password for kim: Re-enter for verification: user: success", "add"},
        {{"-c", "kim", "--stdin"}, "n3w\nn3w\n", 0,
         "Please enter password for kim: Re-enter for verification: user: success", "change"},
        {{"--stdin", "-c", "ann"}, "pw\n", 3, "user: End of input at the password prompt for `ann'",
         "end of input"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        write_file(passwords, r.input);
        std::string before = read_file(dir.file());
        program_run run = user_run(dir, r.args, {"PASSWORDS=" + passwords});
        run.args.insert(run.args.begin(), {"-c", "exec \"$0\" \"$@\" <\"$PASSWORDS\"", run.path});
        run.path = "/bin/sh";
        child_process session;
        ASSERT_TRUE(session.start(run, on_terminal));
        auto result = session.wait_exit();
        EXPECT_EQ(result.exit_code, r.status) << result.out;
        EXPECT_NE(result.out.find(r.shown), std::string::npos) << result.out;
        if (r.status != 0) {
            EXPECT_EQ(read_file(dir.file()), before);
        }
    }
    EXPECT_EQ(run_user(dir, {"-t", "kim"}, "n3w\n").exit_code, 0);
    EXPECT_EQ(run_user(dir, {"-t", "kim"}, "s3cret\n").exit_code, 3);

    child_process session;
    ASSERT_TRUE(session.start(user_run(dir, {"--stdin", "-t", "ann"}), on_terminal));
    answer(session, "Please enter password for ann: ", "hello\r", 0);
    auto result = session.wait_exit();
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.out.find("hello"), std::string::npos) << "echoed: " << result.out;
    EXPECT_TRUE(session.attributes().c_lflag & ECHO);
}

// A new password that DES cannot hold whole is still taken, and one line on
// standard error says what DES ignores of it. A password being tested is
// not new: no warning there.
TEST(password_commands, des_limits_are_told)
{
    const std::string prompts = "Please enter password for ann: Re-enter for verification: ";
    const std::string long_warning =
        "user: warning: DES ignores part of the password for `ann': all after its first 8 bytes\n";
    struct row {
        std::vector<std::string> args;
        std::string password;
        std::string err;
        const char *why;
    } rows[] = {
        {{"-c", "ann"}, "abcdefgh", prompts, "eight bytes: nothing ignored"},
        {{"-c", "ann"}, "abcdefgh-long-passphrase", prompts + long_warning, "a passphrase"},
        {{"-c", "ann"}, "caf\xc3\xa9",
         prompts + "user: warning: DES ignores part of the password for `ann': the high bit of its bytes of 128 or more\n",
         "bytes of 128 or more"},
        {{"-a", "kim"}, "abcdefghZ",
         "Please enter password for kim: Re-enter for verification: "
         "user: warning: DES ignores part of the password for `kim': all after its first 8 bytes\n",
         "add warns too"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), two_accounts);
        auto result = run_user(dir, r.args, r.password + "\n" + r.password + "\n");
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, r.err);
        // Taken as typed: the password works, and testing it warns of nothing.
        const std::string &name = r.args[1];
        auto same = run_user(dir, {"-t", name}, r.password + "\n");
        EXPECT_EQ(same.exit_code, 0) << same.err;
        EXPECT_EQ(same.err, "Please enter password for " + name + ": ");
    }
}

// The field options of -a and --modify: what each row gives lands in the
// file, what it does not give keeps add's default or the old value, and
// values the file cannot hold or uids held by others fail with status 3
// before any prompt (no input is given, so a prompt would fail otherwise).
TEST(password_commands, field_options)
{
    struct row {
        std::vector<std::string> args;
        std::string input;
        int status;
        const char *name;
        std::vector<std::string> fields;  // uid to shell after the run; empty: as before
        const char *message;              // the start of standard error
        const char *why;
    } rows[] = {
        {{"-a", "joe", "--uid=0"}, "", 3, "joe", {}, "user: Cannot add `joe': uid 0 already belongs to `root'",
         "a uid that another account holds"},
        {{"-a", "joe", "--uid=2147483648"}, "", 3, "joe", {}, "user: --uid: `2147483648' is not a number from 0 to",
         "past the largest uid"},
        {{"-a", "joe", "--uid=-1"}, "", 3, "joe", {}, "user: --uid: `-1' is not a number", "a negative uid"},
        {{"-a", "joe", "--gid=x"}, "", 3, "joe", {}, "user: --gid: `x' is not a number", "a gid that is no number"},
        {{"-a", "joe", "--comment=a:b"}, "", 3, "joe", {}, "user: Cannot add `joe': the comment `a:b'", "':' in a comment"},
        {{"-a", "joe", "--home=/a:b"}, "", 3, "joe", {}, "user: Cannot add `joe': the home directory `/a:b' from --home",
         "':' in a home directory"},
        {{"-a", "joe", "--shell=$c/sh"}, "", 3, "joe", {}, "user: Cannot add `joe': the shell `$c/sh' from --shell",
         "a leading '$' in a shell"},
        {{"-a", "joe", "--uid=2147483647", "--comment=Joe B", "--home=c:/users/joe", "--shell="}, "pw\npw\n", 0, "joe",
         {"2147483647", "2147483647", "Joe B", "$c/users/joe", ""}, "",
         "every field; gid follows uid; a drive letter, stored encoded"},
        {{"-a", "joe", "kim", "--gid=7"}, "pw\npw\npw\npw\n", 0, "kim", {"103", "7", "", "/home/kim", "/bin/sh"}, "",
         "a field for several names"},
        {{"--modify", "ann", "--uid=500", "--shell=/bin/zsh"}, "", 0, "ann", {"500", "100", "Ann", "/home/ann", "/bin/zsh"},
         "", "modify changes only what is given"},
        {{"--modify", "ann", "--uid=100", "--gid=0"}, "", 0, "ann", {"100", "0", "Ann", "/home/ann", "/bin/sh"}, "",
         "an account's own uid is no clash"},
        {{"--modify", "ann", "bob", "--comment=", "--home=/srv/x"}, "", 0, "bob", {"101", "101", "", "/srv/x", "/bin/bash"},
         "", "several names; an empty comment"},
        {{"--modify", "ann", "--uid=101"}, "", 3, "ann", {}, "user: Cannot modify `ann': uid 101 already belongs to `bob'",
         "modify to a held uid"},
        {{"--modify", "zed", "--gid=1"}, "", 3, "zed", {}, "user: No such user `zed'", "modify of no account"},
        {{"--modify", "ann"}, "", 255, "ann", {}, "user: --modify needs at least one of", "modify without a field"},
        {{"--modify", "ann", "bob", "--uid=5"}, "", 255, "ann", {}, "user: --uid gives one account its number",
         "--uid for two names"},
        {{"-c", "ann", "--home=/x"}, "", 255, "ann", {}, "user: --uid, --gid, --comment, --home, --shell and --extra go with -a or",
         "a field option with -c"},
        {{"--modify", "ann", "--extra=a\nbob::0:0:::"}, "", 3, "ann", {},
         "user: Cannot modify `ann': the text after the seventh field holds a line end",
         "a line end in the extra text would make a line of its own"},
        {{"-a", "joe", "--extra=k=v\r"}, "", 3, "joe", {},
         "user: Cannot add `joe': the text after the seventh field holds a line end",
         "a carriage return, refused before any prompt"},
        {{"--modify", "ann", "--extra=k=\x1b[2J"}, "", 3, "ann", {},
         "user: Cannot modify `ann': the text after the seventh field holds", "another control byte"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), two_accounts);
        auto result = run_user(dir, r.args, r.input, {"HOME=/home/root", "SHELL=/bin/sh"});
        EXPECT_EQ(result.exit_code, r.status) << result.err;
        EXPECT_EQ(result.err.rfind(r.message, 0), 0u) << result.err;
        if (r.fields.empty()) {
            EXPECT_EQ(read_file(dir.file()), two_accounts);
            continue;
        }
        auto fields = account_fields(read_file(dir.file()), r.name);
        ASSERT_EQ(fields.size(), 7u) << read_file(dir.file());
        EXPECT_EQ(std::vector<std::string>(fields.begin() + 2, fields.end()), r.fields);
    }
}

// A file of a mail server's virtual users (Dovecot's passwd-file, where the
// server supplies the numbers that the file leaves empty and reads its
// per-user settings after the seventh field) goes through every command
// that writes with nothing of it lost: a batch adds an account with extra
// fields, --modify sets and takes them away, a lock keeps the empty numbers.
// -l still shows seven fields, and an empty number as 0.
TEST(password_commands, virtual_user_file_keeps_every_field)
{
    scratch_dir dir;
    const std::string alice = "alice:abl0JrMf6tlhw:5000:5000::/srv/mail/alice::userdb_quota_rule=*:storage=1G\n";
    const std::string bob = "bob:Xy66mTkgaWMYA:::::\n";
    write_file(dir.file(), alice + bob);
    auto added = run_user(dir, {"-q", "--batch", "-a"},
                          "carol:pw:5001:5001::/srv/mail/carol::userdb_mail=maildir:~/Mail userdb_uid=vmail\n",
                          {"HOME=/home/root", "SHELL=/bin/sh"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    const std::string carol = "carol:" + stored_hash(dir, "carol")
                              + ":5001:5001::/srv/mail/carol:/bin/sh:userdb_mail=maildir:~/Mail userdb_uid=vmail\n";
    // bob's empty uid reads as 0, so his line stands where root's would;
    // carol's empty shell took add's default, as in any batch.
    EXPECT_EQ(read_file(dir.file()), bob + alice + carol);

    auto listed = run_user(dir, {"-q", "-l"});
    EXPECT_EQ(listed.out, "bob:Xy66mTkgaWMYA:0:0:::\n"
                          "alice:abl0JrMf6tlhw:5000:5000::/srv/mail/alice:\n"
                          "carol:" + stored_hash(dir, "carol") + ":5001:5001::/srv/mail/carol:/bin/sh\n");

    ASSERT_EQ(run_user(dir, {"-q", "--lock", "bob"}).exit_code, 0);
    ASSERT_EQ(run_user(dir, {"-q", "--modify", "alice", "--extra="}).exit_code, 0);
    ASSERT_EQ(run_user(dir, {"-q", "--modify", "bob", "--extra=userdb_quota_rule=*:storage=2G"}).exit_code, 0);
    EXPECT_EQ(read_file(dir.file()), "bob:!Xy66mTkgaWMYA::::::userdb_quota_rule=*:storage=2G\n"
                                     "alice:abl0JrMf6tlhw:5000:5000::/srv/mail/alice:\n" + carol);
    // A number given is written as one; the other stays empty.
    ASSERT_EQ(run_user(dir, {"-q", "--modify", "bob", "--gid=5000"}).exit_code, 0);
    EXPECT_EQ(account_fields(read_file(dir.file()), "bob"),
              (std::vector<std::string>{"bob", "!Xy66mTkgaWMYA", "", "5000", "", "", "",
                                        "userdb_quota_rule=*", "storage=2G"}));
}

// Two virtual users that both leave their numbers empty both read as uid 0.
// With --non-unique lines are matched by name only: a write keeps both,
// numbers still empty, extra fields still in place (without it the run
// refuses to drop one, status 3: user_main.accounts_that_share_a_uid).
TEST(password_commands, virtual_users_with_empty_numbers_under_non_unique)
{
    scratch_dir dir;
    const std::string file = "amy:abl0JrMf6tlhw::::::userdb_home=/srv/amy\n"
                             "bob:Xy66mTkgaWMYA:::::\n";
    write_file(dir.file(), file);
    auto locked = run_user(dir, {"-q", "--non-unique", "--lock", "bob"});
    ASSERT_EQ(locked.exit_code, 0) << locked.err;
    EXPECT_EQ(read_file(dir.file()), "amy:abl0JrMf6tlhw::::::userdb_home=/srv/amy\n"
                                     "bob:!Xy66mTkgaWMYA:::::\n");
}

// Where -a starts its search for a free uid: 100, or --first-uid, or
// USER_FIRST_UID (the option wins), for readers that ignore low numbers
// (Dovecot below 500, libnss-extrausers below 500). 0 is root's and is
// never a start; a stale USER_FIRST_UID breaks no other command.
TEST(password_commands, first_uid)
{
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string input;
        int status;
        std::vector<std::string> uids;  // of joe and kim after the run
        const char *message;            // in standard error
        const char *why;
    } rows[] = {
        {{"-a", "joe"}, {}, "pw\npw\n", 0, {"102", ""}, "", "from 100, past the numbers taken"},
        {{"-a", "joe", "--first-uid=500"}, {}, "pw\npw\n", 0, {"500", ""}, "", "the option"},
        {{"-a", "joe"}, {"USER_FIRST_UID=5000"}, "pw\npw\n", 0, {"5000", ""}, "", "the environment"},
        {{"-a", "joe", "--first-uid=500"}, {"USER_FIRST_UID=5000"}, "pw\npw\n", 0, {"500", ""}, "",
         "the option wins"},
        {{"-a", "joe", "kim", "--first-uid=101"}, {}, "pw\npw\npw\npw\n", 0, {"102", "103"}, "",
         "a taken start is passed over, the gid follows"},
        {{"--batch", "-a", "--first-uid=7000"}, {}, "joe:pw\nkim:pw\n", 0, {"7000", "7001"}, "", "a batch"},
        {{"-a", "joe", "--first-uid=0"}, {}, "", 255, {"", ""}, "--first-uid: `0' is not a number from 1 to 9999",
         "root's number"},
        {{"-a", "joe", "--first-uid=10000"}, {}, "", 255, {"", ""}, "--first-uid: `10000' is not a number",
         "past the last number add gives"},
        {{"-a", "joe"}, {"USER_FIRST_UID=five"}, "", 255, {"", ""}, "USER_FIRST_UID: `five' is not a number",
         "a bad environment value"},
        {{"-q", "-l", "ann"}, {"USER_FIRST_UID=five"}, "", 0, {"", ""}, "", "ignored where nothing is added"},
        {{"-l", "--first-uid=500"}, {}, "", 255, {"", ""}, "--first-uid goes with -a", "only with -a"},
        {{"-a", "joe", "--first-uid=101"}, {}, "pw\npw\n", 0, {"102", ""}, "", "the start is passed over"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), two_accounts);
        std::vector<std::string> env = r.env;
        env.insert(env.end(), {"HOME=/home/root", "SHELL=/bin/sh"});
        auto result = run_user(dir, r.args, r.input, env);
        EXPECT_EQ(result.exit_code, r.status) << result.err;
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
        std::string file = read_file(dir.file());
        for (std::size_t i = 0; i < 2; ++i) {
            auto fields = account_fields(file, i == 0 ? "joe" : "kim");
            EXPECT_EQ(fields.size() > 2 ? fields[2] : "", r.uids[i]) << file;
            if (fields.size() > 3) {
                EXPECT_EQ(fields[3], fields[2]) << "the gid follows the uid";
            }
        }
    }

    // The last number taken: the search from it finds nothing.
    scratch_dir dir;
    write_file(dir.file(), two_accounts + "top:x:9999:9999:::\n");
    auto full = run_user(dir, {"-a", "joe", "--first-uid=9999"}, "pw\npw\n");
    EXPECT_EQ(full.exit_code, 3);
    EXPECT_NE(full.err.find("User database is full"), std::string::npos) << full.err;
}

// Lock and unlock from each state of the password field: a lock adds one
// '!', an unlock takes one away, a locked account stays locked, and a field
// that would be left empty is refused. The file is rewritten only when it
// changes.
TEST(password_commands, lock_states)
{
    struct row {
        const char *option;
        const char *before;
        int status;
        const char *after;
        const char *why;
    } rows[] = {
        {"--lock", "abl0JrMf6tlhw", 0, "!abl0JrMf6tlhw", "lock a hash"},
        {"--lock", "!abl0JrMf6tlhw", 0, "!abl0JrMf6tlhw", "locked already: no change"},
        {"--lock", "", 0, "!", "an empty field locks too"},
        {"--lock", "*", 0, "!*", "a disabled field"},
        {"--unlock", "!abl0JrMf6tlhw", 0, "abl0JrMf6tlhw", "unlock"},
        {"--unlock", "!!abl0JrMf6tlhw", 0, "!abl0JrMf6tlhw", "one '!' at a time"},
        {"--unlock", "abl0JrMf6tlhw", 0, "abl0JrMf6tlhw", "not locked: no change"},
        {"--unlock", "!", 3, "!", "would leave the field empty"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        const std::string before = std::string("ann:") + r.before + ":100:100:Ann:/home/ann:/bin/sh\n";
        write_file(dir.file(), before);
        auto result = run_user(dir, {"-q", r.option, "ann"});
        EXPECT_EQ(result.exit_code, r.status) << result.err;
        EXPECT_EQ(stored_hash(dir, "ann"), r.after);
        if (std::string(r.before) == r.after) {
            EXPECT_EQ(read_file(dir.file()), before) << "not rewritten";
        }
    }

    // A locked account refuses its own password; unlocked, it takes it again.
    scratch_dir dir;
    write_file(dir.file(), two_accounts);
    ASSERT_EQ(run_user(dir, {"-q", "--lock", "ann"}).exit_code, 0);
    auto refused = run_user(dir, {"-q", "-t", "ann"}, "hello\n");
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_EQ(refused.err, "Please enter password for ann: user: Bad password for `ann'\n");
    ASSERT_EQ(run_user(dir, {"-q", "--unlock", "ann"}).exit_code, 0);
    EXPECT_EQ(run_user(dir, {"-q", "-t", "ann"}, "hello\n").exit_code, 0);
    EXPECT_EQ(run_user(dir, {"-q", "--lock", "zed"}).err, "user: No such user `zed'\n");
}

// Dovecot's names of crypt(3) schemes before a hash: every command works on
// the hash behind the name and keeps the name; the '!' of a lock goes behind
// it, where Dovecot and PAM both refuse the field (before it, Dovecot under
// its PLAIN default takes the whole field as a password). Schemes that
// crypt(3) cannot verify are left as they are, and --lock refuses them.
TEST(password_commands, scheme_prefixes)
{
    const std::string sha512 =
        "$6$saltsaltsalt$qDUf0HJw4Sjd07REKy0REefZ4qG5tml6NYcBg6SkPudzprbsmgTKtdt1e.owJSMLc0I0HXiHfScgpuiUVJa5g/";
    const std::string md5 = "$1$saltsalt$fFhQNRZ9A4AYLdo7vOe8a0";
    struct row {
        const char *option;
        std::string before;
        int status;
        std::string after;  // "" when the command does not write
        const char *why;
    } rows[] = {
        {"-t", "{SHA512-CRYPT}" + sha512, 0, "", "the hash behind the name verifies"},
        {"-t", "{sha512-crypt}" + sha512, 0, "", "names are read without regard to case, as Dovecot does"},
        {"-t", "{CRYPT}" + md5, 0, "", "{CRYPT} takes any crypt(3) method"},
        {"-t", "{MD5-CRYPT}" + md5, 0, "", "its own method"},
        {"-t", "{MD5-CRYPT}" + sha512, 3, "", "a name of another method: Dovecot refuses it too"},
        {"-t", "{SHA512-CRYPT}!" + sha512, 3, "", "locked behind the name"},
        {"-t", "{PLAIN}hello", 0, "", "clear text, as Dovecot and nginx take it"},
        {"-t", "{SHA512-CRYPT}" + md5, 0, "", "Dovecot verifies any crypt(3) hash behind {SHA512-CRYPT}"},
        {"--lock", "{SHA512-CRYPT}" + sha512, 0, "{SHA512-CRYPT}!" + sha512, "the '!' goes behind the name"},
        {"--lock", "{SHA512-CRYPT}!" + sha512, 0, "", "locked already"},
        {"--lock", "{PLAIN}hello", 3, "", "a '!' would make the password \"!hello\""},
        {"--lock", "{ARGON2ID}$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA", 0,
         "{ARGON2ID}!$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA", "libsodium reads no '!': Dovecot refuses it"},
        {"--lock", "{SSHA}3d9jLuLeTZQCSS7QgDB+GEw4y1FzYWx0", 3, "", "no '!' surely closes a digest"},
        {"--lock", "{PLAIN.B64}aGVsbG8=", 3, "", "clear text in base-64"},
        {"--lock", "$apr1$saltsalt$abcdefghijklmnopqrstuv", 0, "!$apr1$saltsalt$abcdefghijklmnopqrstuv",
         "nginx's form without braces locks as before"},
        {"--unlock", "{SHA512-CRYPT}!" + sha512, 0, "{SHA512-CRYPT}" + sha512, "the '!' behind the name goes"},
        {"--unlock", "!{SHA512-CRYPT}" + sha512, 0, "{SHA512-CRYPT}" + sha512, "so does one before it"},
        {"--unlock", "{SHA512-CRYPT}!", 3, "", "would leave no hash"},
        {"--unlock", "{PLAIN}hello", 0, "", "not locked: left as it is"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.option) + " " + r.before + ": " + r.why);
        scratch_dir dir;
        const std::string before = "ann:" + r.before + ":100:100:Ann:/home/ann:/bin/sh\n";
        write_file(dir.file(), before);
        auto result = run_user(dir, {"-q", r.option, "ann"}, "hello\n");
        EXPECT_EQ(result.exit_code, r.status) << result.err;
        EXPECT_EQ(stored_hash(dir, "ann"), r.after.empty() ? r.before : r.after);
        if (r.after.empty()) {
            EXPECT_EQ(read_file(dir.file()), before) << "not rewritten";
        }
    }

    // -c keeps the name and the method behind it; a chosen method of its
    // own gives the name of that method; clear text becomes a bare hash.
    struct change {
        std::string before;
        std::vector<std::string> options;
        const char *starts;
        const char *why;
    } changes[] = {
        {"{SHA512-CRYPT}" + sha512, {}, "{SHA512-CRYPT}$6$", "the name and the method stay"},
        {"{SHA512-CRYPT}!" + sha512, {}, "{SHA512-CRYPT}$6$", "a new password unlocks"},
        {"{CRYPT}" + md5, {"--method=sha512"}, "{CRYPT}$6$", "{CRYPT} names any method"},
        {"{MD5-CRYPT}" + md5, {"--method=sha256"}, "{SHA256-CRYPT}$5$", "the name follows the chosen method"},
        {"{PLAIN}hello", {"--method=sha512"}, "$6$", "clear text gives way to a hash"},
        {"{SHA512-CRYPT}*", {}, "{SHA512-CRYPT}$6$", "no hash behind the name: the name gives the method, not DES"},
        {"{MD5-CRYPT}", {}, "{MD5-CRYPT}$1$", "nothing behind the name"},
        {"{BLF-CRYPT}!", {}, "{BLF-CRYPT}$2b$", "locked with nothing behind the name"},
        {"{CRYPT}*", {}, "{CRYPT}", "{CRYPT} names no method: DES, the default"},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.before + ": " + c.why);
        scratch_dir dir;
        write_file(dir.file(), "ann:" + c.before + ":100:100:Ann:/home/ann:/bin/sh\n");
        std::vector<std::string> arguments = {"-q", "-c"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back("ann");
        auto result = run_user(dir, arguments, "sesame\nsesame\n");
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(stored_hash(dir, "ann").starts_with(c.starts)) << stored_hash(dir, "ann");
        EXPECT_EQ(run_user(dir, {"-q", "-t", "ann"}, "sesame\n").exit_code, 0);
    }
}
