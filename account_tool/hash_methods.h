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
// cost of its current hash where this system's crypt(3) makes it; the
// method that a crypt scheme's name gives when no hash follows the name
// ("{SHA512-CRYPT}*"); DES for a DES hash, a field of no method, or none.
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
// of such files do (nginx's auth_basic_user_file, Dovecot's passwd-file):
// the one place that names them, so that a reader's further schemes join
// here. Every command but -c leaves such a field as it is; --lock refuses
// one in braces, since neither a '!' before the brace (Dovecot reads the
// whole field as a clear-text password under its PLAIN default) nor one
// after it (for {PLAIN}, the password "!x") surely closes it.
struct foreign_scheme {
    std::string_view prefix;  // what the field begins with
    const char *what;         // what such a field is, for findings
    const char *readers;      // who takes it
    bool clear_text;          // the rest of the field is the password itself
    bool weak = true;         // searched fast: --check calls it a weak hash
};

inline constexpr const char *nginx_readers = "nginx and Dovecot take it; PAM (crypt(3)), ProFTPD and user -t do not";
inline constexpr const char *dovecot_readers = "Dovecot takes it; PAM (crypt(3)), ProFTPD and user -t do not";

inline constexpr foreign_scheme foreign_schemes[] = {
    {"{PLAIN}", "a clear-text password", nginx_readers, true},
    {"{CLEARTEXT}", "a clear-text password", dovecot_readers, true},
    {"{CLEAR}", "a clear-text password", dovecot_readers, true},
    {"{PLAIN-TRUNC}", "a clear-text password", dovecot_readers, true},
    {"{SHA}", "an unsalted SHA-1 hash (htpasswd -s): searched fast", nginx_readers, false},
    {"{SHA1}", "an unsalted SHA-1 hash: searched fast", dovecot_readers, false},
    {"{SSHA}", "a salted SHA-1 hash of one round: searched fast", nginx_readers, false},
    {"{SHA256}", "an unsalted SHA-256 hash: searched fast", dovecot_readers, false},
    {"{SSHA256}", "a salted SHA-256 hash of one round: searched fast", dovecot_readers, false},
    {"{SHA512}", "an unsalted SHA-512 hash: searched fast", dovecot_readers, false},
    {"{SSHA512}", "a salted SHA-512 hash of one round: searched fast", dovecot_readers, false},
    {"{SMD5}", "a salted MD5 hash of one round: searched fast", dovecot_readers, false},
    {"{PLAIN-MD4}", "an unsalted MD4 hash: searched fast", dovecot_readers, false},
    {"{PLAIN-MD5}", "an unsalted MD5 hash: searched fast", dovecot_readers, false},
    {"{LDAP-MD5}", "an unsalted MD5 hash: searched fast", dovecot_readers, false},
    {"{CRAM-MD5}", "an HMAC-MD5 context: searched fast", dovecot_readers, false},
    {"{HMAC-MD5}", "an HMAC-MD5 context: searched fast", dovecot_readers, false},
    {"{DIGEST-MD5}", "an unsalted MD5 hash of name, realm and password: searched fast", dovecot_readers, false},
    {"{ARGON2I}", "an Argon2i hash", dovecot_readers, false, false},
    {"{ARGON2ID}", "an Argon2id hash", dovecot_readers, false, false},
    {"{PBKDF2}", "a PBKDF2 hash", dovecot_readers, false, false},
    {"{SCRAM-SHA-1}", "SCRAM-SHA-1 keys", dovecot_readers, false, false},
    {"{SCRAM-SHA-256}", "SCRAM-SHA-256 keys", dovecot_readers, false, false},
    {"{OTP}", "a one-time-password state", dovecot_readers, false, false},
    {"$apr1$", "Apache's MD5 (htpasswd -m): 1,000 rounds of MD5, searched fast",
     "nginx takes it; PAM (crypt(3)) and user -t do not", false},
};

// The scheme of foreign_schemes that `field` begins with, or nullptr.
// Scheme names in braces are matched without regard to case, as Dovecot
// reads them.
const foreign_scheme *find_foreign_scheme(std::string_view field);

// True when the part of `field` after its scheme's prefix has the form that
// its readers can match a password against (any text for clear text; any
// text but none for the schemes whose form is not judged here).
bool foreign_form_fits(const foreign_scheme &scheme, std::string_view field);

// Dovecot's names for the crypt(3) forms, which its passwd-file may put
// before a hash: the hash behind the name is tested, judged, locked and
// changed as a bare one, and the name is kept. PAM and ProFTPD take no
// such name: their files hold bare hashes.
struct crypt_scheme {
    std::string_view prefix;  // "{SHA512-CRYPT}"
    // The one method that the name stands for; none for {CRYPT}, which
    // takes whatever crypt(3) does.
    hash_family family;
};

inline constexpr crypt_scheme crypt_schemes[] = {
    {"{CRYPT}", hash_family::none},          {"{DES-CRYPT}", hash_family::des},
    {"{MD5-CRYPT}", hash_family::md5},       {"{MD5}", hash_family::md5},
    {"{SHA256-CRYPT}", hash_family::sha256}, {"{SHA512-CRYPT}", hash_family::sha512},
    {"{BLF-CRYPT}", hash_family::bcrypt},
};

// A password field cut at its crypt scheme: `prefix` is the name as the
// field writes it ("" when it has none), `rest` what follows, a '!' that
// locks it included.
struct scheme_split {
    const crypt_scheme *scheme = nullptr;
    std::string_view prefix;
    std::string_view rest;
};

// `field` cut after the crypt scheme it begins with (case aside); all of it
// in `rest` when it begins with none.
scheme_split split_crypt_scheme(std::string_view field);

// True when the hash `hash` (no '!' before it) is of the method that
// `scheme` names: {MD5-CRYPT} before a $6$ hash is refused, as Dovecot
// would verify it as MD5 and let no password in.
bool scheme_agrees(const crypt_scheme &scheme, std::string_view hash);

// The name that a new hash of `family` takes in a field whose scheme was
// `old` (the text of its prefix): the old one when it still agrees, else
// the method's own, else {CRYPT}.
std::string scheme_for(const scheme_split &old, hash_family family);
