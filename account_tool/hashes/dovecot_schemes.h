#pragma once

// Dovecot 2.3's password schemes: the names doveadm pw -l lists, what
// Dovecot does with the text behind each, and how it decodes that text.
// The rules are the ones `doveadm auth test` shows, not a guess: a test
// asks Dovecot about every form.

#include "hash_methods.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// What Dovecot does with the text behind one of its scheme names.
enum class scheme_kind : unsigned char {
    crypt_any,     // crypt(3) verifies whatever hash follows ({CRYPT}, {SHA512-CRYPT} ...)
    crypt_strict,  // only a hash of the one method the name gives ({MD5-CRYPT}, {BLF-CRYPT})
    clear_text,    // the text is the password itself
    digest,        // an unsalted or salted digest of one round, searched fast
    argon2,        // libsodium's encoded Argon2 string
    unjudged,      // PBKDF2, SCRAM, OTP: Dovecot's own forms, taken as written
};

struct dovecot_scheme {
    std::string_view name;  // as doveadm pw -l lists it
    scheme_kind kind;
    // The method that the name stands for (crypt_strict: the only one it
    // takes); none for {CRYPT}.
    hash_family family = hash_family::none;
    // digest: the digest's bytes; a salted one is longer.
    std::size_t raw_size = 0;
    bool salted = false;
    bool hex_default = false;  // written in hex unless a suffix says otherwise
    const char *what = "";     // for findings
    const char *readers = "";  // who takes it
    bool weak = false;         // searched fast: --check calls it a weak hash
    // Who takes it in an htpasswd file; nullptr: neither nginx nor Apache.
    const char *web_readers = nullptr;
};

// Every scheme that Dovecot 2.3 lists (doveadm pw -l).
std::span<const dovecot_scheme> dovecot_scheme_table();

// The scheme that a name (without braces or suffix) is, case aside; nullptr
// when Dovecot does not know it.
const dovecot_scheme *find_dovecot_scheme(std::string_view name);

enum class encoding : unsigned char { none, base64, hex };

// A scheme's name split from its encoding suffix, as Dovecot reads
// "{PLAIN.B64}": the scheme, and the encoding that the suffix gives.
struct named_scheme {
    const dovecot_scheme *scheme = nullptr;
    encoding suffix = encoding::none;
};

// `braced` is "{NAME}" or "{NAME.SUFFIX}".
named_scheme read_scheme_name(std::string_view braced);

// The text behind a known scheme's name (`named.scheme` not null) decoded
// as Dovecot decodes it; false when Dovecot cannot. `named.scheme` becomes
// the scheme Dovecot then verifies by: {MD5} before a text that decodes as
// an MD5 digest is PLAIN-MD5 to it.
bool decode_scheme_text(named_scheme &named, std::string_view text, std::string &out);
