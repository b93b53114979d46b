// The password field as its readers read it, through the commands that use
// it: -t, --batch --hashed, --check and --lock agree with crypt(3) and with
// Dovecot 2.3's scheme rules. tests/reader_differential.py asks the readers
// themselves about many more fields.

#include "child_process.h"
#include "passwords.h"
#include "password_field.h"
#include "scratch_files.h"
#include "user_runs.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

struct verdicts {
    int test_status;    // user -t with the password
    int hashed_status;  // user --batch --hashed -a with the field
    std::string check;  // user --check's finding words for the line
};

verdicts ask(const std::string &field, const std::string &password)
{
    verdicts v;
    scratch_dir dir;
    write_file(dir.file(), "ann:" + field + ":100:100:::\n");
    v.test_status = run_user(dir, {"-t", "ann"}, password + "\n").exit_code;
    auto check = run_user(dir, {"--check"});
    for (const char *word : {"bad-hash", "clear-text", "weak-hash", "locked", "other-scheme"})
        if (check.out.find(std::string(": ") + word + ": ") != std::string::npos)
            v.check += std::string(v.check.empty() ? "" : " ") + word;
    scratch_dir other;
    v.hashed_status = run_user(other, {"--batch", "--hashed", "-a"}, "bob:" + field + "\n").exit_code;
    return v;
}

} // namespace

// Fields that crypt(3) verifies, of salts and forms that libxcrypt takes
// beyond the ones it writes itself: every command takes them as PAM does.
TEST(password_field, settings_that_crypt_writes_back_are_taken)
{
    struct row {
        std::string field;
        std::string password;
        const char *why;
    };
    const row rows[] = {
        {hash_password("pw", "$6$Xy+z/w==$"), "pw", "sha512 with '+', '/' and '=' in its salt (openssl passwd -6)"},
        {hash_password("pw", "$1$a_b-c$"), "pw", "md5 with '_' and '-' in its salt (openssl passwd -1)"},
        {hash_password("pw", "$5$~%=$"), "pw", "sha256 with '~', '%' and '='"},
        {hash_password("longpassword1", "abcdefghijklmnopqrstuvwx"), "longpassword1", "bigcrypt"},
        {hash_password("pw", "$md5$abcdefgh$x"), "pw", "Sun MD5 with a bare salt"},
        {hash_password("pw", "$7$5U..../....abcdefgh"), "pw", "scrypt"},
        {"{SHA512-CRYPT}" + hash_password("pw", "$y$j9T$abcdefgh$"), "pw", "yescrypt behind {SHA512-CRYPT}"},
        {"{CRYPT}" + hash_password("pw", "$2b$04$abcdefghijklmnopqrstuu"), "pw", "bcrypt behind {CRYPT}"},
        {"{DES-CRYPT}" + hash_password("pw", "$6$abc$"), "pw", "sha512 behind {DES-CRYPT}"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        verdicts v = ask(r.field, r.password);
        EXPECT_EQ(v.test_status, 0) << r.field;
        EXPECT_EQ(v.hashed_status, 0) << r.field;
        EXPECT_EQ(v.check.find("bad-hash"), std::string::npos) << r.field;
        EXPECT_NE(ask(r.field, "wrong").test_status, 0) << r.field;
    }
}

// Fields that no crypt(3) call writes, however close: every command
// refuses them, as PAM and Dovecot refuse every password for them.
TEST(password_field, checksums_that_no_method_writes_are_refused)
{
    auto last_changed = [](std::string hash, char c) {
        hash.back() = c;
        return hash;
    };
    struct row {
        std::string field;
        const char *why;
    };
    const row rows[] = {
        {last_changed(hash_password("pw", "$7$5U..../....abcdefgh"), 'z'), "scrypt, unused bits set"},
        {last_changed(hash_password("pw", "$md5,rounds=3000$abcdefgh$"), 'z'), "Sun MD5, unused bits set"},
        {hash_password("pw", "$3$") + "0", "an NT hash one too long"},
        {hash_password("pw", "$sha1$1234$abcdefgh$").substr(1), "sha1crypt without its first '$'"},
        {"{MD5-CRYPT}" + hash_password("pw", "$6$abc$"), "sha512 behind {MD5-CRYPT}, which takes md5 alone"},
        {"{BLF-CRYPT}" + hash_password("pw", "$1$abc$"), "md5 behind {BLF-CRYPT}"},
        {"{NOSUCH}" + hash_password("pw", "$1$abc$"), "a scheme Dovecot does not know"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        verdicts v = ask(r.field, "pw");
        EXPECT_NE(v.test_status, 0) << r.field;
        EXPECT_NE(v.hashed_status, 0) << r.field;
        EXPECT_NE(v.check.find("bad-hash"), std::string::npos) << r.field;
    }
}

// Dovecot decodes an encoding suffix first: {PLAIN.B64}c2VjcmV0 is the
// password "secret" in the clear, which --lock cannot close.
TEST(password_field, encoded_clear_text_is_clear_text)
{
    for (const std::string field : {"{PLAIN.B64}c2VjcmV0", "{plain.base64}c2VjcmV0", "{PLAIN.HEX}736563726574",
                                    "{CLEARTEXT}secret"}) {
        SCOPED_TRACE(field);
        verdicts v = ask(field, "secret");
        EXPECT_EQ(v.test_status, 0);
        EXPECT_EQ(v.check, "clear-text");
        EXPECT_NE(v.hashed_status, 0);
        scratch_dir dir;
        const std::string line = "ann:" + field + ":100:100:::\n";
        write_file(dir.file(), line);
        auto lock = run_user(dir, {"--lock", "ann"});
        EXPECT_EQ(lock.exit_code, 3);
        EXPECT_NE(lock.err.find("clear-text"), std::string::npos) << lock.err;
        EXPECT_NE(read_file(dir.file()).find(line), std::string::npos);
    }
    EXPECT_EQ(ask("{PLAIN.B64}!!!", "secret").check, "bad-hash");
}

// The parts join back byte for byte, and the lock goes where the readers
// refuse every password.
TEST(password_field, parts_lock_and_unlock)
{
    struct row {
        std::string text;
        std::string locked;  // after lock(); "" when refused
    };
    const row rows[] = {
        {"$6$abc$x", "!$6$abc$x"},
        {"{SHA512-CRYPT}$6$abc$x", "{SHA512-CRYPT}!$6$abc$x"},
        {"{ARGON2ID}$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", "{ARGON2ID}!$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA"},
        {"!{SHA512-CRYPT}$6$abc$x", "!{SHA512-CRYPT}$6$abc$x"},
        {"{PLAIN}!x", ""},
        {"{SSHA}abcd", ""},
        {"{", "!{"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        password_field field = password_field::parse(r.text);
        EXPECT_EQ(field.text(), r.text);
        std::string why;
        bool locked = field.lock(why);
        EXPECT_EQ(locked, !r.locked.empty()) << why;
        if (locked) {
            EXPECT_EQ(field.text(), r.locked);
            EXPECT_TRUE(field.unlock(why));
            EXPECT_EQ(field.text(), r.text.starts_with('!') ? r.text.substr(1) : r.text);
        }
    }
}

// An Argon2id field as libsodium writes it, which Dovecot reads: the right
// password matches, a lock behind the name closes it, and --check and
// --hashed take it.
TEST(password_field, argon2id_through_libsodium)
{
    ASSERT_GE(sodium_init(), 0);
    char made[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_argon2id_str(made, "pw", 2, crypto_pwhash_argon2id_OPSLIMIT_MIN,
                                         crypto_pwhash_argon2id_MEMLIMIT_MIN),
              0);
    password_field field = password_field::for_new_hash(*find_hash_method("argon2id"), made, false);
    EXPECT_EQ(field.text(), std::string("{ARGON2ID}") + made);
    EXPECT_TRUE(field.matches("pw"));
    EXPECT_FALSE(field.matches("wrong"));
    EXPECT_EQ(field.judge().verdict, field_judgement::state::usable);
    EXPECT_TRUE(is_ready_password_field(field.text()));
    std::string why;
    ASSERT_TRUE(field.lock(why));
    EXPECT_EQ(field.text(), std::string("{ARGON2ID}!") + made);
    EXPECT_FALSE(field.matches("pw"));
}

// The one-round digests (as doveadm pw and htpasswd -s make them) and
// Apache's $apr1$ (openssl passwd -apr1, htpasswd -m): -t takes the right
// password and no other, as Dovecot, nginx and Apache do. A scheme that it
// cannot verify is said to be one, never a bad password.
TEST(password_field, digests_and_apr1_are_verified)
{
    struct row {
        std::string field;
        const char *password;
        const char *why;
    };
    const row rows[] = {
        {"$apr1$saltsalt$x78Y39ym2RjUNQHTLgwHz/", "pw", "openssl passwd -apr1, a salt of 8"},
        {"$apr1$s$30PCKusqZvsxDIrgY5Clf1", "a-password-longer-than-sixteen-bytes", "a salt of 1, a long password"},
        {"$apr1$g3M4Ceoj$kZCjMLJl8ZqYh5qKPuZz..", "web pw", "htpasswd -m"},
        {"{SHA}g+GFohySyGm6zVQDx1Sj+FQE+uk=", "web pw", "htpasswd -s"},
        {"{SSHA}oy369mjh9caON09MTrf4jipxSjbmqW36", "p w", "doveadm pw -s SSHA"},
        {"{SHA256}mJE+bLSld2w427wy8oUyrojwHO0IhTqRwbvcvjIQ9o4=", "p w", "doveadm pw -s SHA256"},
        {"{SSHA512}dZwrhnPIWpgiuyrvTt3YvTRyJoL6B8pYSwMw9OoD65Bt9j3SAleNtfviNMiKW7l5wa7p0PNmTFG/43yGHdhsfFNWoqs=",
         "p w", "doveadm pw -s SSHA512"},
        {"{SMD5}jF4mwqa86rkokDsiAyONfeANMF0=", "p w", "doveadm pw -s SMD5"},
        {"{PLAIN-MD5}782213d5eb51edb7aa97ccfc7388e18e", "p w", "doveadm pw -s PLAIN-MD5, in hex"},
        {"{LDAP-MD5}eCIT1etR7beql8z8c4jhjg==", "p w", "doveadm pw -s LDAP-MD5"},
        {"{SHA256.HEX}98913e6cb4a5776c38dbbc32f28532ae88f01ced08853a91c1bbdcbe3210f68e", "p w", "a suffix's encoding"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_TRUE(password_field::parse(r.field).matches(r.password)) << r.field;
        EXPECT_FALSE(password_field::parse(r.field).matches(std::string(r.password) + "x")) << r.field;
        EXPECT_EQ(password_field::parse(r.field).unverifiable(), nullptr);
        EXPECT_FALSE(password_field::parse("!" + r.field).matches(r.password)) << "locked";
        std::string cut = r.field.substr(0, r.field.size() - 2);
        EXPECT_FALSE(password_field::parse(cut).matches(r.password)) << cut;
    }

    for (const char *field : {"{PBKDF2}$1$Iq.3C0sq0Uubs2yT$5000$ae2c8cc23c236bdec186abf117ac6d817b1c13e7",
                              "{CRAM-MD5}2faaa6528a8d673a7893402051e09f30dc0d2cae89c832937bde24f300fd1c7f"}) {
        SCOPED_TRACE(field);
        EXPECT_NE(password_field::parse(field).unverifiable(), nullptr);
        scratch_dir dir;
        write_file(dir.file(), std::string("ann:") + field + ":100:100:::\n");
        auto test = run_user(dir, {"-q", "-t", "ann"}, "p w\n");
        EXPECT_EQ(test.exit_code, 3);
        EXPECT_NE(test.err.find("Cannot verify the password of `ann'"), std::string::npos) << test.err;
        EXPECT_EQ(test.err.find("Bad password"), std::string::npos) << test.err;
    }
}

// For nginx and Apache a field that begins with '!' matches nothing, of any
// form: the lock goes first, where the field's scheme would refuse one for
// Dovecot's sake, and unlocking gives the field back.
TEST(password_field, web_readers_are_locked_before_the_field)
{
    for (const std::string field : {"{SHA}g+GFohySyGm6zVQDx1Sj+FQE+uk=", "{SSHA}oy369mjh9caON09MTrf4jipxSjbmqW36",
                                    "{PLAIN}pw", "$apr1$g3M4Ceoj$kZCjMLJl8ZqYh5qKPuZz..", "$2y$05$abc"}) {
        SCOPED_TRACE(field);
        password_field parsed = password_field::parse(field);
        std::string why;
        ASSERT_TRUE(parsed.lock(why, field_readers::web)) << why;
        EXPECT_EQ(parsed.text(), "!" + field);
        EXPECT_TRUE(parsed.locked());
        ASSERT_TRUE(parsed.unlock(why)) << why;
        EXPECT_EQ(parsed.text(), field);
    }
}

// How Dovecot decodes the text behind a digest's or clear text's name, as
// `doveadm auth test` answered (the password is "pw" unless given): an
// unsalted digest is hex when twice its length and base-64 otherwise,
// whatever the scheme writes; a suffix or a salted scheme allows its one
// encoding; base-64 skips blanks, needs its padding and ignores unused bits.
// nginx and Apache read none of this leniency.
TEST(password_field, dovecot_decodes_digests_by_length_and_skips_blanks)
{
    struct row {
        std::string field;
        bool dovecot_takes;
        const char *why;
        std::string password = "pw";
    };
    const row rows[] = {
        {"{SHA}1a91d62f7ca67399625a4368a6ab5d4a3baa6073", true, "hex by its length"},
        {"{SHA1}1A91D62F7CA67399625A4368A6AB5D4A3BAA6073", true, "upper-case hex"},
        {"{SHA}GpHW L3ymc5liWkNopqtdSjuqYHM=", true, "a blank inside base-64"},
        {"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=" + std::string(12, ' '), true, "blanks to the hex length: hex fails, base-64 holds"},
        {"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM", false, "base-64 without its padding"},
        {"{SHA}1a91 d62f7ca67399625a4368a6ab5d4a3baa6073", false, "a blank inside hex"},
        {"{SHA.HEX}GpHWL3ymc5liWkNopqtdSjuqYHM=", false, "a suffix allows no other encoding"},
        {"{SSHA}4ddb26fbb6a7ebf3746641042c1130c07ac43b0b73616c7431323334", false, "a salted scheme: base-64 only"},
        {"{SSHA.HEX}4ddb26fbb6a7ebf3746641042c1130c07ac43b0b73616c7431323334", true, "unless its suffix says hex"},
        {"{PLAIN-MD5}j+TBFFEoHAlKZXjm3b9e7Q==", true, "base-64 where the scheme writes hex"},
        {"{MD5}8fe4c11451281c094a6578e6ddbf5eed", true, "{MD5} before a digest is PLAIN-MD5"},
        {"{MD5}j+TBFFEoHAlKZXjm3b9e7Q==", true, "in base-64 too"},
        {"{MD5.HEX}8fe4c11451281c094a6578e6ddbf5eed", false, "a suffix on {MD5} decodes to no digest's text"},
        {"{PLAIN.B64}cHd=", true, "unused bits set"},
        {"{PLAIN.B64}cA= =", true, "a blank inside the padding", "p"},
        {"{PLAIN.B64}cHc=cHc=", false, "text after the padding"},
        {"{PLAIN.HEX}70 77", false, "a blank inside hex"},
        {"{PLAIN}", true, "nothing behind the name: the empty password", ""},
        {"{PLAIN.B64} ", true, "blanks alone: the empty password too", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        password_field field = password_field::parse(r.field);
        EXPECT_EQ(field.matches(r.password), r.dovecot_takes) << r.field;
        if (r.dovecot_takes) {
            EXPECT_FALSE(field.matches(r.password + "x")) << r.field;
            EXPECT_NE(field.judge().verdict, field_judgement::state::bad) << r.field;
        }
    }
    for (const char *field : {"{SHA}1a91d62f7ca67399625a4368a6ab5d4a3baa6073", "{SHA}GpHW L3ymc5liWkNopqtdSjuqYHM="}) {
        SCOPED_TRACE(field);
        EXPECT_FALSE(password_field::parse(field).matches("pw", field_readers::web));
        EXPECT_EQ(password_field::parse(field).judge(field_readers::web).verdict, field_judgement::state::bad);
    }
    EXPECT_FALSE(password_field::parse("{PLAIN}").matches("", field_readers::web));
}
