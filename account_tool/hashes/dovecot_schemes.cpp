#include "dovecot_schemes.h"

#include <algorithm>

namespace {

constexpr const char *nginx_readers = "nginx, Dovecot and user -t take it; PAM (crypt(3)) and ProFTPD do not";
constexpr const char *dovecot_clear_readers = "Dovecot and user -t take it; PAM (crypt(3)) and ProFTPD do not";
constexpr const char *nginx_digest_readers = "nginx, Dovecot and user -t take it; PAM (crypt(3)) and ProFTPD do not";
constexpr const char *dovecot_digest_readers = "Dovecot and user -t take it; PAM (crypt(3)) and ProFTPD do not";
constexpr const char *dovecot_readers = "Dovecot takes it; PAM (crypt(3)), ProFTPD and user -t do not";
constexpr const char *argon2_readers = "Dovecot and user -t take it; PAM (crypt(3)), ProFTPD and nginx do not";

using k = scheme_kind;
using f = hash_family;

// Every scheme that Dovecot 2.3 lists (doveadm pw -l). Its CRYPT,
// DES-CRYPT, SHA256-CRYPT and SHA512-CRYPT all verify with crypt(3), so
// any crypt(3) hash logs in behind them; MD5-CRYPT (and MD5 before "$1$")
// and BLF-CRYPT check their method first.
constexpr dovecot_scheme dovecot_schemes[] = {
    {"CRYPT", k::crypt_any},
    {"DES-CRYPT", k::crypt_any, f::des},
    {"SHA256-CRYPT", k::crypt_any, f::sha256},
    {"SHA512-CRYPT", k::crypt_any, f::sha512},
    {"MD5-CRYPT", k::crypt_strict, f::md5},
    {"MD5", k::crypt_strict, f::md5},
    {"BLF-CRYPT", k::crypt_strict, f::bcrypt},
    {"PLAIN", k::clear_text, f::none, 0, false, false, "a clear-text password", nginx_readers, false,
     "nginx and user -t take it; Apache does not"},
    {"CLEARTEXT", k::clear_text, f::none, 0, false, false, "a clear-text password", dovecot_clear_readers},
    {"CLEAR", k::clear_text, f::none, 0, false, false, "a clear-text password", dovecot_clear_readers},
    {"PLAIN-TRUNC", k::clear_text, f::none, 0, false, false, "a clear-text password", dovecot_clear_readers},
    {"SHA", k::digest, f::none, 20, false, false, "an unsalted SHA-1 hash (htpasswd -s): searched fast",
     nginx_digest_readers, true, "nginx, Apache and user -t take it"},
    {"SHA1", k::digest, f::none, 20, false, false, "an unsalted SHA-1 hash: searched fast", dovecot_digest_readers,
     true},
    {"SSHA", k::digest, f::none, 20, true, false, "a salted SHA-1 hash of one round: searched fast",
     nginx_digest_readers, true, "nginx and user -t take it; Apache does not"},
    {"SHA256", k::digest, f::none, 32, false, false, "an unsalted SHA-256 hash: searched fast", dovecot_digest_readers,
     true},
    {"SSHA256", k::digest, f::none, 32, true, false, "a salted SHA-256 hash of one round: searched fast",
     dovecot_digest_readers, true},
    {"SHA512", k::digest, f::none, 64, false, false, "an unsalted SHA-512 hash: searched fast", dovecot_digest_readers,
     true},
    {"SSHA512", k::digest, f::none, 64, true, false, "a salted SHA-512 hash of one round: searched fast",
     dovecot_digest_readers, true},
    {"SMD5", k::digest, f::none, 16, true, false, "a salted MD5 hash of one round: searched fast",
     dovecot_digest_readers, true},
    {"PLAIN-MD4", k::digest, f::none, 16, false, true, "an unsalted MD4 hash: searched fast", dovecot_readers, true},
    {"PLAIN-MD5", k::digest, f::none, 16, false, true, "an unsalted MD5 hash: searched fast", dovecot_digest_readers,
     true},
    {"LDAP-MD5", k::digest, f::none, 16, false, false, "an unsalted MD5 hash: searched fast", dovecot_digest_readers,
     true},
    {"CRAM-MD5", k::digest, f::none, 32, false, true, "an HMAC-MD5 context: searched fast", dovecot_readers, true},
    {"HMAC-MD5", k::digest, f::none, 32, false, true, "an HMAC-MD5 context: searched fast", dovecot_readers, true},
    {"DIGEST-MD5", k::digest, f::none, 16, false, true,
     "an unsalted MD5 hash of name, realm and password: searched fast", dovecot_readers, true},
    {"ARGON2I", k::argon2, f::none, 0, false, false, "an Argon2i hash", argon2_readers},
    {"ARGON2ID", k::argon2, f::none, 0, false, false, "an Argon2id hash", argon2_readers},
    {"PBKDF2", k::unjudged, f::none, 0, false, false, "a PBKDF2 hash", dovecot_readers},
    {"SCRAM-SHA-1", k::unjudged, f::none, 0, false, false, "SCRAM-SHA-1 keys", dovecot_readers},
    {"SCRAM-SHA-256", k::unjudged, f::none, 0, false, false, "SCRAM-SHA-256 keys", dovecot_readers},
    {"OTP", k::unjudged, f::none, 0, false, false, "a one-time-password state", dovecot_readers},
};

bool equal_folded(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
               return up(x) == up(y);
           });
}

// Hex as Dovecot reads it: pairs of digits of either case, nothing else.
bool decode_hex(std::string_view text, std::string &out)
{
    constexpr std::string_view digits = "0123456789abcdef";
    auto value = [&](char c) { return digits.find(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c); };
    if (text.size() % 2 != 0)
        return false;
    for (std::size_t at = 0; at < text.size(); at += 2) {
        std::size_t high = value(text[at]), low = value(text[at + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos)
            return false;
        out += static_cast<char>(high << 4 | low);
    }
    return true;
}

// Base-64 as Dovecot reads it: blanks (space, tab, CR, LF) anywhere are
// skipped, the padding is needed and ends the text, and the bits that the
// last character leaves unused may be anything ("cHd=" is "pw" too).
bool decode_base64(std::string_view text, std::string &out)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string symbols;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            symbols += c;
    std::size_t data = std::min(symbols.find('='), symbols.size());
    if (symbols.size() % 4 != 0 || symbols.size() - data > 2
        || symbols.find_first_not_of('=', data) != std::string::npos)
        return false;
    unsigned bits = 0;
    int held = 0;
    for (char c : std::string_view(symbols).substr(0, data)) {
        std::size_t value = alphabet.find(c);
        if (value == std::string_view::npos)
            return false;
        bits = (bits << 6 | static_cast<unsigned>(value)) & 0xffffu;
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>(bits >> held & 0xffu);
        }
    }
    return true;
}

bool decode(std::string_view text, encoding how, std::string &out)
{
    out.clear();
    if (how == encoding::hex)
        return decode_hex(text, out);
    if (how == encoding::base64)
        return decode_base64(text, out);
    out = text;
    return true;
}

// A digest's bytes: Dovecot takes the scheme's length in bytes, or more for
// a salted one.
bool digest_size_fits(const dovecot_scheme &scheme, const std::string &raw)
{
    return scheme.salted ? raw.size() > scheme.raw_size : raw.size() == scheme.raw_size;
}

// The text behind a name without suffix: an unsalted digest is hex when it
// is twice as long as the digest (blanks counted) and base-64 otherwise,
// whatever the scheme writes itself, and hex that does not decode is tried
// as base-64; a salted one is in the scheme's own encoding only.
bool decode_unsuffixed(const dovecot_scheme &scheme, std::string_view text, std::string &out)
{
    if (scheme.kind != scheme_kind::digest)
        return decode(text, encoding::none, out);
    if (scheme.salted || scheme.raw_size == 0)
        return decode(text, scheme.hex_default ? encoding::hex : encoding::base64, out);
    if (text.size() == 2 * scheme.raw_size && decode(text, encoding::hex, out))
        return true;
    return decode(text, encoding::base64, out);
}

} // namespace

std::span<const dovecot_scheme> dovecot_scheme_table() { return dovecot_schemes; }

const dovecot_scheme *find_dovecot_scheme(std::string_view name)
{
    for (const dovecot_scheme &scheme : dovecot_schemes)
        if (equal_folded(scheme.name, name))
            return &scheme;
    return nullptr;
}

named_scheme read_scheme_name(std::string_view braced)
{
    std::string_view name = braced.substr(1, braced.size() - 2);
    named_scheme named;
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view suffix = name.substr(dot + 1);
        if (equal_folded(suffix, "B64") || equal_folded(suffix, "BASE64"))
            named.suffix = encoding::base64;
        else if (equal_folded(suffix, "HEX"))
            named.suffix = encoding::hex;
        if (named.suffix != encoding::none)
            name = name.substr(0, dot);
    }
    named.scheme = find_dovecot_scheme(name);
    return named;
}

bool decode_scheme_text(named_scheme &named, std::string_view text, std::string &out)
{
    if (named.suffix != encoding::none ? !decode(text, named.suffix, out)
                                       : !decode_unsuffixed(*named.scheme, text, out))
        return false;
    // Dovecot's MD5 is MD5-crypt before "$1$" and PLAIN-MD5 before anything
    // else; a text that no MD5 digest decodes from is left to the MD5-crypt
    // judgement, which refuses it as Dovecot does.
    if (named.scheme->name == "MD5" && !out.starts_with("$1$")) {
        const dovecot_scheme *plain = find_dovecot_scheme("PLAIN-MD5");
        std::string digest;
        if (decode_unsuffixed(*plain, out, digest) && digest_size_fits(*plain, digest)) {
            named.scheme = plain;
            out = std::move(digest);
        }
    }
    return true;
}
