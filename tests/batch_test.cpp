// --batch: account lines on standard input, split by parse_batch_line, and
// whole runs of `user --batch` as a script would start them.

#include "batch.h"
#include "password_field.h"
#include "passwords.h"

#include "child_process.h"
#include "scratch_files.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// "hello" for ann, "secret" for bob.
const std::string two_accounts = "root:*:0:0:Root:/root:/bin/sh\n"
                                 "ann:abl0JrMf6tlhw:100:100:Ann:/home/ann:/bin/sh\n"
                                 "bob:Xy66mTkgaWMYA:101:101:Bob:/home/bob:/bin/bash\n";

// Every run here that is expected to add accounts passes this list as run_user's last argument.
// The defaults those tests expect, such as /home/joe and /bin/sh, agree with these two values, so
// change them together.
const std::vector<std::string> environment = {"HOME=/home/root", "SHELL=/bin/sh"};

// The brackets keep an absent value apart from an empty one: absent gives "-", a given empty
// string would give "[]", and a given "-" would give "[-]". A parser that returned an empty string
// instead of no value would therefore fail the rows with empty fields.
std::string optional_text(const std::optional<std::string> &value)
{
    return value ? "[" + *value + "]" : "-";
}

// Numbers need no brackets, because std::to_string never yields a bare "-". The text is the parsed
// value, not the input: "007" comes out as "7".
std::string optional_number(const std::optional<std::int32_t> &value)
{
    return value ? std::to_string(*value) : "-";
}

} // namespace

// How lines split: the name, the password as it is, and for -a the fields
// that are given; empty ones are left to add's defaults.
TEST(batch, good_lines)
{
    // The rows are filled in member order, so a new member has to go into each row at the same
    // place. A line for add has two fields or at least seven; one for change has just the name and
    // the password.
    struct row {
        std::string line;
        batch_command command;
        // Passed on as the hashed argument of parse_batch_line. It decides whether the second
        // field must already be a hash: "x" is accepted as a password when this is false.
        bool hashed;
        const char *name;
        std::string password;
        const char *fields;  // uid gid comment home shell extra, "-" where not given
        const char *why;
    } rows[] = {
        {"joe:secret", batch_command::add, false, "joe", "secret", "- - - - - -", "name:password"},
        {"joe:", batch_command::add, false, "joe", "", "- - - - - -", "the empty password, as at the prompt"},
        {"joe: s e\tc\rret ", batch_command::change, false, "joe", " s e\tc\rret ", "- - - - - -",
         "blanks, tabs and a carriage return inside the password are its own"},
        {"joe:pw:500:600:Joe Bloggs:/srv/joe:/bin/zsh", batch_command::add, false, "joe", "pw",
         "500 600 [Joe Bloggs] [/srv/joe] [/bin/zsh] -", "all seven fields"},
        {"joe:pw:::::", batch_command::add, false, "joe", "pw", "- - - - - -", "seven fields, all defaults"},
        {"joe:pw:5000:5000::/srv/joe::userdb_quota_rule=*:storage=1G userdb_mail=maildir:~/M",
         batch_command::add, false, "joe", "pw",
         "5000 5000 - [/srv/joe] - [userdb_quota_rule=*:storage=1G userdb_mail=maildir:~/M]",
         "the rest of the line after the seventh field, ':' and all, is the extra text"},
        {"joe:pw::::::", batch_command::add, false, "joe", "pw", "- - - - - -",
         "an empty eighth field gives no extra text"},
        {"joe:pw:0:2147483647:::", batch_command::add, false, "joe", "pw", "0 2147483647 - - - -", "the bounds of a number"},
        {"joe:pw:007::::", batch_command::add, false, "joe", "pw", "7 - - - - -", "leading zeros"},
        {"joe:pw::::$:/$x", batch_command::add, false, "joe", "pw", "- - - [$] [/$x] -",
         "a '$' alone or not at the start reads back as it is"},
        {"joe:abl0JrMf6tlhw", batch_command::change, true, "joe", "abl0JrMf6tlhw", "- - - - - -", "a DES hash"},
        {"joe:!abl0JrMf6tlhw:::::", batch_command::add, true, "joe", "!abl0JrMf6tlhw", "- - - - - -", "a locked hash"},
        {"joe:*", batch_command::add, true, "joe", "*", "- - - - - -", "disabled"},
        {"joe:x", batch_command::add, false, "joe", "x", "- - - - - -",
         "without --hashed the shadow marker is a password like any"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        // Declared inside the loop so that each row starts from an empty result. A field left over
        // from the row before could otherwise pass for one that this line gave.
        batch_line parsed;
        std::string error;
        // An assertion that ends the test, since the checks below would compare a result that was
        // never filled in. The parser's own message is printed with the failure.
        ASSERT_TRUE(parse_batch_line(r.line, r.command, r.hashed, parsed, error)) << error;
        EXPECT_EQ(parsed.name, r.name);
        EXPECT_EQ(parsed.password, r.password);
        const entry_fields &f = parsed.fields;
        // Joining all six fields into one string also catches a value that lands in its
        // neighbour's place. For "joe:pw:500:600:Joe Bloggs:/srv/joe:/bin/zsh" the pieces are 500,
        // 600, [Joe Bloggs], [/srv/joe], [/bin/zsh] and "-", because nothing follows the seventh
        // field.
        EXPECT_EQ(optional_number(f.uid) + " " + optional_number(f.gid) + " " + optional_text(f.comment) + " "
                      + optional_text(f.home) + " " + optional_text(f.shell) + " " + optional_text(f.extra),
                  r.fields);
    }
}

// Malformed lines fail with a message that says what is wrong, and never
// quotes the password.
TEST(batch, bad_lines)
{
    struct row {
        // A std::string, because one row holds a NUL byte. That row gives its length, 12,
        // explicitly: built from the bare literal, the string would end at the NUL and be just
        // "joe:Sec", a well-formed line.
        std::string line;
        batch_command command;
        bool hashed;
        // Only a part is compared, so the wording around it may change. The field numbers count
        // from 1 with the name as field 1, which makes the uid field 3 and the shell field 7.
        const char *message;  // a part of the error
        const char *why;
    } rows[] = {
        {"joe", batch_command::add, false, "no ':' after the name", "no colon"},
        {"joe:Secret9\r", batch_command::add, false, "carriage return", "a CR LF line end"},
        {"joe:pw:1:2:c:/h:/s\r", batch_command::add, false, "carriage return", "a CR LF line end after seven fields"},
        {std::string("joe:Sec\0ret9", 12), batch_command::add, false, "NUL", "a NUL byte"},
        {"joe:Secret9:Secret9", batch_command::change, false, "too many fields", "-c takes name:password only"},
        {"joe:Secret9:100", batch_command::add, false, "too few fields", "three fields"},
        {"joe:Secret9:1:1:c:/h", batch_command::add, false, "too few fields", "six fields"},
        {"joe:Secret9:1:1:c:/h:/s:a\x1b[2Jb", batch_command::add, false, "control byte",
         "a control byte after the seventh field"},
        {"joe:Secret9:-1::::", batch_command::add, false, "the uid (field 3) is not a number", "a negative uid"},
        {"joe:Secret9:2147483648::::", batch_command::add, false, "the uid (field 3)", "a uid past the largest"},
        {"joe:Secret9: 5::::", batch_command::add, false, "the uid (field 3)", "a blank in a number"},
        {"joe:Secret9::12abc:::", batch_command::add, false, "the gid (field 4)", "a gid that is not all digits"},
        {"joe:Secret9::::$c/home:", batch_command::add, false, "home directory (field 6)",
         "'$' would read back as a drive letter"},
        {"joe:Secret9:::::$d", batch_command::add, false, "shell (field 7)", "the same for the shell"},
        {"joe:Secret9::::Secret9\r\x1b:", batch_command::add, false, "home directory (field 6) does not fit",
         "a control byte in a field"},
        {"joe:Secret9:::Secret9\t::", batch_command::add, false, "comment (field 5) does not fit",
         "a tab in the comment"},
        // A password that holds ':' spreads over the fields after it, so no
        // field's text is ever shown.
        {"joe:Pa:Secret9:w:o:r:d", batch_command::add, false, "the uid (field 3)", "a password's piece as the uid"},
        {"joe:Pa::Secret9:o:r:d", batch_command::add, false, "the gid (field 4)", "a password's piece as the gid"},
        {"joe:Pa:1:1:o:$Secret9:d", batch_command::add, false, "home directory (field 6)",
         "a password's piece as the home"},
        {"joe:Secret9", batch_command::add, true, "not a hash", "--hashed with a clear password"},
        {"joe:Secret9:::::", batch_command::add, true, "not a hash", "the same in seven fields"},
        {"joe:", batch_command::change, true, "not a hash", "--hashed with an empty field"},
        {"joe:$6$Secret9$", batch_command::change, true, "not a hash", "--hashed with a setting"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        batch_line parsed;
        std::string error;
        // Not an assertion that ends the test: if a line is wrongly accepted, the checks of the
        // message still run, and so do the remaining rows.
        EXPECT_FALSE(parse_batch_line(r.line, r.command, r.hashed, parsed, error));
        EXPECT_NE(error.find(r.message), std::string::npos) << error;
        // This works only for rows that contain the word Secret9. A new row should put it wherever
        // password text could end up, including the later fields, or the check passes without
        // showing anything.
        EXPECT_EQ(error.find("Secret9"), std::string::npos) << "the password shows: " << error;
    }
}

// A batch of adds: one load, one save; each line's account with its
// password, the given fields and the defaults of the rest; comments and
// empty lines skipped; the DES warning once per account it concerns.
TEST(batch, adds_every_line)
{
    scratch_dir dir;
    // The accounts written here hold the uids 100 and 101, which is why the first uid the run
    // hands out below is 102.
    write_file(dir.file(), two_accounts);
    auto result = run_user(dir, {"--batch", "-a"},
                           "# new staff\n"
                           "joe:joe pw\n"
                           "\n"
                           "kim:a long passphrase:500:42:Kim K:/srv/kim:/bin/zsh\n"
                           "lee:lee pw:::Lee::\n"
                           "max:max pw",
                           environment);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "user: success\n");
    // Only kim's password is longer than 8 bytes; "joe pw", "lee pw" and "max pw" have 6 each.
    // Comparing the whole of the error output also shows that no other line warns.
    EXPECT_EQ(result.err, "user: line 4: warning: DES ignores part of the password for `kim': all after its first 8 "
                          "bytes\n");
    std::string file = read_file(dir.file());
    struct row {
        const char *name;
        const char *password;
        std::vector<std::string> fields;  // uid to shell
    } rows[] = {
        {"joe", "joe pw", {"102", "102", "", "/home/joe", "/bin/sh"}},
        {"kim", "a long passphrase", {"500", "42", "Kim K", "/srv/kim", "/bin/zsh"}},
        {"lee", "lee pw", {"103", "103", "Lee", "/home/lee", "/bin/sh"}},
        {"max", "max pw", {"104", "104", "", "/home/max", "/bin/sh"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto fields = account_fields(file, r.name);
        // Ends the test on a missing or misshapen account before fields[1] and begin() + 2 are
        // used, which need the elements to be there.
        ASSERT_EQ(fields.size(), 7u) << file;
        // The stored hash is checked against the password instead of a fixed text. These are DES
        // hashes, so for kim a match speaks only for the first 8 bytes, "a long p".
        EXPECT_TRUE(password_matches(r.password, fields[1]));
        // Skips the name and the hash, leaving the five fields from uid to shell.
        EXPECT_EQ(std::vector<std::string>(fields.begin() + 2, fields.end()), r.fields);
    }
    // An account that no line mentions must come through the rewrite byte for byte.
    EXPECT_NE(file.find("ann:abl0JrMf6tlhw:100:100:Ann:/home/ann:/bin/sh\n"), std::string::npos);
}

// The field options give the defaults for the fields that lines leave
// empty, and the method and cost hash every line's password.
TEST(batch, options_under_the_lines)
{
    scratch_dir dir;
    // The joe line has two fields and so takes all its defaults from the options. The kim line
    // leaves four fields empty but gives the seventh, and so tests which side wins. No account
    // file is written first in this test.
    auto result = run_user(dir, {"-q", "--batch", "-a", "--shell=/bin/false", "--gid=50", "--method=sha512", "--cost=2000"},
                           "joe:pw1\nkim:pw2:::::/bin/zsh\n", environment);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto joe = account_fields(read_file(dir.file()), "joe");
    auto kim = account_fields(read_file(dir.file()), "kim");
    ASSERT_EQ(joe.size(), 7u);
    ASSERT_EQ(kim.size(), 7u);
    // rfind with position 0 matches only at the very start, so this is a "starts with" test. The
    // prefix carries both options: $6$ is the SHA-512 method of crypt, and rounds=2000 comes from
    // --cost.
    EXPECT_EQ(joe[1].rfind("$6$rounds=2000$", 0), 0u) << joe[1];
    EXPECT_TRUE(password_matches("pw1", joe[1]));
    EXPECT_EQ(joe[3], "50");
    EXPECT_EQ(joe[6], "/bin/false");
    // The shell on kim's own line wins over --shell=/bin/false, which is what joe gets.
    EXPECT_EQ(kim[6], "/bin/zsh");
}

// Changes and ready hashes: -c takes name:password lines; --hashed stores
// each field exactly as given.
TEST(batch, changes_and_ready_hashes)
{
    scratch_dir dir;
    write_file(dir.file(), two_accounts);
    // This run must succeed before the rest makes sense: it replaces both seeded hashes, so the
    // later --hashed run has new values to overwrite.
    ASSERT_EQ(run_user(dir, {"-q", "--batch", "-c"}, "ann:new ann\nbob:new bob\n").exit_code, 0);
    EXPECT_TRUE(password_matches("new ann", stored_hash(dir, "ann")));
    EXPECT_TRUE(password_matches("new bob", stored_hash(dir, "bob")));
    // Index 6 is the shell. Bob is the one to look at because his /bin/bash differs from the
    // /bin/sh used elsewhere, so a shell reset to the default would show.
    EXPECT_EQ(account_fields(read_file(dir.file()), "bob")[6], "/bin/bash") << "only the password changes";

    // The setting fixes method and salt, and the result is a complete hash that can go into the
    // input line as it stands.
    const std::string sha = hash_password("sha pw", "$6$abcdefgh$");
    auto hashed = run_user(dir, {"-q", "--batch", "--hashed", "-c"}, "ann:" + sha + "\nbob:!Xy66mTkgaWMYA\n");
    ASSERT_EQ(hashed.exit_code, 0) << hashed.err;
    // Compared as text and not with password_matches: the field has to be stored unaltered,
    // neither hashed a second time nor, for bob below, stripped of its leading '!'.
    EXPECT_EQ(stored_hash(dir, "ann"), sha);
    EXPECT_EQ(stored_hash(dir, "bob"), "!Xy66mTkgaWMYA");
    auto added = run_user(dir, {"-q", "--batch", "--hashed", "-a"}, "kim:abl0JrMf6tlhw:700::::\n", environment);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    // The hash given to kim is the one two_accounts has for ann, whose password is "hello". Exit
    // code 0 from -t with that password shows that a ready hash is usable after an add.
    EXPECT_EQ(run_user(dir, {"-q", "-t", "kim"}, "hello\n").exit_code, 0);
}

// Any bad line fails the whole run: status 3, the line's number in the
// message, the file as it was, no password in any message.
TEST(batch, a_bad_line_fails_the_run)
{
    struct row {
        // Without --batch, which the loop puts in front of each row's options.
        std::vector<std::string> args;
        std::string input;
        // The start of the error output, not necessarily all of it. It includes the line number,
        // so leading text such as an extra warning would fail the row.
        const char *message;
        const char *why;
    } rows[] = {
        {{"-a"}, "joe:Secret1\nkim\n", "user: line 2: no ':' after the name\n", "a malformed line after a good one"},
        {{"-a"}, "joe:Secret1\nann:Secret2\n", "user: line 2: User ann already exists, use -c to change password\n",
         "a name that exists"},
        {{"-a"}, "joe:Secret1\n\njoe:Secret2\n", "user: line 3: `joe' is also on line 1\n", "a name twice"},
        {{"-c"}, "ann:Secret1\nann:Secret2\n", "user: line 2: `ann' is also on line 1\n", "a name twice for -c"},
        {{"-c"}, "ann:Secret1\nzed:Secret2\n", "user: line 2: No such user `zed'\n", "-c of a name that does not exist"},
        {{"-a"}, "j:oe:Secret1\n", "user: line 1: too few fields", "':' in a password of -a"},
        {{"-a"}, "#joe:Secret1\n joe:Secret1\n", "user: line 2: Cannot add ` joe': a blank in it",
         "a name that -a refuses"},
        {{"-a"}, "+joe:Secret1\n", "user: line 1: Cannot add `+joe': a leading `+'", "the name rule of -a"},
        {{"-a"}, "joe:Secret1:100::::\n", "user: line 1: Cannot add `joe': uid 100 already belongs to `ann'",
         "a uid that another account holds"},
        {{"-a"}, "joe:Secret1:300::::\nkim:Secret2:300::::\n",
         "user: line 2: Cannot add `kim': uid 300 already belongs to `joe'", "two lines with one uid"},
        {{"-a"}, "joe:Secret1\r\n", "user: line 1: the line ends in a carriage return", "CR LF"},
        {{"-a"}, "joe:Pa:Secret1:w:o:r:d\n", "user: line 1: the uid (field 3) is not a number",
         "a password with ':' is never shown, not even the piece in the uid"},
        {{"-a"}, "joe:Secret1:::Jo\re::\n", "user: line 1: the comment (field 5) does not fit the account file: it "
                                           "holds a control byte", "a carriage return inside a field"},
        {{"-c", "--hashed"}, "ann:Secret1\n", "user: line 1: the password field is not a hash", "--hashed"},
        {{"-a", "--home=$x"}, "joe:Secret1\n", "user: line 1: Cannot add `joe': the home directory `$x' from --home",
         "an option's field that the file cannot hold"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        // A new directory and file for each row, so that an account wrongly added by one row
        // cannot change the outcome of the next.
        scratch_dir dir;
        write_file(dir.file(), two_accounts);
        std::vector<std::string> args = {"--batch"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        auto result = run_user(dir, args, r.input, environment);
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.err.rfind(r.message, 0), 0u) << result.err;
        // "Secret" is the common part of Secret1 and Secret2, so one search covers the passwords
        // of both lines.
        EXPECT_EQ(result.err.find("Secret"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        // In rows such as the one with "joe:Secret1" before "kim", the first line is good. The
        // comparison with the seeded text shows that it was not saved on its own.
        EXPECT_EQ(read_file(dir.file()), two_accounts);
    }
}

// Options that do not go together fail before anything is read or locked.
TEST(batch, options_that_do_not_go_together)
{
    struct row {
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {{"--batch", "-a", "joe"}, "user: --batch takes the accounts from standard input, not from the command line\n"},
        {{"--batch", "-r"}, "user: --batch goes with -a or -c\n"},
        {{"--batch", "-t"}, "user: --batch goes with -a or -c\n"},
        {{"--hashed", "-a", "joe"}, "user: --hashed goes with --batch\n"},
        {{"--batch", "-a", "--uid=500"}, "user: --uid gives one account its number: it goes with one name, not with "
                                         "several or --batch (unless --non-unique)\n"},
        {{"--batch", "--hashed", "-a", "--method=md5"},
         "user: --hashed stores ready hashes: it does not go with --method or --cost\n"},
        {{"--batch", "--hashed", "-c", "--cost=5000"},
         "user: --hashed stores ready hashes: it does not go with --method or --cost\n"},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        write_file(dir.file(), two_accounts);
        // The input is a valid account line, so a run that ignored the clash of options and went
        // on could change the file, and the last check would catch it.
        auto result = run_user(dir, r.args, "joe:pw\n");
        // 255 marks a wrong command line and differs from the 3 that a bad input line gives.
        // Scripts can tell the two apart, so keep them distinct.
        EXPECT_EQ(result.exit_code, 255) << r.message;
        EXPECT_EQ(result.err, r.message);
        EXPECT_EQ(read_file(dir.file()), two_accounts);
    }
}

// Input that is no batch is read no further than its first bad line: a
// writer that never ends (a device, a stuck pipe) after a bad line or a
// NUL byte does not keep the run waiting.
TEST(batch, stops_reading_at_a_bad_line)
{
    for (const std::string &start : {std::string("kim:pw\nno colon\n"), std::string("kim:pw\n\0\0\0", 10)}) {
        scratch_dir dir;
        write_file(dir.file(), two_accounts);
        // Started, written to and waited for in separate steps, unlike the other tests, which hand
        // run_user their whole input at once.
        child_process run;
        ASSERT_TRUE(run.start(user_run(dir, {"--batch", "-a"})));
        ASSERT_TRUE(run.write(start));
        auto result = run.wait_exit(10000);
        // A timeout means that the program was still waiting for more input when the limit given
        // to wait_exit ran out.
        EXPECT_FALSE(result.timed_out) << "read on past the bad line";
        EXPECT_EQ(result.exit_code, 3);
        // Only the line number is compared, since the two inputs fail for different reasons, a
        // missing colon and a NUL byte.
        EXPECT_EQ(result.err.rfind("user: line 2: ", 0), 0u) << result.err;
        EXPECT_EQ(read_file(dir.file()), two_accounts);
    }
}

// A batch is applied whole or not at all: a NUL byte anywhere fails the
// run at its line, even in a comment line, and even after every account
// line has been read, or before many of them.
TEST(batch, a_nul_byte_anywhere_fails_the_run)
{
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "u" + std::to_string(i) + ":*\n";
    std::string issue;
    for (int i = 0; i < 4000; ++i) {
        // Each line is 19 characters, for instance "u0000:Password0000" and its line end, so 32
        // leaves room for the terminating NUL. The 4000 lines come to 76000 bytes.
        char line[32];
        std::snprintf(line, sizeof line, "u%04d:Password%04d\n", i, i);
        issue += line;
    }
    struct row {
        std::vector<std::string> args;
        // The rows write their NUL bytes in literals with the s suffix, which takes the length
        // from the literal. A plain literal converted to std::string would be cut at the first
        // NUL, and the row would test something else.
        std::string input;
        const char *message;
        const char *why;
    } rows[] = {
        {{"--method=sha256", "--cost=1000"}, "#xxxxxxxxx\0\n"s + issue, "user: line 1: the line holds a NUL byte\n",
         "the issue's batch: a comment with a NUL, then more than one read of accounts"},
        {{"--hashed"}, "#\0\n"s + many, "user: line 1: the line holds a NUL byte\n", "the same, quicker"},
        {{"--hashed"}, many + "# the end\0\n"s, "user: line 20001: the line holds a NUL byte\n",
         "a NUL in a comment after every account"},
        {{}, "joe:pw\n\n#x\0y"s, "user: line 3: the line holds a NUL byte\n", "in a last comment without a line end"},
        {{}, "joe:pw\n\0\n"s, "user: line 2: the line holds a NUL byte\n", "a NUL alone on a line"},
        {{}, "joe:pw\0\nkim:pw\n"s, "user: line 1: the line holds a NUL byte\n", "in an account line"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), two_accounts);
        std::vector<std::string> args = {"--batch", "-a"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        auto result = run_user(dir, args, r.input, environment);
        EXPECT_EQ(result.exit_code, 3);
        // Equality, not a search: the NUL byte must be the only thing reported, with no warning or
        // second message about the other lines.
        EXPECT_EQ(result.err, r.message);
        EXPECT_EQ(result.out, "");
        // Matters most where good accounts come before the NUL, as in the row with 20000 of them:
        // none may have reached the file.
        EXPECT_EQ(read_file(dir.file()), two_accounts);
    }
}

// A password longer than crypt(3) takes is refused with the limit named;
// the longest it takes is stored, for every method.
TEST(batch, passwords_up_to_what_crypt_takes)
{
    for (const char *method : {"des", "sha512"}) {
        SCOPED_TRACE(method);
        scratch_dir dir;
        std::string method_option = std::string("--method=") + method;
        auto refused = run_user(dir, {"--batch", "-a", method_option}, "joe:" + std::string(512, 'p') + "\n",
                                environment);
        EXPECT_EQ(refused.exit_code, 3);
        EXPECT_EQ(refused.err, "user: line 1: Cannot hash the password for `joe': it is 512 bytes long, and crypt(3) "
                               "takes at most 511\n");
        // Uses the same directory and the same name on purpose. Had the refused run stored joe
        // after all, this -a would fail because the name already exists.
        auto taken = run_user(dir, {"-q", "--batch", "-a", method_option}, "joe:" + std::string(511, 'p') + "\n",
                              environment);
        EXPECT_EQ(taken.exit_code, 0) << taken.err;
        // A DES hash depends only on the first 8 bytes, so a match there would say nothing about
        // the other 503. For sha512 the whole password counts, and the match shows that it was not
        // cut.
        if (std::string(method) != "des") {
            EXPECT_TRUE(password_matches(std::string(511, 'p'), stored_hash(dir, "joe")));
        }
    }
}

// Ready hashes are hashed by no method: a stale USER_METHOD, even one that
// names no method, does not fail the run.
TEST(batch, ready_hashes_ignore_the_method_of_the_environment)
{
    for (const char *value : {"USER_METHOD=sha512", "USER_METHOD=no-such-method"}) {
        SCOPED_TRACE(value);
        scratch_dir dir;
        write_file(dir.file(), two_accounts);
        // The environment here is the one variable under test; a change of password needs no
        // default home or shell. The '!' in front makes the new field differ from ann's seeded
        // hash, so the check below cannot pass on an unchanged file.
        auto result = run_user(dir, {"-q", "--batch", "--hashed", "-c"}, "ann:!abl0JrMf6tlhw\n", {value});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(stored_hash(dir, "ann"), "!abl0JrMf6tlhw");
    }
}
