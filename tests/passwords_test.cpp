#include "passwords.h"

#include <gtest/gtest.h>

#include <set>

// A reference value of the traditional DES crypt(3), computed outside this
// code: crypt("hello", "ab").
TEST(passwords, hash_matches_known_des_vector)
{
    EXPECT_EQ(hash_password("hello", "ab"), "abl0JrMf6tlhw");
    EXPECT_TRUE(password_matches("hello", "abl0JrMf6tlhw"));
}

// Salts come from the 62-character alphabet only, two values of one seeded
// sequence per salt: the same seed gives the same salts, and a run draws a
// fresh salt for every password.
TEST(passwords, salts_come_from_the_alphabet_and_the_seeded_sequence)
{
    seed_salt_generator(42);
    std::vector<std::string> first_run;
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string salt = make_salt();
        ASSERT_EQ(salt.size(), 2u);
        for (char c : salt) {
            ASSERT_NE(salt_alphabet.find(c), std::string_view::npos) << salt;
            seen.insert(c);
        }
        first_run.push_back(salt);
    }
    EXPECT_EQ(seen.size(), salt_alphabet.size()) << "every character is drawn";
    std::set<std::string> distinct(first_run.begin(), first_run.end());
    EXPECT_GT(distinct.size(), 1000u);

    seed_salt_generator(42);
    for (const auto &salt : first_run)
        ASSERT_EQ(make_salt(), salt);
}

// Every hash made with a drawn salt is 13 characters and starts with the
// salt, the empty password included.
TEST(passwords, hashes_are_thirteen_characters_starting_with_the_salt)
{
    seed_salt_generator(7);
    for (const char *password : {"", "a", "secret", "a much longer password than eight"}) {
        SCOPED_TRACE(password);
        std::string salt = make_salt();
        std::string hash = hash_password(password, salt);
        ASSERT_EQ(hash.size(), 13u);
        EXPECT_EQ(hash.substr(0, 2), salt);
        EXPECT_TRUE(password_matches(password, hash));
    }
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
