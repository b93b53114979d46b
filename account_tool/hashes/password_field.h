#pragma once

// A password field of the account file, parsed once: the scheme name that
// Dovecot reads before it ("{SHA512-CRYPT}", "{PLAIN.B64}"), the lock marks
// ('!') and the hash. Every command and the audit touch a password field
// only through this type, so that they all read a field as its readers do:
// crypt(3) (PAM, ProFTPD, nginx) for a bare hash, Dovecot 2.3's rules for a
// scheme name.

#include "dovecot_schemes.h"
#include "hash_methods.h"

#include <cstddef>
#include <string>
#include <string_view>

// Who reads a password field: crypt(3) for a bare hash and Dovecot's rules
// for a scheme's name (the passwd, dovecot and proftpd formats), or nginx
// and Apache (htpasswd), which know $apr1$, {SHA} and a few more names of
// their own, hand the rest to crypt(3), and read no lock mark anywhere.
enum class field_readers : unsigned char { crypt_and_dovecot, web };

// The verdict on a field, as --hashed and --check need it.
struct field_judgement {
    enum class state : unsigned char {
        usable,      // the right password matches, with a reader that reads it
        empty,       // an empty field
        disabled,    // "*", "x", "*LK*" ..., or '*' behind a scheme's name
        nothing,     // lock marks with nothing (or '*') behind them
        clear_text,  // a password stored in the clear (any encoding)
        bad,         // no password can ever match
    };
    state verdict = state::bad;
    bool locked = false;
    // A scheme's name before the hash; nullptr when none (or unknown).
    const dovecot_scheme *scheme = nullptr;
    // For a crypt(3) hash: its method and cost (hash_form's).
    hash_family family = hash_family::none;
    long cost = 0;
    bool crypt_hash = false;     // verified by crypt(3): PAM and ProFTPD take it bare
    bool behind_name = false;    // disabled: the '*' is behind a scheme's name
    std::string fault;           // bad: why, never quoting the field
};

class password_field {
public:
    password_field() = default;

    // The field `text` cut into its parts; text() gives it back byte for byte.
    static password_field parse(std::string_view text);

    // A new field for `hash` made by `method`: bare for crypt(3)'s methods
    // unless `scheme_names` (then the name Dovecot reads it by:
    // {SHA512-CRYPT}, {BLF-CRYPT}, {CRYPT} for the others); a method that
    // needs a scheme name (hash_method::scheme) always carries it.
    static password_field for_new_hash(const hash_method &method, std::string_view hash, bool scheme_names);

    std::string text() const { return before + scheme + locks + hash; }
    // The scheme's name as written, braces and suffix included; "" for none.
    const std::string &scheme_name() const { return scheme; }
    const std::string &hash_text() const { return hash; }
    bool locked() const { return !before.empty() || !locks.empty(); }

    // Locks the field where its readers then refuse every password: a '!'
    // before a bare hash, behind a crypt or Argon2 scheme's name (Dovecot
    // verifies "{SHA512-CRYPT}!$6$..." as crypt(3) does and refuses it; a
    // '!' before the name would read as a clear-text password under a PLAIN
    // default). False, with `why`, for a field that no mark closes surely.
    // A locked field stays as it is. For nginx and Apache, which verify
    // nothing against a field that begins with '!', the mark goes first.
    [[nodiscard]] bool lock(std::string &why, field_readers readers = field_readers::crypt_and_dovecot);

    // Takes one lock mark away. False, with `why`, when nothing would be
    // left but an empty password. An unlocked field stays as it is.
    [[nodiscard]] bool unlock(std::string &why);

    // The field with `ready` (a hash, or a whole field as --hashed gives
    // it) in place of its hash: a bare crypt(3) hash keeps this field's
    // scheme name where Dovecot reads it by that name (else the name of its
    // method, else {CRYPT}); a field with its own scheme name is taken as
    // it is.
    password_field with_hash(std::string_view ready) const;

    // True when the field begins with the name of a scheme whose text
    // crypt(3) verifies ({CRYPT}, {SHA512-CRYPT} ...), which with_hash keeps.
    bool names_crypt_scheme() const;

    // True when `password` is the one the field holds, as its reader
    // verifies it: crypt(3), Dovecot's scheme rules, clear text in its
    // encodings, libsodium for Argon2, libcrypto for digests and for
    // Apache's $apr1$. A locked field matches none.
    // For nginx and Apache, a scheme's name of Dovecot's but {SHA}, {SSHA}
    // and {PLAIN} is part of a crypt(3) setting, which matches nothing.
    bool matches(const std::string &password, field_readers readers = field_readers::crypt_and_dovecot) const;

    // What the field is, when a reader takes it but `user` cannot verify it
    // (SCRAM, PBKDF2, CRAM-MD5 ...); nullptr otherwise, matches() then being
    // the readers' verdict.
    const char *unverifiable() const;

    // As `readers` judge it: they decode the text behind a scheme's name
    // each in their own way.
    field_judgement judge(field_readers readers = field_readers::crypt_and_dovecot) const;

    // How -c, without a chosen method, hashes this account's new password.
    hashing hashing_like() const;

private:
    std::string before;  // lock marks before a scheme's name
    std::string scheme;
    std::string locks;   // lock marks before the hash
    std::string hash;
};

// True when `typed` is the password that the stored field `stored` holds,
// as its reader verifies it (password_field::matches). A stored field that
// is no hash at all (empty, "*", "x", hand-edited) never matches.
bool password_matches(const std::string &typed, const std::string &stored);

// What --hashed stores: a field whose judgement is usable, locked or not,
// and whose hash crypt(3) or libsodium verifies, or the disabled "*" and "!".
bool is_ready_password_field(std::string_view field);
