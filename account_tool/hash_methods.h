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
};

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
