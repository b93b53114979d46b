#include "hash_methods.h"
#include "child_process.h"

#include "scratch_files.h"
#include "user_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "password_field.h"
#include "passwords.h"
#include <crypt.h>

namespace {

// ann's password is "hello", as a DES hash.
const std::string one_account = "root:*:0:0:Root:/root:/bin/sh\n"
                                "ann:abl0JrMf6tlhw:100:100:Ann:/home/ann:/bin/sh\n";

// True when `hash` is one that `prefix`'s method makes: it starts with the
// prefix, or for DES (an empty prefix) it is 13 characters with no '$' and
// starts with two characters of the salt alphabet.
bool made_by(const std::string &hash, const std::string &prefix)
{
    if (!prefix.empty())
        return hash.rfind(prefix, 0) == 0 && hash.size() > prefix.size() + 8;
    const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    return hash.size() == 13 && hash.find('$') == std::string::npos && alphabet.find(hash[0]) != std::string::npos
           && alphabet.find(hash[1]) != std::string::npos;
}

} // namespace

// Names are taken exactly as the table has them.
TEST(hash_methods, find_by_exact_name)
{
    for (const hash_method &method : hash_methods)
        EXPECT_EQ(find_hash_method(method.name), &method) << method.name;
    EXPECT_EQ(find_hash_method("des"), &des_method);
    for (const char *name : {"", "SHA512", "sha-512", "sha512 ", "yes", "2b", "$6$"})
        EXPECT_EQ(find_hash_method(name), nullptr) << name;
}

// Each setting has the prefix, the default cost and the salt length that
// libxcrypt itself would pick, and no two settings are the same.
TEST(hash_methods, settings_have_the_default_cost_and_a_fresh_salt)
{
    for (const hash_method &method : hash_methods) {
        // Argon2id's settings are libsodium's own, made with the hash.
        if (&method == &des_method || !method_available(method) || method.scheme != nullptr)
            continue;
        SCOPED_TRACE(method.name);
        char own[CRYPT_GENSALT_OUTPUT_SIZE];
        ASSERT_NE(crypt_gensalt_rn(method.prefix, 0, nullptr, 0, own, sizeof own), nullptr);
        std::string libxcrypt_default = own;
        std::string error;
        std::string first = make_setting(hashing{&method}, error);
        std::string second = make_setting(hashing{&method}, error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(first.rfind(method.prefix, 0), 0u) << first;
        EXPECT_EQ(first.size(), libxcrypt_default.size()) << first << " against " << libxcrypt_default;
        EXPECT_EQ(first.substr(0, first.rfind('$')), libxcrypt_default.substr(0, libxcrypt_default.rfind('$')))
            << "the cost part";
        EXPECT_NE(first, second);
    }
}

// A method that this libxcrypt lacks is told as unavailable, and asking it
// for a setting fails with the call's name instead of giving a bad one.
TEST(hash_methods, a_method_libxcrypt_lacks)
{
    const hash_method missing{"none", "$0$"};
    EXPECT_FALSE(method_available(missing));
    std::string error;
    EXPECT_EQ(make_setting(hashing{&missing}, error), "");
    EXPECT_EQ(error.rfind("crypt_gensalt_rn: ", 0), 0u) << error;
    EXPECT_EQ(available_method_names().find("none"), std::string::npos);
    EXPECT_EQ(available_method_names().rfind("des, ", 0), 0u) << available_method_names();
}

// Every method end to end, passwords on standard input: add makes a hash of
// the method that -t accepts for the right password only; change gives an
// existing account one; the same password twice gives two hashes.
TEST(hash_methods, each_method_end_to_end)
{
    struct row {
        const char *name;
        const char *prefix;
    } rows[] = {
        {"des", ""},          // today's hashes, asked for by name
        {"md5", "$1$"},
        {"sha256", "$5$"},
        {"sha512", "$6$"},
        {"yescrypt", "$y$"},
        {"bcrypt", "$2b$"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string option = std::string("--method=") + r.name;
        scratch_dir dir;
        write_file(dir.file(), one_account);
        if (!method_available(*find_hash_method(r.name))) {
            // A build of libxcrypt without the method: refused, as any other name it lacks.
            auto refused = run_user(dir, {option, "-a", "joe"}, "pw\npw\n");
            EXPECT_EQ(refused.exit_code, 255);
            EXPECT_NE(refused.err.find("is not supported by this system's libcrypt"), std::string::npos) << refused.err;
            continue;
        }

        auto added = run_user(dir, {option, "-a", "joe", "kim"}, "same pw\nsame pw\nsame pw\nsame pw\n");
        ASSERT_EQ(added.exit_code, 0) << added.err;
        std::string joe = stored_hash(dir, "joe"), kim = stored_hash(dir, "kim");
        EXPECT_TRUE(made_by(joe, r.prefix)) << joe;
        EXPECT_TRUE(made_by(kim, r.prefix)) << kim;
        EXPECT_EQ(run_user(dir, {"-t", "joe", "kim"}, "same pw\nsame pw\n").exit_code, 0);
        auto wrong = run_user(dir, {"-t", "joe"}, "same pW\n");
        EXPECT_EQ(wrong.exit_code, 3);
        EXPECT_NE(wrong.err.find("user: Bad password for `joe'"), std::string::npos) << wrong.err;

        // DES has 3844 salts, so two of its hashes may meet by chance; the
        // other methods draw 16 random bytes, in this run and the next.
        if (r.prefix[0] != '\0') {
            scratch_dir other;
            ASSERT_EQ(run_user(other, {option, "-a", "joe"}, "same pw\nsame pw\n").exit_code, 0);
            std::string again = stored_hash(other, "joe");
            EXPECT_TRUE(made_by(again, r.prefix)) << again;
            EXPECT_NE(joe, kim);
            EXPECT_NE(joe, again);
            EXPECT_NE(kim, again);
        }

        auto changed = run_user(dir, {"-c", option, "ann"}, "new pw\nnew pw\n");
        ASSERT_EQ(changed.exit_code, 0) << changed.err;
        EXPECT_TRUE(made_by(stored_hash(dir, "ann"), r.prefix)) << stored_hash(dir, "ann");
        EXPECT_EQ(run_user(dir, {"-t", "ann"}, "new pw\n").exit_code, 0);
        EXPECT_EQ(run_user(dir, {"-t", "ann"}, "hello\n").exit_code, 3);
    }
}

// Which method a run uses: the option, else USER_METHOD, else DES; the last
// option counts, and the option is parsed as the others are.
TEST(hash_methods, option_and_environment)
{
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *prefix;
        const char *why;
    } rows[] = {
        {{"-a", "joe"}, {}, "", "neither: DES"},
        {{"-a", "joe"}, {"USER_METHOD=sha512"}, "$6$", "the environment's default"},
        {{"-c", "ann"}, {"USER_METHOD=sha256"}, "$5$", "change takes the default too"},
        {{"--method=des", "-a", "joe"}, {"USER_METHOD=sha512"}, "", "the option wins"},
        {{"--method=sha256", "-a", "joe"}, {"USER_METHOD=nonsense"}, "$5$", "a default that is not used is not looked at"},
        {{"--method=md5", "--method=yescrypt", "-a", "joe"}, {}, "$y$", "the later option wins"},
        {{"--meth", "sha512", "-a", "joe"}, {}, "$6$", "abbreviated, its name as the next argument"},
        {{"-a", "--method=md5", "joe"}, {}, "$1$", "after the command option"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), one_account);
        auto result = run_user(dir, r.args, "pw\npw\n", r.env);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        std::string hash = stored_hash(dir, r.args.back());
        EXPECT_TRUE(made_by(hash, r.prefix)) << hash;
        EXPECT_EQ(run_user(dir, {"-t", r.args.back()}, "pw\n").exit_code, 0);
    }
}

// A name that is not a method here ends the run as a bad option does, with
// status 255, before any prompt and without waiting for the lock, which
// another run holds; the file stays as it was.
TEST(hash_methods, a_bad_name_fails_before_any_prompt)
{
    const std::string binary = USER_BINARY;
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string message;
    } rows[] = {
        {{"--method=foo", "-a", "joe"}, {}, "user: --method: unknown hash method `foo' (this system has: des, "},
        {{"-c", "ann", "--method=SHA512"}, {}, "user: --method: unknown hash method `SHA512'"},  // names are lower case
        {{"--method=sha-512", "-a", "joe"}, {}, "user: --method: unknown hash method `sha-512'"},  // another tool's spelling
        {{"--method=", "-a", "joe"}, {}, "user: --method: unknown hash method `'"},
        {{"--method=foo", "-l"}, {}, "user: --method: unknown hash method `foo'"},  // whatever the command
        {{"--method=foo"}, {}, "user: --method: unknown hash method `foo'"},  // before the help of a run without a command
        {{"-a", "joe"}, {"USER_METHOD=foo"}, "user: USER_METHOD: unknown hash method `foo' (this system has: des, "},
        {{"-c", "ann"}, {"USER_METHOD="}, "user: USER_METHOD: unknown hash method `'"},
        {{"-a", "joe", "--method"}, {}, binary + ": option '--method' requires an argument"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.message);
        scratch_dir dir;
        write_file(dir.file(), one_account);
        held_lock other(dir.file() + ".lock");
        auto result = run_user(dir, r.args, "pw\npw\n", r.env);
        EXPECT_EQ(result.exit_code, 255);
        EXPECT_EQ(result.err.rfind(r.message, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(dir.file()), one_account);
    }

    // A default that a command does not use does not stop it.
    scratch_dir dir;
    write_file(dir.file(), one_account);
    auto listed = run_user(dir, {"-l", "ann"}, "", {"USER_METHOD=foo"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "ann:abl0JrMf6tlhw:100:100:Ann:/home/ann:/bin/sh\nuser: success\n");
}

// --cost reaches crypt_gensalt_rn for the methods that have one, at both
// ends of their range; outside it, or for a method without one, the run
// ends before any prompt with status 255 and the range in the message.
TEST(hash_methods, cost)
{
    struct row {
        const char *method;
        const char *cost;
        int status;
        const char *prefix_or_message;
        const char *why;
    } rows[] = {
        {"sha256", "1000", 0, "$5$rounds=1000$", "the fewest sha rounds"},
        {"sha512", "5001", 0, "$6$rounds=5001$", "sha512 rounds"},
        {"yescrypt", "1", 0, "$y$j75$", "the lowest yescrypt cost"},
        {"bcrypt", "4", 0, "$2b$04$", "the lowest bcrypt cost"},
        {"sha512", "999", 255, "user: --cost: the hash method sha512 takes a cost from 1000 to 999999999\n",
         "below the range, which libxcrypt would quietly raise"},
        {"yescrypt", "12", 255, "user: --cost: the hash method yescrypt takes a cost from 1 to 11\n", "above it"},
        {"bcrypt", "3", 255, "user: --cost: the hash method bcrypt takes a cost from 4 to 31\n", "below it"},
        {"des", "5", 255, "user: --cost: the hash method des takes no cost (sha256 1000 to", "DES has none"},
        {"md5", "5", 255, "user: --cost: the hash method md5 takes no cost (", "nor md5"},
        {"sha512", "x", 255, "user: --cost: `x' is not a number\n", "not a number"},
        {"sha512", "-5", 255, "user: --cost: `-5' is not a number\n", "a sign"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), one_account);
        auto result = run_user(dir, {"-q", std::string("--method=") + r.method, std::string("--cost=") + r.cost, "-a", "joe"},
                               "pw\npw\n");
        if (result.exit_code == 255 && result.err.find("not supported") != std::string::npos)
            continue;
        EXPECT_EQ(result.exit_code, r.status) << result.err;
        if (r.status == 0) {
            EXPECT_EQ(stored_hash(dir, "joe").rfind(r.prefix_or_message, 0), 0u) << stored_hash(dir, "joe");
            EXPECT_EQ(run_user(dir, {"-q", "-t", "joe"}, "pw\n").exit_code, 0);
        } else {
            EXPECT_EQ(result.err.rfind(r.prefix_or_message, 0), 0u) << result.err;
            EXPECT_EQ(result.err.find("Please enter"), std::string::npos) << "prompted first";
            EXPECT_EQ(read_file(dir.file()), one_account);
        }
    }
    // Without --method, USER_METHOD's method decides.
    scratch_dir dir;
    EXPECT_EQ(run_user(dir, {"-q", "--cost=5", "-a", "joe"}, "pw\npw\n", {"USER_METHOD=bcrypt"}).exit_code, 0);
    EXPECT_EQ(stored_hash(dir, "joe").rfind("$2b$05$", 0), 0u);
}

namespace {

// A hash of `password` made by crypt(3) from a setting of `prefix` at
// `cost`, its salt from `seed`.
std::string real_hash(const char *prefix, unsigned long cost, unsigned seed, const std::string &password = "pw")
{
    char bytes[16];
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<char>((seed * 131 + i * 29 + seed / 7) & 0xff);
    const char *setting = crypt_gensalt(prefix, cost, bytes, sizeof bytes);
    return setting == nullptr ? std::string() : hash_password(password, setting);
}

} // namespace

// The last character that each method writes, learnt from many of its own
// hashes, is exactly the set that judge_hash takes there: every hash
// crypt(3) makes is exact, and a last character it never writes (unused
// bits set) is not. bcrypt's salt is held to the same rule.
TEST(hash_methods, judged_forms_are_the_forms_crypt_writes)
{
    const std::string_view alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    struct row {
        const char *prefix;
        unsigned long cost;  // the cheapest, so that many hashes are quick
        std::size_t salt_end;  // bcrypt: where its salt ends; 0 for the others
    };
    const row rows[] = {
        {"", 0, 0},               // DES: 2 bits of the last unused
        {"_", 1, 0},              // BSDi: as DES
        {"$1$", 0, 0},            // MD5: 4 of 6 bits unused
        {"$5$", 1000, 0},         // SHA-256: 2 unused
        {"$6$", 1000, 0},         // SHA-512: 4 unused
        {"$y$", 1, 0},            // yescrypt: 2 unused
        {"$gy$", 1, 0},           // gost-yescrypt: as yescrypt
        {"$2b$", 4, 29},          // bcrypt: 2 unused in the checksum, 4 in the salt
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.prefix);
        std::set<char> written_last, written_salt_last;
        std::string sample;
        for (unsigned seed = 0; seed < 300; ++seed) {
            std::string hash = real_hash(r.prefix, r.cost, seed, "pw" + std::to_string(seed));
            ASSERT_FALSE(hash.empty());
            hash_form form = judge_hash(hash);
            ASSERT_TRUE(form.exact) << hash << ": " << (form.fault ? form.fault : "");
            written_last.insert(hash.back());
            if (r.salt_end != 0)
                written_salt_last.insert(hash[r.salt_end - 1]);
            sample = hash;
        }
        for (char c : alphabet) {
            std::string changed = sample;
            changed.back() = c;
            EXPECT_EQ(judge_hash(changed).exact, written_last.count(c) == 1) << changed;
            if (r.salt_end != 0) {
                changed = sample;
                changed[r.salt_end - 1] = c;
                // The checksum no longer fits, but the salt is judged first.
                EXPECT_EQ(std::string(judge_hash(changed).fault ? judge_hash(changed).fault : "").find("salt")
                              != std::string::npos,
                          written_salt_last.count(c) == 0)
                    << changed;
            }
        }
    }
}

// Settings that crypt(3) writes back otherwise, or refuses: the right
// password never matches such a stored hash, and judge_hash says so; the
// unusual forms that crypt(3) does write back (an empty salt, rounds
// written out, the other bcrypt variants) are exact, and match.
TEST(hash_methods, judged_settings_agree_with_crypt)
{
    const std::string sha512 = real_hash("$6$", 1000, 1);
    const std::string salt16 = sha512.substr(sha512.find('$', 3 + 12) - 16, 16);
    struct row {
        std::string setting;  // hashed with "pw" to make the stored field
        std::string stored;   // the stored field made from the result: the setting replaced, or "" to store it whole
        const char *why;
    };
    const std::string checksum86 = sha512.substr(sha512.rfind('$') + 1);
    const row rows[] = {
        {"$6$saltsaltsaltsalt$", "$6$saltsaltsaltsaltsalt$" + checksum86, "a 20-character sha512 salt: crypt cuts it to 16"},
        {"$6$rounds=1000$ab$", "$6$rounds=999$ab$" + checksum86, "rounds=999: crypt refuses it"},
        {"$6$rounds=1000$ab$", "$6$rounds=01000$ab$" + checksum86, "rounds=01000: crypt refuses it"},
        {"$6$rounds=1000$ab$", "$6$rounds=1000000000$ab$" + checksum86, "rounds beyond 999999999: crypt refuses them"},
        {"$1$01234567$", "$1$0123456789$", "a 10-character md5 salt: crypt cuts it to 8"},
        {"$y$j9T$abcdefgh$", "$y$jzT$abcdefgh$", "yescrypt parameters that crypt refuses"},
        {"$y$j9T$abcdefgh$", "$y$j9T$abcdefg$", "a yescrypt salt whose last character has unused bits set"},
        {"$2b$04$abcdefghijklmnopqrstuu", "$2b$04$abcdefghijklmnopqrstuv", "a bcrypt salt with an impossible last character"},
        {"$6$$", "", "an empty sha512 salt is written back"},
        {"$6$rounds=5000$ab$", "", "the default rounds written out are written back"},
        {"$5$rounds=1000$" + salt16 + "$", "", "16 characters of salt and the least rounds"},
        {"$1$$", "", "an empty md5 salt"},
        {"$2a$04$abcdefghijklmnopqrstuu", "", "bcrypt's 2a variant"},
        {"$2y$04$abcdefghijklmnopqrstuu", "", "bcrypt's 2y variant"},
        {"$y$j75$abcdefg.$", "", "a yescrypt salt of 8 characters"},
        {"$y$j75$abcdef.$", "", "a yescrypt salt of 7: the last group of three"},
        {"$y$j75$$", "", "an empty yescrypt salt"},
        {"_J9..abcd", "", "BSDi extended DES"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        std::string made = hash_password("pw", r.setting);
        ASSERT_FALSE(made.empty());
        ASSERT_NE(made[0], '*');
        std::string stored = made;
        if (!r.stored.empty()) {
            // A stored setting without a checksum gets the one crypt wrote
            // for the nearest setting it takes.
            bool whole = r.stored.starts_with("$2") ? r.stored.size() > 29 : !r.stored.ends_with('$');
            std::string checksum = made.substr(made.starts_with("$2") ? 29 : made.rfind('$') + 1);
            stored = whole ? r.stored : r.stored + checksum;
        }
        bool matches = password_matches("pw", stored);
        EXPECT_EQ(judge_hash(stored).exact, matches) << stored;
        EXPECT_EQ(matches, r.stored.empty()) << stored;
    }
}

// sha1crypt's rounds go up to ULONG_MAX: its settings are judged without
// working through them (a file with one such line kept --check busy for
// hours), the rounds by the decimal text crypt(3) writes back, the salt by
// crypt(3) at one round. crypt(3) writes back "1" for "01" and "+1".
TEST(hash_methods, sha1crypt_rounds_are_judged_without_hashing_them)
{
    const std::string made = hash_password("pw", "$sha1$1$abcdefgh$");
    ASSERT_TRUE(made.starts_with("$sha1$1$abcdefgh$")) << made;
    const std::string rest = made.substr(made.find("$abcdefgh$"));
    struct row {
        const char *rounds;
        bool exact;
    } const rows[] = {
        {"4294967295", true}, {"0", true}, {"1", true},
        {"01", false}, {"+1", false}, {"18446744073709551616", false}, {"", false}, {"1x", false},
    };
    for (const row &r : rows) {
        std::string stored = std::string("$sha1$") + r.rounds + rest;
        EXPECT_EQ(judge_hash(stored).exact, r.exact) << stored;
    }
    EXPECT_FALSE(judge_hash("$sha1$4294967295$abc+defgh$" + made.substr(made.rfind('$') + 1)).exact)
        << "a salt that crypt(3) refuses, asked at one round";
}

// scrypt and Sun MD5 cost seconds a hash at their usual settings: the salt
// is asked of crypt(3) at a cheap cost, scrypt's parameters once per
// distinct text, Sun MD5's rounds by their text. The verdicts are those of
// crypt(3) given the whole hash.
TEST(hash_methods, scrypt_and_sun_md5_salts_are_judged_at_a_cheap_cost)
{
    const std::string sun = hash_password("pw", "$md5,rounds=5$abcdefgh$");
    ASSERT_TRUE(sun.starts_with("$md5,rounds=5$abcdefgh$")) << sun;
    const std::string sun_rest = sun.substr(sun.find("$abcdefgh$"));
    struct row {
        const char *rounds;
        bool exact;
    } const rows[] = {
        {"1", true}, {"4294967295", true}, {"0", false}, {"05", false},
        {"+5", false}, {"4294967296", false}, {"", false}, {"5x", false},
    };
    for (const row &r : rows) {
        std::string stored = std::string("$md5,rounds=") + r.rounds + sun_rest;
        EXPECT_EQ(judge_hash(stored).exact, r.exact) << stored;
        // What crypt(3) says of the rounds, cheap to ask where it refuses
        // them (a refusal costs nothing) or overflows them (4294967295).
        std::string made = hash_password("pw", stored);
        EXPECT_EQ(!made.empty() && made[0] != '*', r.exact) << stored;
    }
    EXPECT_FALSE(judge_hash("$md5,rounds=5$ab!defgh$" + sun.substr(sun.rfind('$') + 1)).exact)
        << "a salt that crypt(3) refuses, asked without the rounds";

    const std::string scrypt = hash_password("pw", "$7$0/..../....abcdefgh$");
    ASSERT_TRUE(scrypt.starts_with("$7$0/..../....abcdefgh$")) << scrypt;
    const std::string checksum = scrypt.substr(scrypt.rfind('$'));
    // scrypt's parameters by their text: where crypt(3) answers at once,
    // its verdict on the whole hash is the judge's.
    struct parameters_row {
        const char *text;  // N, r, p
        bool exact;
        bool ask_crypt;    // false where crypt(3) would work for hours
        const char *why;
    } const parameters_rows[] = {
        {"0/..../....", true, true, "the cheapest"},
        {"1/..../....", true, true, "N=8"},
        {"//..../....", false, true, "N=2"},
        {"./..../....", false, true, "N=1"},
        {"0...../....", false, true, "r=0"},
        {"0/.........", false, true, "p=0"},
        {"0z..../....", true, true, "r=63: its least significant character first"},
        {"0/....0....", true, true, "p=2"},
        {"0/...+/....", false, true, "a character outside the alphabet"},
        {"00........U", false, true, "r=2, p=2^29: r * p of 2^30"},
        {"z/..../....", false, true, "128 * N beyond 64 bits"},
        {"0/....zzzz/", true, false, "p=2^25-1: hours of crypt(3), taken by its text"},
        {"CU....zzzz/", true, false, "the default N and r with a huge p"},
    };
    for (const parameters_row &r : parameters_rows) {
        std::string stored = std::string("$7$") + r.text + "abcdefgh" + checksum;
        EXPECT_EQ(judge_hash(stored).exact, r.exact) << stored << ": " << r.why;
        if (r.ask_crypt) {
            std::string made = hash_password("pw", stored);
            EXPECT_EQ(!made.empty() && made[0] != '*', r.exact) << stored << ": crypt(3) differs";
        }
    }
    EXPECT_TRUE(judge_hash("$7$6/..../....abcdefgh" + checksum).exact) << "other parameters";
    EXPECT_TRUE(judge_hash("$7$6/..../....otherSALT" + checksum).exact) << "another salt, asked cheaply";
    EXPECT_FALSE(judge_hash("$7$//....//....abcdefgh" + checksum).exact) << "parameters crypt(3) refuses";
    EXPECT_FALSE(judge_hash("$7$6/..../....ab:cdefgh" + checksum).exact) << "a salt crypt(3) refuses";
}

// Without --method, -c and --batch -c keep the method and cost of the
// account's current hash; USER_METHOD and --method still choose; DES only
// where the account had DES or no hash of any method.
TEST(hash_methods, change_keeps_the_current_method)
{
    struct row {
        std::string current;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string expected_start;  // of the new hash; "" for DES
        const char *why;
    };
    const std::string sha = hash_password("old", "$6$rounds=1000$abcdefgh$");
    const std::string yes = hash_password("old", "$y$j75$abcdefgh$");
    const std::string bcrypt = hash_password("old", "$2y$04$abcdefghijklmnopqrstuu");
    const row rows[] = {
        {sha, {"-c", "ann"}, {}, "$6$rounds=1000$", "sha512 and its rounds"},
        {"!" + yes, {"-c", "ann"}, {}, "$y$j75$", "a locked yescrypt hash: its parameters"},
        {bcrypt, {"-c", "ann"}, {}, "$2y$04$", "bcrypt's variant and cost"},
        {hash_password("old", "$1$abc$"), {"-c", "ann"}, {}, "$1$", "md5"},
        {hash_password("old", "$5$abc$"), {"-c", "ann"}, {}, "$5$", "sha256 at the default rounds"},
        {yes, {"--batch", "-c"}, {}, "$y$j75$", "a batch keeps it too"},
        {yes, {"-c", "ann"}, {"USER_METHOD=sha256"}, "$5$", "USER_METHOD still chooses"},
        {yes, {"--method=md5", "-c", "ann"}, {}, "$1$", "--method still chooses"},
        {hash_password("old", "$7$5U..../....abcdefgh"), {"-c", "ann"}, {}, "$7$5U..../....", "scrypt and its N, r, p"},
        {hash_password("old", "$3$"), {"-c", "ann"}, {}, "$3$$", "the NT hash"},
        {hash_password("old", "_/...abcd"), {"-c", "ann"}, {}, "_/...", "BSDi and its count"},
        {hash_password("old", "$md5,rounds=3000$abcdefgh$"), {"-c", "ann"}, {}, "$md5,rounds=3000$", "Sun MD5 and its rounds"},
        {hash_password("old", "$sha1$1234$abcdefgh$"), {"-c", "ann"}, {}, "$sha1$1234$", "sha1crypt and its rounds"},
        {"abl0JrMf6tlhw", {"-c", "ann"}, {}, "", "DES stays DES"},
        {"*", {"-c", "ann"}, {}, "", "no hash: DES"},
        {"$6$saltsaltsaltsaltsalt$x", {"-c", "ann"}, {}, "", "a hash of no exact form: DES"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        scratch_dir dir;
        write_file(dir.file(), "ann:" + r.current + ":100:100:::\n");
        bool batch = r.args[0] == "--batch";
        auto result = run_user(dir, r.args, batch ? "ann:new pw\n" : "new pw\nnew pw\n", r.env);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        std::string stored = stored_hash(dir, "ann");
        EXPECT_TRUE(password_matches("new pw", stored)) << stored;
        if (r.expected_start.empty())
            EXPECT_EQ(stored.size(), 13u) << stored;
        else
            EXPECT_TRUE(stored.starts_with(r.expected_start)) << stored;
        EXPECT_NE(stored, r.current);
    }
}

// A file that user writes passes its own audit: the system's record for
// user number 0, which every save writes with "x", is no fault.
TEST(hash_methods, written_file_passes_its_own_check)
{
    scratch_dir dir;
    ASSERT_EQ(run_user(dir, {"-q", "--method=sha512", "-a", "ann"}, "pw\npw\n").exit_code, 0);
    auto check = run_user(dir, {"--check"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_EQ(check.err, "");
}
