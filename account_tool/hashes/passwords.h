#pragma once

// Password entry and hashing for the account commands: asking for a new
// password twice, asking for one once, drawing salts, DES crypt(3) hashes and
// testing a typed password against a stored hash.

#include "account_platform.h"

#include <cstddef>
#include <string>
#include <string_view>

// The 62 characters that salts are drawn from. The period and the slash,
// which crypt(3) also takes in a salt, are never drawn.
inline constexpr std::string_view salt_alphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Where salts come from: fills the buffer with random bytes, or returns
// false with errno set. The system's random source (random_bytes) unless a
// test passes one of its own.
using random_source = bool (*)(unsigned char *buffer, std::size_t size);

// Two characters of salt_alphabet drawn from `source`, each equally likely:
// a byte maps to a character only when it lies below the largest multiple
// of 62 that fits a byte (248), and other bytes are drawn again. Nothing is
// seeded, from the clock or otherwise, so runs started together draw
// different salts. A fresh salt for every password that is set. Empty, with
// errno set, when the source fails.
std::string make_salt(random_source source = random_bytes);

// What DES crypt(3) ignores of `password`: it uses only the first 8 bytes,
// and only the low 7 bits of each. Empty when every bit counts; else "all
// after its first 8 bytes", "the high bit of its bytes of 128 or more", or
// both joined by ", and ".
std::string ignored_password_bits(const std::string &password);

// Tells on standard error, in one line, what DES ignores of a new password
// for the account `name`; nothing when it ignores nothing. The password is
// still taken: existing practice relies on long passphrases.
void warn_of_ignored_password_bits(const std::string &password, const char *name);

// The longest password that crypt(3) hashes: libxcrypt refuses a longer
// one (ERANGE), whatever the method.
inline constexpr std::size_t longest_password = 511;

// The traditional DES crypt(3) hash of `password` with `salt`: 13 characters,
// the first two the salt's. Also takes a whole stored hash as the salt, of
// any method that libcrypt knows. Empty when libcrypt refuses the salt.
std::string hash_password(const std::string &password, const std::string &salt);

// Asks "Please enter password for NAME: " and "Re-enter for verification: "
// until both entries agree, telling of each mismatch through print_error,
// and leaves the agreed password in `password`. Anything but `ok` ends the
// asking at once (errno tells why on `error`); nothing is printed for it.
[[nodiscard]] password_status read_new_password(const std::string &name, std::string &password);

// Asks "Please enter password for NAME: " once and leaves the entry in
// `password`. Results as for read_new_password.
[[nodiscard]] password_status read_password(const std::string &name, std::string &password);

// Overwrites the whole of a string's storage that may hold a secret, then
// empties it.
void wipe_secret(std::string &secret) noexcept;

// Wipes a secret when the scope ends, on every way out.
class secret_scope {
public:
    explicit secret_scope(std::string &secret) : secret(secret) {}
    ~secret_scope() { wipe_secret(secret); }
    secret_scope(const secret_scope &) = delete;
    secret_scope &operator=(const secret_scope &) = delete;

private:
    std::string &secret;
};
