#include "passwords.h"

#include "password_field.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

// A reference value of the traditional DES crypt(3), computed outside this
// code: crypt("hello", "ab").
TEST(passwords, hash_matches_known_des_vector)
{
    EXPECT_EQ(hash_password("hello", "ab"), "abl0JrMf6tlhw");
    EXPECT_TRUE(password_matches("hello", "abl0JrMf6tlhw"));
}

namespace {

// The bytes that scripted_source hands out, in order; once they are used
// up it hands out zeros.
std::vector<unsigned char> script;
std::size_t script_position = 0;

bool scripted_source(unsigned char *buffer, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        buffer[i] = script_position < script.size() ? script[script_position++] : 0;
    return true;
}

bool failing_source(unsigned char *, std::size_t)
{
    errno = EIO;
    return false;
}

std::string salt_from(std::vector<unsigned char> bytes)
{
    script = std::move(bytes);
    script_position = 0;
    return make_salt(scripted_source);
}

} // namespace

// How bytes of the random source become salt characters: a byte below 248
// (four times 62) picks the character at its value modulo 62; any other is
// drawn again, since mapping it would favour the first eight characters.
TEST(passwords, salts_map_random_bytes_without_bias)
{
    struct row {
        std::vector<unsigned char> bytes;
        const char *salt;
        const char *why;
    } rows[] = {
        {{0, 1}, "ab", "the first characters of the alphabet"},
        {{25, 26, 51, 52}, "zA", "the case changes between 25 and 26"},
        {{61, 62}, "9a", "62 wraps around to the first character"},
        {{247, 248, 255, 5}, "9f", "247 is the last byte taken; 248 and 255 are drawn again"},
        {{250, 251, 252, 253, 254, 200, 100}, "oM", "several rejections in a row"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(salt_from(r.bytes), r.salt);
    }

    // Every byte value once: each character comes from exactly four byte
    // values, and the eight bytes from 248 up from none.
    std::map<char, int> sources;
    for (int byte = 0; byte < 256; ++byte) {
        std::string salt = salt_from({static_cast<unsigned char>(byte), 0});
        ASSERT_EQ(salt.size(), 2u);
        if (byte < 248)
            ++sources[salt[0]];
        else
            EXPECT_EQ(salt, "aa") << byte << " was taken";
    }
    EXPECT_EQ(sources.size(), salt_alphabet.size());
    for (auto [character, count] : sources)
        EXPECT_EQ(count, 4) << character;
}

// A random source that fails gives no salt, and says why.
TEST(passwords, a_failing_random_source_gives_no_salt)
{
    errno = 0;
    EXPECT_EQ(make_salt(failing_source), "");
    EXPECT_EQ(errno, EIO);
}

// Salts from the system's random source: only the 62 characters, every one
// of them drawn, and hardly a salt twice in a row of 2000 (there are 3844).
TEST(passwords, system_salts_are_random)
{
    std::set<std::string> distinct;
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string salt = make_salt();
        ASSERT_EQ(salt.size(), 2u);
        for (char c : salt) {
            ASSERT_NE(salt_alphabet.find(c), std::string_view::npos) << salt;
            seen.insert(c);
        }
        distinct.insert(salt);
    }
    EXPECT_EQ(seen.size(), salt_alphabet.size()) << "every character is drawn";
    EXPECT_GT(distinct.size(), 1000u);
}

// Every hash made with a drawn salt is 13 characters and starts with the
// salt, the empty password included.
TEST(passwords, hashes_are_thirteen_characters_starting_with_the_salt)
{
    for (const char *password : {"", "a", "secret", "a much longer password than eight"}) {
        SCOPED_TRACE(password);
        std::string salt = make_salt();
        std::string hash = hash_password(password, salt);
        ASSERT_EQ(hash.size(), 13u);
        EXPECT_EQ(hash.substr(0, 2), salt);
        EXPECT_TRUE(password_matches(password, hash));
    }
}

// What DES ignores of a password: the bytes after the eighth, and the high
// bit of the bytes it uses.
TEST(passwords, ignored_password_bits)
{
    struct row {
        const char *password;
        const char *ignored;
        const char *why;
    } rows[] = {
        {"", "", "the empty password loses nothing"},
        {"abcdefgh", "", "eight bytes all count"},
        {"abcdefghZ", "all after its first 8 bytes", "a ninth byte does not"},
        {"abcdefgh-long-passphrase", "all after its first 8 bytes", "a passphrase"},
        {"caf\xc3\xa9", "the high bit of its bytes of 128 or more", "UTF-8 for an accented letter"},
        {"\x80", "the high bit of its bytes of 128 or more", "the smallest such byte"},
        {"\x7f\x7f", "", "127 keeps all its bits"},
        {"abcdefg\xffZ", "all after its first 8 bytes, and the high bit of its bytes of 128 or more", "both"},
        {"abcdefgh\xff", "all after its first 8 bytes", "a high byte past the eighth is gone anyway"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(ignored_password_bits(r.password), r.ignored);
    }
    // What the warning says is true: a password differing only there matches.
    std::string hash = hash_password("abcdefg\xe8", "ab");
    EXPECT_TRUE(password_matches("abcdefgh-long-passphrase", hash));
}

// Only the first eight characters count; otherwise the comparison is exact.
TEST(passwords, matching_rules)
{
    const std::string stored = hash_password("abcdefgh", "Xy");
    struct row {
        const char *typed;
        bool matches;
    } rows[] = {
        {"abcdefgh", true},
        {"abcdefgh-and-more", true}, // agrees in the first eight characters
        {"abcdefg", false},          // one short
        {"ABCDEFGH", false},         // case matters
        {"", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.typed);
        EXPECT_EQ(password_matches(r.typed, stored), r.matches);
    }
    // The salt comes from the stored hash, whichever salt that was.
    EXPECT_TRUE(password_matches("hello", hash_password("hello", "9Z")));
}

// Stored fields that are no hash never match, whatever is typed; a hash of
// another method that libcrypt knows is verified like a DES one.
TEST(passwords, stored_fields_that_are_no_hash_never_match)
{
    const char *fields[] = {
        "",                // empty field
        "x",               // shadow marker
        "*",               // locked account
        "!",               // locked account
        "ab",              // a bare salt: its hash is longer than the field
        "abl0JrMf6tlh",    // a hash cut short by one character
        "abl0JrMf6tlhwX",  // a hash with a character added
        "abl0JrMf6tlhW",   // a hash with its last character changed
        "a:",              // outside crypt's alphabets
    };
    for (const char *field : fields) {
        SCOPED_TRACE(field);
        for (const char *typed : {"", "hello", "x", "*", "ab"})
            EXPECT_FALSE(password_matches(typed, field)) << typed;
    }

    std::string sha512 = hash_password("hello", "$6$saltsalt$");
    ASSERT_EQ(sha512.rfind("$6$saltsalt$", 0), 0u);
    EXPECT_TRUE(password_matches("hello", sha512));
    EXPECT_FALSE(password_matches("hellO", sha512));
}

// wipe_secret empties the string and overwrites every byte it owned.
TEST(passwords, wipe_secret_overwrites_the_storage)
{
    std::string secret(100, 's');
    secret.resize(3);
    const char *storage = secret.data();
    wipe_secret(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), storage);
    EXPECT_EQ(std::string(storage, 100), std::string(100, '\0'));
}

// What --hashed stores: whole hashes that crypt(3) here recognises, locked
// ones, and the disabled forms; anything else, also what crypt_checksalt
// alone would let through, is refused.
TEST(passwords, ready_password_fields)
{
    const std::string sha512 = hash_password("pw", "$6$saltsalt$");
    const std::string yescrypt = hash_password("pw", "$y$j9T$saltsaltsaltsalt$");
    const std::string bcrypt = hash_password("pw", "$2b$05$.OGB/.SE/ueHAeqKBO2NC.");
    ASSERT_EQ(sha512.size(), 98u);
    struct row {
        std::string field;
        bool accepted;
        const char *why;
    } rows[] = {
        {"abl0JrMf6tlhw", true, "DES, 13 characters"},
        {"!abl0JrMf6tlhw", true, "a locked DES hash"},
        {"*", true, "disabled"},
        {"!", true, "locked without a hash"},
        {sha512, true, "sha512"},
        {"!" + sha512, true, "a locked sha512 hash"},
        {yescrypt, true, "yescrypt"},
        {bcrypt, true, "bcrypt"},
        {hash_password("pw", "$1$saltsalt$"), true, "md5"},
        {hash_password("pw", "$6$rounds=1000$salt$"), true, "sha512 with its rounds"},
        {"$2b$31$.OGB/.SE/ueHAeqKBO2NC." + bcrypt.substr(29), true, "the highest bcrypt cost: checked without hashing"},
        {"", false, "empty: an account without a password"},
        {"!!abl0JrMf6tlhw", false, "locked twice"},
        {"**", false, "not the disabled form"},
        {"abl0JrMf6tl", false, "a truncated DES hash"},
        {"abl0JrMf6tlhwx", false, "DES one character too long"},
        {"ab", false, "a DES salt alone"},
        {"a:l0JrMf6tlhw", false, "a salt character that DES has not"},
        {"abl0JrMf6tl!w", false, "a character that no hash holds"},
        {"$6$saltsalt$", false, "a setting without a hash"},
        {sha512.substr(0, 60), false, "a truncated sha512 hash"},
        {sha512 + "A", false, "sha512 one character too long"},
        {"$9$saltsalt$" + sha512.substr(12), false, "a method that libxcrypt does not know"},
        {"x", false, "the shadow marker"},
        {"hello world", false, "a clear-text password"},
        {"*abl0JrMf6tlhw", false, "'*' is no lock"},
        // Forms that crypt(3) writes back otherwise or refuses, so that no
        // password matches them: what PAM and nginx refuse.
        {"$6$saltsaltsaltsaltsalt$" + sha512.substr(12), false, "a sha512 salt of 20 characters"},
        {"$6$rounds=999$salt$" + sha512.substr(12), false, "rounds=999: crypt(3) computes 1000"},
        {"$6$rounds=01000$salt$" + sha512.substr(12), false, "rounds with a leading zero"},
        {"$6$rounds=1000000000$salt$" + sha512.substr(12), false, "rounds beyond 999999999"},
        {"$1$0123456789$" + hash_password("pw", "$1$saltsalt$").substr(12), false, "an md5 salt of 10 characters"},
        {"$y$jzT$saltsaltsaltsalt$" + yescrypt.substr(yescrypt.size() - 43), false, "yescrypt parameters jzT"},
        {"$2b$05$.OGB/.SE/ueHAeqKBO2NC/" + bcrypt.substr(29), false, "a bcrypt salt with an impossible last character"},
        {"abl0JrMf6tlhx", false, "DES: a last character with unused bits set"},
        {sha512.substr(0, 97) + "z", false, "sha512: a last character with unused bits set"},
        {yescrypt.substr(0, yescrypt.size() - 1) + "z", false, "yescrypt: a last character with unused bits set"},
        {bcrypt.substr(0, 59) + "z", false, "bcrypt: a last character with unused bits set"},
        {hash_password("pw", "$1$saltsalt$").substr(0, 33) + "z", false, "md5: a last character with unused bits set"},
        // Dovecot's crypt scheme names: the hash behind is judged, the name
        // must agree with its method, and a lock goes behind the name.
        {"{SHA512-CRYPT}" + sha512, true, "a sha512 hash behind its name"},
        {"{SHA512-CRYPT}!" + sha512, true, "locked behind the name"},
        {"{CRYPT}" + sha512, true, "{CRYPT} takes any method"},
        {"{BLF-CRYPT}" + bcrypt, true, "bcrypt behind its name"},
        {"{MD5-CRYPT}" + sha512, false, "the name of another method: Dovecot would let no password in"},
        {"!{SHA512-CRYPT}" + sha512, false, "a '!' before the name: Dovecot under PLAIN takes the field as a password"},
        {"{SHA512-CRYPT}" + sha512.substr(0, 60), false, "a bad hash behind the name"},
        {"{PLAIN}hello", false, "clear text"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(is_ready_password_field(r.field), r.accepted) << r.field;
    }
}
