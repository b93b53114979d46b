// The audit of the account file: which finding each kind of line gets, how
// replacements name the line that wins, and `user --check` as a run.

#include "account_check.h"
#include "password_field.h"
#include "passwords.h"

#include "child_process.h"
#include "processes.h"
#include "scratch_files.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// The stand-in for the system's record of user number 0.
const account_entry builtin{"root", "*", 0, 0, "Super User", "/root", "/bin/sh"};

// A DES hash (of "pw"), an SHA-512 hash at the default rounds and a
// yescrypt one: well-formed, as crypt(3) writes them.
const std::string des = "abzlUXK5ed5rs";
// Shape: `$6$`, a salt of 16 characters, `$`, then 86 characters of checksum. 64 bytes fill 85
// characters and 2 bits of the 86th, so that last one can only be `.`, `/`, `0` or `1`; rows below
// put a `z` there to set the unused bits.
const std::string sha512 = "$6$5Qk/5Qk/5Qk/5Qk/$Vpexfyr.iWG6DGe91B/K43cIFSccM2mqHU92grAeOdlICkxBSR9hx7z2BNevWBIYP9yq5LOvIOvVuCOL3U7VL/";
// The 43 characters after the last `$` hold 258 bits for a 256-bit checksum, so here too the last
// character has two bits that must be zero. The final `.` stands for 0; a row below turns it into
// `z`.
const std::string yescrypt = "$y$j9T$5Qk/5Qk/5Qk/5Qk/5Qk/5.$2omBBBfCyuT8039MzslFLVknCIuNOZ2GceNr0U7UYC.";

// The findings of `text` as "LINE:word", in order.
std::vector<std::string> words_of(const std::string &text, const check_settings &settings = {})
{
    // Only the line number and the word are kept, so the tables that use this do not depend on the
    // wording of messages. The wording is tested where replacements and whole runs are.
    std::vector<std::string> words;
    // The loop may iterate over `findings` of a temporary result because it is a data member:
    // binding the range to it keeps the whole result alive until the loop ends. An accessor
    // function returning a reference would not give that guarantee.
    for (const finding &f : check_account_text(text, builtin, settings).findings)
        words.push_back(std::to_string(f.line) + ":" + finding_word(f.kind));
    // The order and any repeats are kept, so a line with two bad numbers must yield `1:malformed`
    // twice, and a test fails if findings come out in another order.
    return words;
}

using list = std::vector<std::string>;

} // namespace

// Each kind of line and the finding words it gets; a sound line gets none.
TEST(account_check, finding_words_by_line)
{
    struct row {
        // This is a std::string and not a C string because the last row holds a NUL byte in the
        // middle. That row's literal needs its `s` suffix too: without it the text would end at
        // the NUL and the junk behind it would never reach the check.
        std::string text;
        list expected;
        const char *why;
    };
    // Some rows cut this by position. `$6$` takes 3 characters, the salt 16 and the next `$` 1, so
    // `s.substr(20)` is the bare checksum, which one row sets behind a salt of 20 characters.
    // Dropping the last character leaves a checksum of 85.
    const std::string s = sha512;
    const row rows[] = {
        {"ann:" + s + ":100:100:Ann:/home/ann:/bin/sh\n", {}, "a sound line"},
        {"ann:" + yescrypt + ":100:100:::\n", {}, "yescrypt, judged by crypt(3) itself"},
        {"root:" + s + ":0:0:::\n", {}, "a line that takes over the system's record is no replacement"},
        {"", {}, "an empty file"},
        {"# one\n\n  \t\n# two\nann:" + s + ":100:100:::\n\n", {"1:dropped", "6:dropped"},
         "one finding per run of comments and blank lines"},
        {"ann:" + s + ":100:100:::\r\n\r\n", {"2:dropped"}, "a lone carriage return is a blank line"},
        {"ann:" + s + ":100:100\n", {"1:malformed"}, "fewer than 7 fields"},
        {"ann:" + s + ":100:100:a:b:c:userdb_quota_rule=*:storage=1G\n", {}, "fields after the seventh are kept by a save: no finding"},
        {"ann\n", {"1:malformed", "1:empty-password"}, "a bare name: no password either"},
        {"ann:" + s + ":12abc:100:::\n", {"1:malformed"}, "text after a number"},
        {"ann:" + s + "::100:::\n", {"1:malformed"}, "an empty uid reads as 0"},
        {"ann:" + s + ":100: 7:::\n", {"1:malformed"}, "a blank before a number"},
        {"ann:" + s + ":100:+7:::\n", {"1:malformed"}, "a plus sign, which a save drops"},
        {"ann:" + s + ":99999999999:100:::\n", {"1:malformed"}, "a number beyond 32 bits"},
        {"ann:" + s + ":2147483648:-2147483649:::\n", {"1:malformed", "1:malformed"}, "just beyond both limits"},
        {"ann:" + s + ":2147483647:0:::\nbob:" + s + ":007:-0:::\n", {},
         "the upper limit, leading zeros and a minus zero are numbers"},
        {"neg:" + s + ":-1:-1:::\nmin:" + s + ":-2147483648:5:::\n", {"1:malformed", "1:malformed", "2:malformed"},
         "a negative uid or gid, which readers take as a number near 4294967295"},
        {"ann:" + s + ":100:100:::\nbob:" + s + ":101:101:::\nann:" + s + ":102:102:::\n", {"1:replaced"},
         "a later line with the same name"},
        {"ann:" + s + ":100:100:::\nbob:" + s + ":100:101:::\n", {"1:replaced"}, "a later line with the same uid"},
        {"ann:" + s + ":0:0:::\nbob:" + s + ":0:0:::\n", {"1:replaced"},
         "the line that took over user number 0 is replaced in turn"},
        {"ann::100:100:::\n", {"1:empty-password"}, "an empty password field"},
        {"ann:!" + s + ":100:100:::\n", {"1:locked"}, "a locked sound hash"},
        {"ann:!:100:100:::\nbob:!!:101:101:::\n", {"1:locked", "2:locked"}, "locked with nothing behind"},
        {"ann:!" + des + ":100:100:::\n", {"1:locked", "1:weak-hash"}, "the weak hash behind a lock still counts"},
        {"ann:*:100:100:::\nbob:*LK*:101:101:::\n", {"1:disabled", "2:disabled"}, "disabled accounts"},
        {"ann:" + des + ":100:100:::\n", {"1:weak-hash"}, "DES"},
        {"ann:_J9..abcdXVaFrDSQNBU:100:100:::\n", {"1:weak-hash"}, "BSDi extended DES"},
        {"ann:$1$5Qk/5Qk/$fYuLOK1J5cVBrlI281ID1.:100:100:::\n", {"1:weak-hash"}, "MD5"},
        {"ann:$6$rounds=4999$5Qk/5Qk/$Vpexfyr.iWG6DGe91B/K43cIFSccM2mqHU92grAeOdlICkxBSR9hx7z2BNevWBIYP9yq5LOvIOvVuCOL3U7VL/:1:1:::\n",
         {"1:weak-hash"}, "sha-crypt below its default rounds"},
        {"ann:$6$rounds=5000$5Qk/5Qk/$Vpexfyr.iWG6DGe91B/K43cIFSccM2mqHU92grAeOdlICkxBSR9hx7z2BNevWBIYP9yq5LOvIOvVuCOL3U7VL/:1:1:::\n",
         {}, "sha-crypt at its default rounds, written out"},
        {"ann:$2b$04$/uaF/uaF/uaF/uaF/uaF/uI6OvKlaTOk3ln0m.b0odSA3a/u4Lm46:1:1:::\n", {"1:weak-hash"},
         "bcrypt below its default cost"},
        {"ann:$2b$05$/uaF/uaF/uaF/uaF/uaF/uI6OvKlaTOk3ln0m.b0odSA3a/u4Lm46:1:1:::\n", {}, "bcrypt at its default cost"},
        {"ann:$3$$8846f7eaee8fb117ad06bdd830b7586c:1:1:::\n", {"1:weak-hash"}, "an NT hash"},
        {"root:x:0:0:::\nann:!*:100:100:::\n", {"1:disabled", "2:locked"},
         "the placeholder of the system's record, which every save writes, is no fault"},
        {"ann:secret:100:100:::\n", {"1:bad-hash"}, "a password in the clear"},
        {"ann:" + des.substr(0, 12) + ":100:100:::\n", {"1:bad-hash"}, "a DES hash cut short"},
        {"ann:" + s.substr(0, s.size() - 1) + ":100:100:::\n", {"1:bad-hash"}, "an SHA-512 hash cut short"},
        {"ann:$6$rounds=999$5Qk/5Qk/$Vpexfyr.iWG6DGe91B/K43cIFSccM2mqHU92grAeOdlICkxBSR9hx7z2BNevWBIYP9yq5LOvIOvVuCOL3U7VL/:1:1:::\n",
         {"1:bad-hash"}, "rounds that crypt(3) refuses"},
        {"ann:" + yescrypt + "x:100:100:::\n", {"1:bad-hash"}, "a yescrypt hash one too long"},
        {"ann:$apr1$abc$defghijklmnopqrstuvwx.:100:100:::\n", {"1:weak-hash"}, "Apache's MD5, which nginx takes"},
        {"ann:$apr1$abc$defghijklmnopqrstuvwxy:100:100:::\n", {"1:bad-hash"}, "Apache's MD5 with unused bits set"},
        {"ann:{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=:100:100:::\n", {"1:weak-hash"}, "htpasswd -s, which nginx takes"},
        {"ann:{SSHA}3d9jLuLeTZQCSS7QgDB+GEw4y1FzYWx0:100:100:::\n", {"1:weak-hash"}, "salted SHA-1, which nginx takes"},
        {"ann:{SHA}qUqP5cyx:100:100:::\n", {"1:bad-hash"}, "a {SHA} field cut short"},
        {"ann:{PLAIN}hunter2:100:100:::\n", {"1:clear-text"}, "a clear-text password, which nginx takes"},
        {"ann:!{PLAIN}hunter2:100:100:::\n", {"1:locked", "1:clear-text"}, "clear text behind a lock still counts"},
        {"ann:{SHA512-CRYPT}" + s + ":100:100:::\n", {}, "a good hash behind Dovecot's name"},
        {"ann:{SHA512-CRYPT}!" + s + ":100:100:::\n", {"1:locked"}, "locked behind the name"},
        {"ann:{MD5-CRYPT}" + s + ":100:100:::\n", {"1:bad-hash"}, "a name of another method"},
        {"ann:{SHA512-CRYPT}*:100:100:::\n", {"1:disabled"}, "`*' behind the name closes it as a bare one does"},
        {"ann:{CRYPT}abl0JrMf6tlhw:100:100:::\n", {"1:weak-hash"}, "DES behind {CRYPT} is still DES"},
        {"ann:{CLEARTEXT}hunter2:100:100:::\n", {"1:clear-text"}, "Dovecot's other name of clear text"},
        {"ann:{ARGON2ID}$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA:100:100:::\n", {"1:bad-hash"},
         "an Argon2id string whose hash is 4 bytes, which libsodium (and so Dovecot) cannot read"},
        {"ann:{ARGON2ID}$argon2id$v=19$m=65536,t=3,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA:100:100:::\n",
         {"1:other-scheme"}, "a strong scheme that only Dovecot takes"},
        {"ann:{SSHA512}c2FsdHNhbHQ=:100:100:::\n", {"1:bad-hash"},
         "salted SHA-512 shorter than its digest: Dovecot refuses it"},
        {"ann:{SSHA512}" + std::string(88, 'A') + "c2FsdA==:100:100:::\n", {"1:weak-hash"}, "one round of salted SHA-512"},
        {"ann:$6$saltsaltsaltsaltsalt$" + s.substr(20) + ":1:1:::\n", {"1:bad-hash"},
         "a sha512 salt of 20 characters: crypt(3) writes back 16"},
        {"ann:$6$rounds=01000$5Qk/5Qk/$Vpexfyr.iWG6DGe91B/K43cIFSccM2mqHU92grAeOdlICkxBSR9hx7z2BNevWBIYP9yq5LOvIOvVuCOL3U7VL/:1:1:::\n",
         {"1:bad-hash"}, "rounds with a leading zero"},
        {"ann:$6$rounds=1000000000$5Qk/5Qk/$Vpexfyr.iWG6DGe91B/K43cIFSccM2mqHU92grAeOdlICkxBSR9hx7z2BNevWBIYP9yq5LOvIOvVuCOL3U7VL/:1:1:::\n",
         {"1:bad-hash"}, "rounds beyond crypt(3)'s largest"},
        {"ann:$1$0123456789$fYuLOK1J5cVBrlI281ID1.:100:100:::\n", {"1:bad-hash"}, "an md5 salt of 10 characters"},
        {"ann:$y$jzT$5Qk/5Qk/5Qk/5Qk/5Qk/5.$2omBBBfCyuT8039MzslFLVknCIuNOZ2GceNr0U7UYC.:100:100:::\n", {"1:bad-hash"},
         "yescrypt parameters that crypt(3) refuses"},
        {"ann:$2b$05$/uaF/uaF/uaF/uaF/uaF/vI6OvKlaTOk3ln0m.b0odSA3a/u4Lm46:1:1:::\n", {"1:bad-hash"},
         "a bcrypt salt whose last character has unused bits set"},
        {"ann:" + des.substr(0, 12) + "t:100:100:::\nbob:" + s.substr(0, s.size() - 1) + "z:101:101:::\ncat:"
             + yescrypt.substr(0, yescrypt.size() - 1) + "z:102:102:::\ndan:$2b$05$/uaF/uaF/uaF/uaF/uaF/uI6OvKlaTOk3ln0m.b0odSA3a/u4Lm47:1:1:::\n",
         {"1:bad-hash", "2:bad-hash", "3:bad-hash", "4:bad-hash"},
         "a last checksum character with unused bits set: DES, SHA-512, yescrypt, bcrypt"},
        {" ann:" + s + ":100:100:::\n", {"1:bad-name"}, "blanks before the name"},
        {"an n:" + s + ":100:100:::\n", {"1:bad-name"}, "a blank in the name"},
        {"-ann:" + s + ":100:100:::\n+bob:" + s + ":101:101:::\n", {"1:bad-name", "2:bad-name"}, "a leading - or +"},
        {"Ann:" + s + ":100:100:::\n", {"1:upper-case-name"}, "upper case, which -a takes: information"},
        {"-Ann:" + s + ":100:100:::\n", {"1:bad-name", "1:upper-case-name"}, "upper case in a bad name"},
        {"\tann:" + s + ":100:100:::\n", {"1:bad-name"}, "a tab before the name"},
        {std::string(33, 'a') + ":" + s + ":100:100:::\n" + std::string(32, 'b') + ":" + s + ":101:101:::\n",
         {"1:bad-name"}, "33 bytes are too long, 32 are not"},
        {"a\x1b[2jb:" + s + ":100:100:::\n\xc3\xa9:" + s + ":101:101:::\n", {"1:bad-name", "2:bad-name"},
         "a control byte; a byte of UTF-8"},
        {":" + s + ":100:100:::\n", {"1:bad-name"}, "an empty name"},
        {"ann:" + s + ":100:100:::\0junk:x:9\n"s, {"1:malformed"}, "a NUL byte ends the line, as the load reads it"},
    };
    // Each row runs with the default settings: no names given, so comment runs are told, and uids
    // must be unique, so a repeated uid counts as a replacement.
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        // EXPECT and not ASSERT, so one failing row does not hide the rows after it; the trace
        // above tells which row it was.
        EXPECT_EQ(words_of(r.text), r.expected);
    }
}

// A replaced line names the line that replaces it, by which rule, and the
// line that is finally kept in its place; with a name and a uid matching
// different entries, the lower one is replaced, as the load does it.
TEST(account_check, replacements_name_the_winner)
{
    // The passwords are empty to keep the lines short. Each line therefore also gets an
    // `empty-password` finding, which the loops below filter out by kind.
    const std::string text = "ann::100:100:::\n"    // 1
                             "bob::101:101:::\n"    // 2
                             "ann::102:102:::\n"    // 3: replaces 1 by name
                             "cat::102:103:::\n"    // 4: replaces 3 by uid
                             "dan::104:104:::\n"    // 5
                             "dan::101:105:::\n";   // 6: name matches 5, uid matches 2: 2 is replaced
    check_result result = check_account_text(text, builtin, {});
    list replaced;
    // The name and the text are compared along with the line number, since the message must name
    // the right winner and the right rule.
    for (const finding &f : result.findings)
        if (f.kind == finding_kind::replaced)
            replaced.push_back(std::to_string(f.line) + " " + std::string(f.name) + ": " + std::string(f.text));
    EXPECT_EQ(replaced, (list{"1 ann: line 3 replaces it (same name); line 4 is the one kept",
                              "2 bob: line 6 replaces it (same uid 101): writing runs refuse, --non-unique keeps both",
                              "3 ann: line 4 replaces it (same uid 102): writing runs refuse, --non-unique keeps both"}));

    // --non-unique: lines match by name only; a uid that an earlier line
    // of another name has is information, and in file order.
    check_result by_name = check_account_text(text, builtin, {.non_unique = true});
    list found;
    for (const finding &f : by_name.findings)
        if (f.kind == finding_kind::replaced || f.kind == finding_kind::shared_uid)
            found.push_back(std::to_string(f.line) + " " + std::string(f.name) + " " + finding_word(f.kind) + ": "
                            + std::string(f.text));
    EXPECT_EQ(found, (list{"1 ann replaced: line 3 replaces it (same name)",
                           "4 cat shared-uid: uid 102 is also line 3's (ann)",
                           "5 dan replaced: line 6 replaces it (same name)",
                           "6 dan shared-uid: uid 101 is also line 2's (bob)"}));
    // A shared uid must stay information, because a fault would change the exit status of a check
    // run with --non-unique.
    EXPECT_FALSE(is_fault(finding_kind::shared_uid));
}

// Every hash that crypt(3) makes for the methods that `user` offers is one
// that the check takes as verifiable, and each hash it calls unverifiable
// is one that crypt(3) indeed never matches with the right password.
TEST(account_check, unverifiable_means_crypt_never_matches)
{
    // The empty prefix asks crypt_gensalt for traditional DES, the one method here whose hashes do
    // not start with `$`.
    for (const char *prefix : {"", "$1$", "$5$", "$6$", "$y$", "$2b$"}) {
        SCOPED_TRACE(prefix);
        // Fixed bytes in place of random ones give the same salts, and so the same hashes, on each
        // run, which makes a failure repeatable.
        char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // A count of 0 picks the method's default cost. The setting lies in static storage that
        // the next crypt_gensalt call overwrites, so it is used up within this turn of the loop.
        const char *setting = crypt_gensalt(prefix, 0, bytes, sizeof bytes);
        // crypt_gensalt returns null for a method that the installed library does not offer; the
        // test has to stop here, before the pointer is used as a setting.
        ASSERT_NE(setting, nullptr);
        const std::string hash = hash_password("right pw", setting);
        // The control: if the right password did not match the whole hash, a mismatch on the
        // damaged forms below would prove nothing.
        ASSERT_TRUE(password_matches("right pw", hash));
        // Four stored forms: the whole hash, one character short at the end, one too many, and one
        // short at the front, which for the `$` methods breaks the prefix.
        for (const std::string &stored : {hash, hash.substr(0, hash.size() - 1), hash + "a", hash.substr(1)}) {
            SCOPED_TRACE(stored);
            list words = words_of("ann:" + stored + ":100:100:::\n");
            // The list must be exactly this one word. A whole DES or MD5 hash may well get
            // `weak-hash`, but that is a verdict on strength and still means the hash can be
            // verified.
            bool unverifiable = words == list{"1:bad-hash"};
            // The comparison works in both directions: it fails when the check condemns a hash
            // that would let the user in, and also when it passes one that no longer matches the
            // right password.
            EXPECT_EQ(unverifiable, !password_matches("right pw", stored)) << testing::PrintToString(words);
        }
    }
}

// With names, only the lines of those names: their replacements too, but no
// comment runs; a name without a line is told.
TEST(account_check, names_given)
{
    const std::string text = "# comment\n"
                             "ann::100:100:::\n"
                             "bob:x:101:101:::\n"
                             "ann:" + des + ":102:102:::\n";
    check_settings settings{.names = {"ann", "kim"}};
    check_result result = check_account_text(text, builtin, settings);
    EXPECT_EQ(words_of(text, settings), (list{"2:empty-password", "2:replaced", "4:weak-hash"}));
    // The flags run parallel to the names in the settings: index 0 is ann, found, and index 1 is
    // kim, who has no line.
    EXPECT_EQ(result.name_found, (std::vector<bool>{true, false}));
}

// What a person sees: one line per finding, names and texts escaped, the
// summary, and the exit status by the worst finding.
TEST(account_check, runs_and_statuses)
{
    struct row {
        std::string text;
        list args;
        // The whole of standard output, with the path of the scratch file shortened to `passwd` so
        // that it does not vary from run to run.
        std::string out;
        int status;
        const char *why;
    };
    // The status follows the faults and not the number of findings: a dropped comment and a
    // disabled account give 2 findings, 0 faults and status 0, while one empty password is enough
    // for 3. In the escape row each backslash is doubled for C++, so `\\x1b` is the four visible
    // characters that the program prints, not the control byte.
    const row rows[] = {
        {"# accounts\nann:" + sha512 + ":100:100:::\nbob:*:101:101:::\n",
         {},
         "passwd:1: : dropped: a comment or blank line, which a save drops\n"
         "passwd:3: bob: disabled: disabled (`*'): no password is accepted\n"
         "passwd: 2 findings, 0 faults: 1 dropped, 1 disabled\n",
         0, "only information: status 0"},
        {"ann::100:100:::\nbob:*:101:101:::\n",
         {"-q"},
         "passwd:1: ann: empty-password: the password field is empty: pam_pwdfile lets in any password, "
         "nginx and user -t none\n"
         "passwd:2: bob: disabled: disabled (`*'): no password is accepted\n",
         3, "a fault: status 3; -q drops the summary"},
        {"a\x1b]0;x\x07\\:" + sha512 + ":100:100:::\n",
         {},
         "passwd:1: a\\x1b]0;x\\x07\\\\: bad-name: a byte outside printable ASCII (\\x1b)\n"
         "passwd: 1 finding, 1 fault: 1 bad-name\n",
         3, "a terminal control sequence in a name is shown escaped"},
        {"ann:" + sha512 + ":100:100::/nonexistent/ann:/bin/sh\n",
         {"--local"},
         "passwd:1: ann: no-home: home /nonexistent/ann does not exist here\n"
         "passwd: 1 finding, 0 faults: 1 no-home\n",
         0, "--local: a missing home is information"},
        {"ann:" + sha512 + ":100:100::/nonexistent/ann:/bin/sh\n", {}, "passwd: no findings\n", 0,
         "without --local homes are not looked at"},
        {"ann:" + sha512 + ":100:100:::\n", {"ann"}, "passwd: no findings\n", 0, "a sound account by name"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), r.text);
        list args = {"--check"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        auto result = run_user(dir, args);
        std::string out = result.out;
        // Each turn replaces one occurrence and searches again from the start. The loop ends
        // because the short word put in does not contain the full path.
        for (std::size_t at; (at = out.find(dir.file())) != std::string::npos;)
            out.replace(at, dir.file().size(), "passwd");
        EXPECT_EQ(out, r.out);
        // Findings are the result of the run and belong on standard output, even when they make
        // the status 3; standard error stays empty.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, r.status);
        // The text is compared byte for byte, so a rewrite that only dropped a comment or tidied a
        // line would show.
        EXPECT_EQ(read_file(dir.file()), r.text) << "the check wrote the file";
        EXPECT_EQ(directory_names(dir.path), list{"passwd"}) << "no lock file, no temporary file";
    }
}

// A missing file fails ("no findings" would call it sound); a name without
// a line fails; an account file that exists but cannot be read fails with
// the reason.
TEST(account_check, files_that_cannot_be_checked)
{
    {
        scratch_dir dir;
        // This runs before anything is written to the directory, so the account file does not
        // exist yet.
        auto missing = run_user(dir, {"--check"});
        EXPECT_EQ(missing.exit_code, 3);
        EXPECT_EQ(missing.out, "");
        EXPECT_EQ(missing.err, "user: cannot check " + dir.file() + ": no such file\n");

        write_file(dir.file(), "ann:" + sha512 + ":100:100:::\n");
        // ann's line is sound and kim has none: one missing name is enough to fail the run, even
        // next to a name that was found.
        auto unknown = run_user(dir, {"--check", "-q", "ann", "kim"});
        EXPECT_EQ(unknown.exit_code, 3);
        EXPECT_EQ(unknown.err, "user: no line of " + dir.file() + " holds the account `kim'\n");
    }

    struct row {
        // A plain function pointer is enough because the lambdas capture nothing. They must return
        // void, since a failing ASSERT leaves its function with a bare `return`; it ends only the
        // lambda, not the test.
        void (*make)(const std::string &file);
        std::string message;  // after "user: cannot read the account file: "; {file} is the file
        const char *why;
    };
    // Opening a FIFO for reading normally blocks until a writer appears, so a check that simply
    // opened the path would hang in that row. The link's target `passwd` is relative and resolves
    // in the link's own directory, which leads back to the link.
    const row rows[] = {
        {[](const std::string &file) { ASSERT_EQ(mkdir(file.c_str(), 0755), 0); }, "{file} is not a regular file",
         "a directory"},
        {[](const std::string &file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "{file} is not a regular file",
         "a FIFO, never waited on"},
        {[](const std::string &file) { ASSERT_EQ(symlink("passwd", file.c_str()), 0); },
         "open {file}: Too many levels of symbolic links", "a link to itself"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        r.make(dir.file());
        auto result = run_user(dir, {"--check"});
        std::string message = r.message;
        // The 6 is the length of `{file}`. Each message must contain the placeholder: without it
        // find returns npos and replace throws std::out_of_range.
        message.replace(message.find("{file}"), 6, dir.file());
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "user: cannot read the account file: " + message + "\n");
    }

    // Permission denied: root reads any file, so the run is another user's.
    if (geteuid() == 0 && setpriv_path().empty())
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    scratch_dir dir;
    write_file(dir.file(), "ann:" + sha512 + ":100:100:::\n");
    // With mode 0 even the owner is refused, so a run as an ordinary user needs no change of
    // identity.
    ASSERT_EQ(chmod(dir.file().c_str(), 0), 0);
    // The other user must be able to pass through the directory; then the refusal comes from the
    // mode of the file itself.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    program_run run = user_run(dir, {"--check"});
    if (geteuid() == 0) {
        // setpriv takes its own options first, and `--` ends them, so `--check` reaches the
        // program and not setpriv. The program's path has to go into the arguments before the next
        // line overwrites it. Clearing the groups takes away root's supplementary groups, which a
        // change of uid and gid alone would leave in place.
        run.args.insert(run.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", run.path});
        run.path = setpriv_path();
    }
    // For an ordinary user the run is unchanged up to here; for root it is the same command
    // started through setpriv. Both must end with the same message.
    auto denied = run_program(run);
    EXPECT_EQ(denied.exit_code, 3);
    EXPECT_EQ(denied.err, "user: cannot read the account file: open " + dir.file() + ": Permission denied\n");
}

// One name rule: every name that `user -a` accepts, --check calls no
// fault, and every name it refuses --check calls bad-name.
TEST(account_check, agrees_with_add_on_names)
{
    // A `\x` escape takes in all hex digits that follow it, so a new name must not put a letter
    // from a to f or a digit right behind one; in `j\xc3\xb6rg` the `r` ends the escape. The two
    // runs of `a` differ by one letter, to test the length limit from both sides.
    const char *names[] = {
        "joe", "Joe", "JOE.Bloggs", "joe.bloggs@example.com", "j_o-e+x", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "-joe", "+joe", "jo e", "jo\te", "j\xc3\xb6rg", "jo\x1b", "jo\x7f",
        "joe!", "~joe", "$joe", "joe#",
    };
    for (const char *name : names) {
        SCOPED_TRACE(name);
        scratch_dir dir;
        // The `--` lets `-joe` arrive as a name and not as options. The password is given twice on
        // standard input, and each name gets a fresh directory, so no earlier account can affect
        // the result.
        auto added = run_user(dir, {"-q", "--stdin", "--method=sha512", "-a", "--", name}, "pw\npw\n");
        // Only 0, accepted, and 3, refused, are answers about the name. Any other status, such as
        // that of a crash, must stop the test and not count as a refusal.
        ASSERT_TRUE(added.exit_code == 0 || added.exit_code == 3) << added.err;
        if (added.exit_code == 3) {
            // As a hand-edited file would hold it.
            write_file(dir.file(), std::string(name) + ":" + sha512 + ":100:100:::\n");
        }
        // Giving the name limits the check to this one line, and the `--` is needed here for the
        // same reason as in the run that adds it.
        auto checked = run_user(dir, {"-q", "--check", "--", name});
        // Only `bad-name` is looked for, not an empty output: `Joe` is accepted and still gets
        // `upper-case-name`, which is information. The colons around the word tie the match to the
        // kind column of a finding.
        bool bad_name = checked.out.find(": bad-name: ") != std::string::npos;
        // Equality tests both directions at once: an accepted name that the check condemns fails,
        // and so does a refused name that it lets through.
        EXPECT_EQ(bad_name, added.exit_code != 0) << added.err << checked.out;
    }
}
