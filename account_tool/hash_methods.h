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
};

// Every method a run may ask for, the default first.
inline constexpr hash_method hash_methods[] = {
    {"des", ""},
    {"md5", "$1$"},
    {"sha256", "$5$", 1000, 999999999},
    {"sha512", "$6$", 1000, 999999999},
    {"yescrypt", "$y$", 1, 11},
    {"bcrypt", "$2b$", 4, 31},
};

inline constexpr const hash_method &des_method = hash_methods[0];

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
};

struct hash_form;

// How -c, without a chosen method, hashes the new password of an account
// whose password field is `field` ('!' before it or not): the method and
// cost of its current hash where this system's crypt(3) makes it; DES for
// a DES hash, a field of no method, or none.
hashing hashing_like(std::string_view field);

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
};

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

// The form of `hash`, a whole password field without a '!' before it. The
// common methods are judged by their form alone, which agrees with what
// crypt(3) reproduces (tests hold them to it): a file of many hashes is
// judged in the time of reading it. Parameters that only crypt(3) can judge
// (yescrypt's, scrypt's, the rare methods' settings) are asked of it once
// per distinct setting or parameter text.
hash_form judge_hash(std::string_view hash);

// A human name of the family ("SHA-512"); "" for none.
const char *family_title(hash_family family);

// Password fields of schemes that crypt(3) does not know but other readers
// of such files do (nginx's auth_basic_user_file): the one place that
// names them, so that a reader's further schemes join here.
struct foreign_scheme {
    std::string_view prefix;  // what the field begins with
    const char *what;         // what such a field is, for findings
    const char *readers;      // who takes it
    bool clear_text;          // the rest of the field is the password itself
};

inline constexpr foreign_scheme foreign_schemes[] = {
    {"{PLAIN}", "a clear-text password", "nginx takes it; PAM (crypt(3)) and user -t do not", true},
    {"{SHA}", "an unsalted SHA-1 hash (htpasswd -s): searched fast", "nginx takes it; PAM (crypt(3)) and user -t do not", false},
    {"{SSHA}", "a salted SHA-1 hash of one round: searched fast", "nginx takes it; PAM (crypt(3)) and user -t do not", false},
    {"$apr1$", "Apache's MD5 (htpasswd -m): 1,000 rounds of MD5, searched fast", "nginx takes it; PAM (crypt(3)) and user -t do not", false},
};

// The scheme of foreign_schemes that `field` begins with, or nullptr.
const foreign_scheme *find_foreign_scheme(std::string_view field);

// True when the part of `field` after its scheme's prefix has the form that
// its readers can match a password against (any text for clear text).
bool foreign_form_fits(const foreign_scheme &scheme, std::string_view field);
