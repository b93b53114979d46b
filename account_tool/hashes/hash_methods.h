#pragma once

// The methods that add and change can hash a new password with. DES, the
// default, is what every reader of the account file has always understood;
// the others are libxcrypt's stronger ones, for those who ask for them with
// --method or USER_METHOD. Testing a password needs none of this: crypt(3)
// takes the method from the stored hash.

#include <string>
#include <string_view>

struct hash_method {
    const char *name;    // as --method and USER_METHOD give it
    const char *prefix;  // what crypt_gensalt_rn takes for it ("" is DES)
    // The costs that --cost may ask for, both included; 0 and 0 for a
    // method without one. libxcrypt quietly raises sha rounds below 1000,
    // so the range is ours, not only its.
    unsigned long least_cost = 0;
    unsigned long most_cost = 0;
    // A method that crypt(3) does not verify (libsodium's Argon2id): the
    // scheme name its fields carry, and the readers that take it. Only a
    // file whose readers read scheme names can hold it (account_format::scheme_names).
    const char *scheme = nullptr;
    const char *readers = nullptr;
};

// Every method a run may ask for, the default first.
inline constexpr hash_method hash_methods[] = {
    {"des", ""},
    {"md5", "$1$"},
    {"sha256", "$5$", 1000, 999999999},
    {"sha512", "$6$", 1000, 999999999},
    {"yescrypt", "$y$", 1, 11},
    {"bcrypt", "$2b$", 4, 31},
    // --cost is libsodium's opslimit (passes over the memory); the memory
    // is its interactive limit, 64 MiB.
    {"argon2id", "$argon2id$", 1, 10, "{ARGON2ID}", "Dovecot (its ARGON2ID scheme); PAM, ProFTPD, nginx and Apache do not"},
};

inline constexpr const hash_method &des_method = hash_methods[0];

// The methods that a stored hash may be of, as crypt(3) names them.
enum class hash_family : unsigned char {
    none,           // no method's form at all
    des,            // 13 characters
    bsdi_des,       // "_"
    md5,            // "$1$"
    sha256,         // "$5$"
    sha512,         // "$6$"
    bcrypt,         // "$2a$", "$2b$", "$2x$", "$2y$"
    yescrypt,       // "$y$"
    gost_yescrypt,  // "$gy$"
    scrypt,         // "$7$"
    sha1,           // "$sha1$"
    sun_md5,        // "$md5"
    nt,             // "$3$"
    bigcrypt,       // 13 characters and 11 more for each further 8 bytes
};

// How a run hashes the passwords it sets: the method and its cost (0, the
// method's default, unless --cost gave one that cost_fits accepts).
struct hashing {
    const hash_method *method = &des_method;
    unsigned long cost = 0;
    // Set by --method or USER_METHOD: then -c uses it for every account.
    bool chosen = false;
    // Where the new setting keeps an account's current one: the prefix
    // crypt_gensalt_rn takes in place of the method's ("$2y$", "$gy$"), and
    // the text that replaces the setting's start up to its salt ("$y$jDT$").
    std::string prefix;
    std::string parameters;
    // The method whose parameters `parameters` are.
    hash_family family{};
};


// How -c, without a chosen method, hashes the new password of an account
// whose current hash (no scheme name, no '!') is `hash`: the method and
// cost of that hash where this system's crypt(3) makes it (its setting's
// parameters kept: rounds, scrypt's N, r and p, BSDi's count); `named`
// (a method that a scheme's name gives) when no hash is there
// ("{SHA512-CRYPT}*"); DES otherwise.
hashing hashing_like(std::string_view hash, hash_family named = hash_family::none);

// The method of hash_methods named exactly `name` (case matters), or nullptr.
const hash_method *find_hash_method(std::string_view name);

// True when the installed libxcrypt makes settings for `method`; a build
// may leave methods out.
bool method_available(const hash_method &method);

// The names of the methods that method_available accepts, in table order,
// separated by ", ": for messages.
std::string available_method_names();

// The method named `name`, checked: nullptr after a diagnostic through
// print_error, which names `source` (the option or the variable the name
// came from), when the name is unknown or libxcrypt here lacks the method.
const hash_method *choose_hash_method(const char *name, const char *source);

// True when `method` takes `cost` (from least_cost to most_cost).
bool cost_fits(const hash_method &method, unsigned long cost);

// What --cost takes for `method`, for messages: "a cost from 4 to 31", or
// "no cost" followed by the ranges of the methods that have one.
std::string accepted_costs(const hash_method &method);

// A fresh setting for hashing one new password with `how`: libxcrypt's
// crypt_gensalt_rn at its cost (0: the method's default), its salt from 16
// bytes of the system's random source (getrandom). Empty when either fails;
// `error` then says why, naming the call. DES salts are drawn by make_salt
// instead.
std::string make_setting(const hashing &how, std::string &error);


// What judge_hash makes of a stored hash.
struct hash_form {
    hash_family family = hash_family::none;
    // True only when this system's crypt(3), given the hash as the setting,
    // gives back its setting part unchanged and a checksum of the hash's
    // length, alphabet and unused bits: the one form in which the right
    // password can match. Every other text matches no password, however
    // close to a hash it looks.
    bool exact = false;
    // sha-crypt rounds (5000 where not written), bcrypt's cost; else 0.
    long cost = 0;
    // The setting part: the method, its cost and the salt.
    std::string_view setting;
    // When not exact: what is wrong, without quoting the field.
    const char *fault = nullptr;
};

// The form of `hash`, a bare hash (no scheme name, no '!'). A hash can
// match a password only when crypt(3), given it as the setting, writes its
// setting back unchanged and a checksum of exactly the shape the stored one
// has (the encoding of the method's output: length, alphabet, the unused
// bits of the last character). What a setting may hold is asked of
// crypt(3) itself, once per distinct setting, with the stored hash as its
// readers pass it; only the settings that libxcrypt writes itself (the
// common methods' salts of [./0-9A-Za-z]) are taken by their form alone,
// which agrees with crypt(3) (tests hold them to it), so that a file of
// many such hashes is judged in the time of reading it.
hash_form judge_hash(std::string_view hash);

// A human name of the family ("SHA-512"); "" for none.
const char *family_title(hash_family family);
