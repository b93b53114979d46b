// The bash completion of user and morvex, driven as bash's programmable
// completion drives it: COMP_WORDS and COMP_CWORD set, the function that
// `complete -p` names called, COMPREPLY read back.

#include "child_process.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// SOURCE_DIR comes from outside this source, as a string that completes this path. The shell
// starts in the scratch directory, so a relative value would be looked up there and not in the
// source tree.
const std::string completion_dir = std::string(SOURCE_DIR) + "/completion";

// Loads bash-completion and the completion file, finds the function
// registered for the command and prints each candidate on a line of its
// own. The cursor is at the end of word COMP_CWORD.
const char *driver = R"(source /usr/share/bash-completion/bash_completion || exit 89
source "$1" || exit 90
command=$2 COMP_CWORD=$3
shift 3
COMP_WORDS=("$@")
COMP_LINE="${COMP_WORDS[*]}"
before_cursor="${COMP_WORDS[*]:0:COMP_CWORD+1}"
COMP_POINT=${#before_cursor}
spec=$(complete -p "$command") || exit 91
function=${spec##*-F }
function=${function%% *}
"$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
)";

// Splits at each line feed. An empty text gives an empty list, which is what lets a row expect {}
// when nothing was printed; a blank line in the middle is kept as an empty string, so an empty
// candidate would show up as a mismatch.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        // A last line without a line feed still counts: the end becomes the text's size, and the
        // step past it below ends the loop.
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Steps over the line feed. For "a\n" the next start is 2, the size, so no empty line
        // follows the last one.
        start = end + 1;
    }
    return lines;
}

// A working directory with three account files: ./passwd, etc/passwd (for
// ETC) and accounts/passwd, which holds what the reading must get right.
// bin/user stands in for the program and leaves a mark if it is ever run.
class completion : public testing::Test {
protected:
    void SetUp() override
    {
        // With an empty path the names below would turn into /etc/passwd and the like at the root
        // of the real file system. A fatal failure here also keeps the test body from running.
        ASSERT_FALSE(scratch.path.empty());
        // "accounts-old" shares its beginning with "accounts", so that completing "acc" has two
        // directories to find.
        for (const char *directory : {"/etc", "/accounts", "/accounts-old", "/bin", "/with space"})
            std::filesystem::create_directory(scratch.path + directory);
        // Each of the three files holds different names, so the candidates alone tell which one
        // was read: "here" means ./passwd, "fromenv" means the directory in ETC.
        write_file(scratch.path + "/passwd", "here:x:100:100:::\n");
        write_file(scratch.path + "/etc/passwd", "fromenv:x:100:100:::\n");
        // The traps are blanks and a tab before "ann", a comment line, an empty line, a name with
        // a blank in it, "jo" being the beginning of "joe", and "kim" with neither a colon nor a
        // line end.
        write_file(scratch.path + "/accounts/passwd",
                   "joe:ab01234567890:100:100::/home/joe:/bin/sh\n"
                   " \tann:ab01234567890:101:101:::\n"
                   "# jim:commented:102:102:::\n"
                   "\n"
                   "jo:ab01234567890:103:103:::\n"
                   "bob smith:ab01234567890:104:104:::\n"
                   "kim");
        // Names with bytes that the shell reads specially, in a directory
        // with a blank.
        write_file(scratch.path + "/with space/passwd",
                   "g*x:x:1::::\ng?x:x:2::::\ng[x:x:3::::\no'k:x:4::::\nd$x:x:5::::\nb\\s:x:6::::\n"
                   "\xc3\xa9" "1:x:7::::\n\xc3\xa9" "2:x:8::::\n$(touch ran):x:9::::\n`touch ran`:x:10::::\n");
        // $0 is the path the script was run by, so a run found through PATH leaves bin/user.ran
        // beside it.
        write_file(scratch.path + "/bin/user", "#!/bin/sh\ntouch \"$0.ran\"\n");
        // The shell's PATH search passes over a file that is not executable; without this the mark
        // could not appear and its absence would prove nothing.
        chmod((scratch.path + "/bin/user").c_str(), 0755);
    }

    // The candidates for `words` with the cursor in word `cword`, sorted.
    std::vector<std::string> candidates(const std::string &command, const std::vector<std::string> &words,
                                        int cword, const std::vector<std::string> &extra_env = {})
    {
        // Each call starts a fresh bash, so no variable or registered completion carries over from
        // one row to the next. The scratch files do persist between the rows of a test.
        program_run run;
        run.path = "/bin/bash";
        // After -c and the script, bash takes the next argument as $0, hence the bare "bash". The
        // completion file, the command and the cursor index then become $1, $2 and $3 of the
        // driver.
        run.args = {"--norc", "--noprofile", "-c", driver, "bash", completion_dir + "/" + command, command,
                    std::to_string(cword)};
        // These must come last: the driver drops its first three arguments and takes the rest as
        // COMP_WORDS, so words[0] is the command's own name and `cword` counts from it.
        run.args.insert(run.args.end(), words.begin(), words.end());
        // The scratch bin comes first, so a call of `user` would reach the script that leaves the
        // mark. HOME is the scratch directory so that ~/accounts leads to the test's file.
        run.env = {"PATH=" + scratch.path + "/bin:/usr/bin:/bin", "HOME=" + scratch.path};
        run.env.insert(run.env.end(), extra_env.begin(), extra_env.end());
        // Relative names in the rows, and the plain ./passwd, are found from here.
        run.cwd = scratch.path;
        program_result result = run_program(run);
        // The driver's codes tell which step failed: 89 loading bash-completion, 90 the completion
        // file, 91 finding the registration. Having no candidates is a success, since the driver's
        // last test is then true and printf is skipped.
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The exit code is that of the driver's last line, so an error message from inside the
        // completion function would be noticed only here.
        EXPECT_EQ(result.err, "");
        std::vector<std::string> lines = lines_of(result.out);
        // Rows need not know the order in which candidates are offered, but their expected lists
        // must be in byte order: "--version" before "-a", and "-h" before "/c". Duplicates are
        // kept, so a name offered twice fails.
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    scratch_dir scratch;
};

using list = std::vector<std::string>;

} // namespace

// Which file the names come from, and how they are read from it.
TEST_F(completion, user_account_names)
{
    struct row {
        list words;
        list env;
        // Names in the form put on the command line, quoting included, not as they stand in the
        // file.
        list expected;
        const char *why;
        int cword = -1; // the word with the cursor; -1 is the last
    };
    // All names of accounts/passwd, in sorted order; "jim" is missing because his line is a
    // comment.
    const list accounts = {"ann", "bob\\ smith", "jo", "joe", "kim"};
    const row rows[] = {
        {{"user", "-l", ""}, {}, {"here"}, "no -d and no ETC: ./passwd"},
        {{"user", "-l", ""}, {"ETC=etc"}, {"fromenv"}, "ETC names the directory"},
        {{"user", "-l", ""}, {"ETC="}, {}, "ETC set to empty text means /passwd, which is not there"},
        {{"user", "-d", "accounts", "-r", ""}, {"ETC=etc"}, accounts, "-d wins over ETC"},
        {{"user", "-r", "j", "-d", "accounts"}, {}, {"jo", "joe"}, "a -d after the cursor counts too", 2},
        {{"user", "-d", "etc", "-c", "-d", "accounts", ""}, {}, accounts, "the last -d wins"},
        {{"user", "--directory", "=", "accounts", "-t", ""}, {}, accounts, "--directory=DIR, split at ="},
        {{"user", "--dir", "accounts", "-t", ""}, {}, accounts, "an abbreviated --directory DIR"},
        {{"user", "-d", "accounts", "--method", "sha512", "-c", ""}, {}, accounts, "--method's value is no name"},
        {{"user", "-d", "accounts", "--modify", "--shell", "/bin/sh", "j"}, {}, {"jo", "joe"},
         "--modify takes names of the file; --shell's value is no name"},
        {{"user", "-d", "accounts", "--uid=5", "--lock", "a"}, {}, {"ann"}, "--lock; a value joined by ="},
        {{"user", "-d", "accounts", "--unl", "k"}, {}, {"kim"}, "an abbreviated --unlock"},
        {{"user", "-d", "accounts", "--batch", "-c", ""}, {}, {}, "--batch reads its names from standard input"},
        {{"user", "-qdaccounts", "-l", "a"}, {}, {"ann"}, "-d grouped, its directory attached"},
        {{"user", "-d", "~/accounts", "-l", "k"}, {}, {"kim"}, "~ stands for HOME; a last line without end"},
        {{"user", "-l", "-d", "accounts", "#"}, {}, {}, "comment lines hold no account"},
        {{"user", "-d", "accounts", "-l", "bob"}, {}, {"bob\\ smith"}, "a name with a blank comes quoted"},
        {{"user", "-d", "accounts", "-a", ""}, {}, {}, "-a takes new names"},
        {{"user", "-d", "accounts", "-l", "-a", ""}, {}, {}, "the last command option wins"},
        {{"user", "-d", "accounts", "-a", "--remove", ""}, {}, accounts, "an abbreviation of --remove is r"},
        {{"user", "-d", "accounts", ""}, {}, {}, "no command, no names"},
        {{"user", "-d", "missing", "-l", ""}, {}, {}, "no file, no names"},
        {{"user", "-l", "--", "-d", "accounts", ""}, {}, {"here"}, "after -- a -d is a name"},
        {{"user", "-d", "accounts", "--check", "j"}, {}, {"jo", "joe"}, "--check takes names"},
        {{"user", "-f", "accounts/passwd", "-l", "j"}, {"ETC=etc"}, {"jo", "joe"}, "-f names the file itself"},
        {{"user", "--file=accounts/passwd", "--format", "dovecot", "-r", "k"}, {}, {"kim"},
         "--file=FILE; --format's value is no name"},
        {{"user", "-qfaccounts/passwd", "-l", "a"}, {}, {"ann"}, "-f grouped, its file attached"},
        {{"user", "-d", "accounts", "--che", "--local", "k"}, {}, {"kim"}, "--check abbreviated, with --local"},
        {{"user", "-d", "accounts", "--ch", "k"}, {}, {}, "--ch is --change or --check: no command"},
        {{"user", "-d", "accounts", "--check", "-a", ""}, {}, {}, "a later command option wins over --check"},
        {{"user", "-d", "with\\ space", "-l", "g\\*"}, {}, {"g\\*x"}, "an escaped *; the directory's blank escaped"},
        {{"user", "-d", "\"with space\"", "-l", "g\\?"}, {}, {"g\\?x"}, "an escaped ?; the directory quoted"},
        {{"user", "-d", "with\\ space", "-l", "'g['"}, {}, {"g\\[x"}, "a [ in quotes"},
        {{"user", "-d", "with\\ space", "-l", "o\\'"}, {}, {"o\\'k"}, "an escaped quote"},
        {{"user", "-d", "with\\ space", "-l", "d\\$"}, {}, {"d\\$x"}, "an escaped $"},
        {{"user", "-d", "with\\ space", "-l", "b\\\\"}, {}, {"b\\\\s"}, "an escaped backslash"},
        {{"user", "-d", "with\\ space", "-l", "\xc3\xa9"}, {"LC_ALL=C"}, {"\xc3\xa9" "1", "\xc3\xa9" "2"},
         "UTF-8 names in the C locale come as they are, not as an open $'"},
        {{"user", "-d", "with\\ space", "-l", "\\$\\("}, {}, {"\\$\\(touch\\ ran\\)"}, "a name's $( is text"},
        {{"user", "-d", "with\\ space", "-l", "\"$(touch"}, {}, {}, "a typed $( runs nothing"},
        {{"user", "-d", "with\\ space", "-l", "'o"}, {}, {"o'k"}, "after an open quote readline quotes the names"},
        {{"user", "-d", "with\\ space", "-l", "\\`"}, {}, {"\\`touch\\ ran\\`"}, "a name's backquotes are text"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        // For {"user", "-l", ""} this gives 2, the empty word being completed. The row with cword
        // 2 puts the cursor on "j", with -d and its directory still to the right.
        int cword = r.cword >= 0 ? r.cword : static_cast<int>(r.words.size()) - 1;
        EXPECT_EQ(candidates("user", r.words, cword, r.env), r.expected);
    }
    // One look after the loop covers every row, as a mark left by any of them stays in the scratch
    // directory.
    EXPECT_FALSE(std::filesystem::exists(scratch.path + "/bin/user.ran")) << "completion ran user";
    // The names $(touch ran) and `touch ran` would create this file in the working directory if
    // the shell ever evaluated them.
    EXPECT_FALSE(std::filesystem::exists(scratch.path + "/ran")) << "completion ran a name";
}

// Options, and directories where -d wants one.
TEST_F(completion, user_options_and_directories)
{
    struct row {
        list words;
        list expected;
        const char *why;
    };
    const list directories = {"accounts", "accounts-old"};
    // The last row expects the directories only: ./passwd is a plain file and must not appear.
    // "with space" is expected without a backslash there, unlike the account names above.
    const row rows[] = {
        {{"user", "-"},
         {"--add", "--batch", "--change", "--check", "--comment", "--cost", "--directory", "--extra", "--file",
          "--first-uid", "--format", "--gid", "--hashed", "--help", "--home", "--list", "--local", "--lock",
          "--method", "--modify", "--non-unique", "--quiet", "--remove", "--set-extra", "--shell", "--stdin",
          "--test", "--uid", "--unlock", "--unset-extra", "--version", "-a", "-c", "-d", "-f", "-h", "-l", "-o",
          "-q", "-r", "-t", "-v"},
         "every option"},
        {{"user", "joe", "--re"}, {"--remove"}, "long options after a name"},
        {{"user", "--st"}, {"--stdin"}, "passwords from standard input"},
        {{"user", "--s"}, {"--set-extra", "--shell", "--stdin"}, "three options begin so"},
        {{"user", "--ch"}, {"--change", "--check"}, "--check beside --change"},
        {{"user", "--ho", "acc"}, directories, "directories after --home"},
        {{"user", "--home", "=", "acc"}, directories, "--home=DIR"},
        {{"user", "--uid", ""}, {}, "nothing to offer for a number"},
        {{"user", "--comment", "=", ""}, {}, "nor for a comment"},
        {{"user", "--method", "sha"}, {"sha256", "sha512"}, "the hash methods after --method"},
        {{"user", "--method", "=", "y"}, {"yescrypt"}, "--method=NAME"},
        {{"user", "-l", "--", "-"}, {}, "after -- nothing is an option"},
        {{"user", "-d", "acc"}, directories, "-d DIR"},
        {{"user", "--format", "=", "d"}, {"dovecot"}, "the formats after --format"},
        {{"user", "--format", "p"}, {"passwd", "proftpd"}, "--format NAME"},
        {{"user", "--set-extra", ""}, {}, "nothing to offer for an extra field"},
        {{"user", "-f", "pas"}, {"passwd"}, "files after -f"},
        {{"user", "--file", "=", "pas"}, {"passwd"}, "--file=FILE"},
        {{"user", "-qd", "acc"}, directories, "-d at the end of a group"},
        {{"user", "--directory", "=", "acc"}, directories, "--directory=DIR"},
        {{"user", "--direc", "acc"}, directories, "abbreviated --directory DIR"},
        {{"user", "--directory", "="}, {"accounts", "accounts-old", "bin", "etc", "with space"}, "right after the ="},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(candidates("user", r.words, static_cast<int>(r.words.size()) - 1), r.expected);
    }
}

// morvex looks only at its first argument: /c, or --help, -h, --version as
// the one argument; after /c come the command processor's arguments, left to
// bash's file-name completion.
TEST_F(completion, morvex)
{
    struct row {
        list words;
        list expected;
        const char *why;
    };
    // The driver calls the function directly, so bash's own fallback to file names does not take
    // part; the rows that leave the work to it can only show an empty list.
    const row rows[] = {
        {{"morvex", ""}, {"--help", "--version", "-h", "/c"}, "every first argument"},
        {{"morvex", "/"}, {"/c"}, "a prefix"},
        {{"morvex", "-"}, {"--help", "--version", "-h"}, "the options"},
        {{"morvex", "--v"}, {"--version"}, "a long option's prefix"},
        {{"morvex", "x"}, {}, "bridge mode takes no arguments"},
        {{"morvex", "--help", ""}, {}, "help only as the one argument"},
        {{"morvex", "/c", ""}, {}, "the command processor's arguments: file names"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(candidates("morvex", r.words, static_cast<int>(r.words.size()) - 1), r.expected);
    }

    // The driver cuts the registration down to the function's name and so never sees its options.
    // This second run prints the registration itself, with the completion file loaded on its own,
    // without the driver's bash-completion step.
    program_run run;
    run.path = "/bin/bash";
    run.args = {"--norc", "--noprofile", "-c", "source \"$1\" && complete -p morvex", "bash",
                completion_dir + "/morvex"};
    run.env = base_environment();
    program_result result = run_program(run);
    // "-o default" is what makes bash complete file names when the function offers nothing, as
    // after /c. Without it the rows above would still pass, but those arguments would get no
    // completion.
    EXPECT_EQ(result.out, "complete -o default -F _morvex morvex\n");
}
