#include "password_field.h"

#include "digests.h"
#include "passwords.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <sodium.h>

namespace {

// Apache's MD5, which nginx and Apache read bare in an htpasswd file.
constexpr dovecot_scheme apr1_scheme = {"$apr1$", scheme_kind::digest, hash_family::none, 0, false, false,
                                        "Apache's MD5 (htpasswd -m): 1,000 rounds of MD5, searched fast",
                                        "nginx, Apache and user -t take it; PAM (crypt(3)), ProFTPD and "
                                        "Dovecot do not",
                                        true, "nginx, Apache and user -t take it"};

// The text behind a known scheme's name as `readers` decode it: Dovecot
// as decode_scheme_text says; nginx and Apache, which know only {SHA},
// {SSHA} and {PLAIN} there, read strict base-64 (no blanks, no hex) for the
// digests.
bool decode_for(field_readers readers, named_scheme &named, std::string_view text, std::string &out)
{
    if (readers != field_readers::web)
        return decode_scheme_text(named, text, out);
    out.assign(text);
    if (named.scheme->kind != scheme_kind::digest)
        return true;
    out.resize(text.size() / 4 * 3 + 3);
    std::size_t written = 0;
    const char *end = nullptr;
    bool ok = sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(), text.size(),
                                nullptr, &written, &end, sodium_base64_VARIANT_ORIGINAL)
                  == 0
              && end == text.data() + text.size();
    out.resize(written);
    return ok;
}

bool argon2_string_fits(const dovecot_scheme &scheme, const std::string &hash)
{
    if (sodium_init() < 0)
        return false;
    // needs_rehash parses the whole string: -1 is a string it cannot read.
    if (scheme.name == "ARGON2ID")
        return hash.starts_with("$argon2id$")
               && crypto_pwhash_argon2id_str_needs_rehash(hash.c_str(), crypto_pwhash_argon2id_OPSLIMIT_MIN,
                                                          crypto_pwhash_argon2id_MEMLIMIT_MIN)
                      != -1;
    return hash.starts_with("$argon2i$")
           && crypto_pwhash_argon2i_str_needs_rehash(hash.c_str(), crypto_pwhash_argon2i_OPSLIMIT_MIN,
                                                     crypto_pwhash_argon2i_MEMLIMIT_MIN)
                  != -1;
}

// The digest of each of Dovecot's one-round schemes that libcrypto makes;
// nothing for the others (MD4, which OpenSSL 3 keeps in its legacy provider,
// and the HMAC and DIGEST-MD5 contexts).
std::optional<digest_kind> digest_of(const dovecot_scheme &scheme)
{
    for (std::string_view name : {"SHA", "SHA1", "SSHA"})
        if (scheme.name == name)
            return digest_kind::sha1;
    for (std::string_view name : {"SHA256", "SSHA256"})
        if (scheme.name == name)
            return digest_kind::sha256;
    for (std::string_view name : {"SHA512", "SSHA512"})
        if (scheme.name == name)
            return digest_kind::sha512;
    for (std::string_view name : {"SMD5", "PLAIN-MD5", "LDAP-MD5"})
        if (scheme.name == name)
            return digest_kind::md5;
    return std::nullopt;
}

// `stored` (decoded) is the digest of the password, then its salt when the
// scheme is salted: the digest of password and salt, as Dovecot and nginx
// verify {SSHA}.
bool digest_matches(const dovecot_scheme &scheme, const std::string &password, const std::string &stored)
{
    std::optional<digest_kind> kind = digest_of(scheme);
    if (!kind || (scheme.salted ? stored.size() <= scheme.raw_size : stored.size() != scheme.raw_size))
        return false;
    digest context(*kind);
    context.add(password);
    context.add(std::string_view(stored).substr(scheme.raw_size));
    std::string made = context.result();
    return made.size() == scheme.raw_size && same_bytes(made, std::string_view(stored).substr(0, made.size()));
}

// Apache's MD5 ("$apr1$SALT$HASH"): MD5-crypt with "$apr1$" in place of
// "$1$", which crypt(3) does not know. The same rounds, the same order of
// the bytes in the 22 characters.
bool apr1_matches(const std::string &password, std::string_view stored)
{
    constexpr std::string_view magic = "$apr1$";
    std::string_view salt = stored.substr(magic.size());
    salt = salt.substr(0, std::min<std::size_t>(salt.find('$'), 8));

    digest first(digest_kind::md5);
    first.add(password);
    first.add(salt);
    first.add(password);
    std::string alternate = first.result();
    if (alternate.size() != 16)
        return false;
    digest context(digest_kind::md5);
    context.add(password);
    context.add(magic);
    context.add(salt);
    for (std::size_t left = password.size(); left > 0; left -= std::min<std::size_t>(left, 16))
        context.add(std::string_view(alternate).substr(0, std::min<std::size_t>(left, 16)));
    for (std::size_t bits = password.size(); bits != 0; bits >>= 1)
        context.add((bits & 1) != 0 ? std::string_view("\0", 1) : std::string_view(password).substr(0, 1));
    std::string result = context.result();
    for (int round = 0; round < 1000 && result.size() == 16; ++round) {
        digest next(digest_kind::md5);
        next.add((round & 1) != 0 ? std::string_view(password) : std::string_view(result));
        if (round % 3 != 0)
            next.add(salt);
        if (round % 7 != 0)
            next.add(password);
        next.add((round & 1) != 0 ? std::string_view(result) : std::string_view(password));
        result = next.result();
    }
    if (result.size() != 16)
        return false;

    static constexpr char letters[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string made = std::string(magic) + std::string(salt) + "$";
    auto put = [&](unsigned value, int count) {
        for (; count > 0; --count, value >>= 6)
            made += letters[value & 0x3f];
    };
    auto byte = [&](int i) {
        return static_cast<unsigned>(static_cast<unsigned char>(result[static_cast<std::size_t>(i)]));
    };
    for (int i = 0; i < 4; ++i)
        put((byte(i) << 16) | (byte(i + 6) << 8) | byte(i + 12), 4);
    put((byte(4) << 16) | (byte(10) << 8) | byte(5), 4);
    put(byte(11), 2);
    return same_bytes(made, stored);
}

bool crypt_matches(const std::string &typed, const std::string &stored)
{
    if (stored.empty())
        return false;
    std::string hash = hash_password(typed, stored);
    return !hash.empty() && hash == stored;
}

// The name of the scheme that stands for `family`, braced.
std::string name_of_family(hash_family family)
{
    for (const dovecot_scheme &scheme : dovecot_scheme_table())
        if (scheme.family == family && family != hash_family::none && scheme.name != "MD5")
            return "{" + std::string(scheme.name) + "}";
    return "{CRYPT}";
}

// Argon2id, the one Argon2 that user makes, at the passes ("t=N") of the
// account's string where --cost could have given them; a new Argon2i
// password becomes Argon2id, which Dovecot reads as well.
hashing argon2_hashing_like(std::string_view hash)
{
    hashing how;
    how.method = find_hash_method("argon2id");
    std::size_t at = hash.find(",t=");
    if (how.method == nullptr || at == std::string_view::npos)
        return how.method != nullptr ? how : hashing{};
    unsigned long passes = 0;
    std::string_view digits = hash.substr(at + 3);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), passes);
    if (error == std::errc() && cost_fits(*how.method, passes))
        how.cost = passes;
    return how;
}

// The schemes behind whose name a '!' locks the field: Dovecot hands the
// text to crypt(3) or libsodium, which match no password against it.
bool marks_lock(const named_scheme &named)
{
    return named.scheme != nullptr && named.suffix == encoding::none
           && (named.scheme->kind == scheme_kind::crypt_any || named.scheme->kind == scheme_kind::crypt_strict
               || named.scheme->kind == scheme_kind::argon2);
}

} // namespace

password_field password_field::parse(std::string_view text)
{
    password_field field;
    std::size_t marks = std::min(text.find_first_not_of('!'), text.size());
    std::string_view rest = text.substr(marks);
    auto close = rest.find('}');
    if (!rest.starts_with('{') || close == std::string_view::npos) {
        field.locks = text.substr(0, marks);
        field.hash = rest;
        return field;
    }
    field.before = text.substr(0, marks);
    field.scheme = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    // Only where a '!' locks is it a mark: behind a clear-text scheme it is
    // part of the password, behind a digest part of what Dovecot decodes.
    if (marks_lock(read_scheme_name(field.scheme))) {
        std::size_t inner = std::min(rest.find_first_not_of('!'), rest.size());
        field.locks = rest.substr(0, inner);
        rest.remove_prefix(inner);
    }
    field.hash = rest;
    return field;
}

password_field password_field::for_new_hash(const hash_method &method, std::string_view hash, bool scheme_names)
{
    password_field field;
    field.hash = hash;
    if (method.scheme != nullptr)
        field.scheme = method.scheme;
    else if (scheme_names)
        field.scheme = name_of_family(judge_hash(hash).family);
    return field;
}

bool password_field::lock(std::string &why, field_readers readers)
{
    if (locked())
        return true;
    // nginx hands a field that begins with '!' to crypt(3), Apache too,
    // and crypt(3) takes no '!' as a salt: nothing matches it.
    if (readers == field_readers::web) {
        (scheme.empty() ? locks : before) = "!";
        return true;
    }
    if (scheme.empty()) {
        locks = "!";
        return true;
    }
    named_scheme named = read_scheme_name(scheme);
    if (marks_lock(named)) {
        locks = "!";
        return true;
    }
    // A name that no reader knows: no reader takes the field either way.
    if (named.scheme == nullptr) {
        before = "!";
        return true;
    }
    if (named.scheme != nullptr && named.scheme->kind == scheme_kind::clear_text)
        why = "its password field is of the " + scheme
              + " scheme, a clear-text password: a '!' behind the name becomes part of the password, and one "
                "before it makes the whole field a clear-text password under Dovecot's PLAIN default; set a new "
                "password with -c, then lock it";
    else
        why = "its password field is of the " + scheme
              + " scheme, which no '!' surely closes (Dovecot may read the field as a clear-text password); set a "
                "new password with -c, then lock it";
    return false;
}

bool password_field::unlock(std::string &why)
{
    if (!before.empty()) {
        before.pop_back();
        return true;
    }
    if (locks.empty())
        return true;
    if (locks.size() == 1 && hash.empty()) {
        why = scheme.empty() ? "its password field is \"!\" alone, and without the '!' the account would have no "
                               "password at all; give it one with -c"
                             : "nothing follows the '!' behind its scheme, and without the '!' the account would "
                               "have no password at all; give it one with -c";
        return false;
    }
    locks.pop_back();
    return true;
}

password_field password_field::with_hash(std::string_view ready) const
{
    password_field given = parse(ready);
    if (!given.scheme.empty() || scheme.empty())
        return given;
    hash_form form = judge_hash(given.hash);
    if (!form.exact)
        return given;
    named_scheme named = read_scheme_name(scheme);
    if (!names_crypt_scheme())
        return given;
    // The administrator's name stays where it names the new method too.
    given.scheme = named.scheme->family == hash_family::none || named.scheme->family == form.family
                       ? scheme
                       : name_of_family(form.family);
    return given;
}

bool password_field::matches(const std::string &password, field_readers readers) const
{
    if (locked())
        return false;
    if (readers == field_readers::web && !scheme.empty()) {
        named_scheme named = read_scheme_name(scheme);
        if (named.scheme == nullptr || named.scheme->web_readers == nullptr || named.suffix != encoding::none)
            return false;
    }
    if (scheme.empty() && hash.starts_with(apr1_scheme.name))
        return judge().verdict == field_judgement::state::usable && apr1_matches(password, hash);
    if (scheme.empty())
        return crypt_matches(password, hash);
    named_scheme named = read_scheme_name(scheme);
    if (named.scheme == nullptr)
        return false;
    std::string stored;
    if (!decode_for(readers, named, hash, stored))
        return false;
    switch (named.scheme->kind) {
    case scheme_kind::crypt_strict:
        if (judge_hash(stored).family != named.scheme->family)
            return false;
        [[fallthrough]];
    case scheme_kind::crypt_any: return crypt_matches(password, stored);
    case scheme_kind::clear_text: {
        if (named.scheme->name != "PLAIN-TRUNC")
            // Nothing behind the name is the empty password to Dovecot.
            return (readers != field_readers::web || !stored.empty()) && password == stored;
        // "LENGTH-PASSWORD": the password as a reader that cut it at LENGTH
        // bytes stored it; the typed one counts up to that length.
        auto dash = stored.find('-');
        if (dash == 0 || dash == std::string::npos
            || stored.find_first_not_of("0123456789") != dash)
            return false;
        std::size_t length = std::stoul(stored.substr(0, std::min<std::size_t>(dash, 6)));
        std::string kept = stored.substr(dash + 1);
        return password.substr(0, length) == kept.substr(0, length) && !kept.empty();
    }
    case scheme_kind::argon2:
        if (!argon2_string_fits(*named.scheme, stored))
            return false;
        return (named.scheme->name == "ARGON2ID"
                    ? crypto_pwhash_argon2id_str_verify(stored.c_str(), password.data(), password.size())
                    : crypto_pwhash_argon2i_str_verify(stored.c_str(), password.data(), password.size()))
               == 0;
    case scheme_kind::digest: return digest_matches(*named.scheme, password, stored);
    default: return false;
    }
}

const char *password_field::unverifiable() const
{
    if (locked() || scheme.empty())
        return nullptr;
    const dovecot_scheme *named = read_scheme_name(scheme).scheme;
    if (named == nullptr)
        return nullptr;
    bool verified = named->kind != scheme_kind::unjudged
                    && (named->kind != scheme_kind::digest || digest_of(*named).has_value());
    return verified ? nullptr : named->what;
}

field_judgement password_field::judge(field_readers readers) const
{
    using state = field_judgement::state;
    field_judgement verdict;
    verdict.locked = locked();
    std::string whole = text();
    if (whole.empty()) {
        verdict.verdict = state::empty;
        return verdict;
    }
    if (whole[0] == '*' || whole == "x") {
        verdict.verdict = state::disabled;
        return verdict;
    }
    if (verdict.locked && (hash.empty() || hash[0] == '*') && (scheme.empty() || marks_lock(read_scheme_name(scheme)))) {
        // What unlocking would bring back is nothing to judge.
        verdict.verdict = state::nothing;
        return verdict;
    }
    if (scheme.empty()) {
        if (hash.starts_with(apr1_scheme.name)) {
            verdict.scheme = &apr1_scheme;
            // A salt of at most 8 characters, "$", the 22 of MD5's checksum:
            // the form of $1$ behind another prefix.
            hash_form form = judge_hash("$1$" + hash.substr(apr1_scheme.name.size()));
            verdict.verdict = form.exact ? state::usable : state::bad;
            if (!form.exact)
                verdict.fault = "a `$apr1$' field of the wrong form";
            return verdict;
        }
        hash_form form = judge_hash(hash);
        verdict.family = form.family;
        verdict.cost = form.cost;
        verdict.crypt_hash = form.exact;
        verdict.verdict = form.exact ? state::usable : state::bad;
        if (!form.exact)
            verdict.fault = form.fault;
        return verdict;
    }
    named_scheme named = read_scheme_name(scheme);
    verdict.scheme = named.scheme;
    if (named.scheme == nullptr) {
        verdict.fault = "a scheme name `" + scheme + "' that Dovecot does not know, and no other reader takes";
        return verdict;
    }
    std::string stored;
    bool decoded = decode_for(readers, named, hash, stored);
    // {MD5} before a digest is PLAIN-MD5 to Dovecot.
    verdict.scheme = named.scheme;
    if (!decoded) {
        verdict.fault = "a `" + scheme + "' field that Dovecot cannot decode";
        return verdict;
    }
    switch (named.scheme->kind) {
    case scheme_kind::crypt_any:
    case scheme_kind::crypt_strict: {
        // Dovecot verifies nothing against a '*', as crypt(3) does not.
        if (stored.starts_with('*')) {
            verdict.verdict = state::disabled;
            verdict.behind_name = true;
            return verdict;
        }
        hash_form form = judge_hash(stored);
        verdict.family = form.family;
        verdict.cost = form.cost;
        if (named.scheme->kind == scheme_kind::crypt_strict && form.family != named.scheme->family) {
            verdict.fault = "a hash behind `" + scheme
                            + "' that is not of the method the name gives, which Dovecot verifies it by";
            return verdict;
        }
        verdict.crypt_hash = form.exact && named.suffix == encoding::none;
        verdict.verdict = form.exact ? state::usable : state::bad;
        if (!form.exact)
            verdict.fault = form.fault;
        return verdict;
    }
    case scheme_kind::clear_text:
        verdict.verdict = state::clear_text;
        // Dovecot reads PLAIN-TRUNC as "LENGTH-PASSWORD" and refuses every
        // password for any other text.
        if (named.scheme->name == "PLAIN-TRUNC" && (stored.find('-') == 0 || stored.find('-') == std::string::npos
                                                    || stored.find_first_not_of("0123456789") != stored.find('-'))) {
            verdict.verdict = state::bad;
            verdict.fault = "a `" + scheme + "' field without the length Dovecot reads before the password";
        }
        return verdict;
    case scheme_kind::digest: {
        const dovecot_scheme &s = *named.scheme;
        bool fits = s.salted ? stored.size() > s.raw_size : stored.size() == s.raw_size;
        verdict.verdict = fits ? state::usable : state::bad;
        if (!fits)
            verdict.fault = "a `" + scheme + "' field of the wrong form";
        return verdict;
    }
    case scheme_kind::argon2:
        verdict.verdict = argon2_string_fits(*named.scheme, stored) ? state::usable : state::bad;
        if (verdict.verdict == state::bad)
            verdict.fault = "a `" + scheme + "' field that libsodium cannot read";
        return verdict;
    case scheme_kind::unjudged:
        verdict.verdict = stored.empty() ? state::bad : state::usable;
        if (stored.empty())
            verdict.fault = "a `" + scheme + "' field of the wrong form";
        return verdict;
    }
    return verdict;
}

bool password_field::names_crypt_scheme() const
{
    if (scheme.empty())
        return false;
    named_scheme named = read_scheme_name(scheme);
    return named.scheme != nullptr
           && (named.scheme->kind == scheme_kind::crypt_any || named.scheme->kind == scheme_kind::crypt_strict);
}

hashing password_field::hashing_like() const
{
    hash_family named = hash_family::none;
    std::string stored = hash;
    if (!scheme.empty()) {
        named_scheme read = read_scheme_name(scheme);
        if (read.scheme != nullptr && read.scheme->kind == scheme_kind::argon2 && read.suffix == encoding::none)
            return argon2_hashing_like(hash);
        if (read.scheme == nullptr
            || (read.scheme->kind != scheme_kind::crypt_any && read.scheme->kind != scheme_kind::crypt_strict))
            return {};
        named = read.scheme->family;
        if (!decode_scheme_text(read, hash, stored))
            stored.clear();
    }
    return ::hashing_like(stored, named);
}

bool password_matches(const std::string &typed, const std::string &stored)
{
    return password_field::parse(stored).matches(typed);
}

bool is_ready_password_field(std::string_view field)
{
    if (field == "*" || field == "!")
        return true;
    // A scheme's name comes first, one lock mark after it: "!{SHA512-CRYPT}"
    // is a password that Dovecot takes under a PLAIN default.
    if (field.starts_with("!{") || field.starts_with("!!"))
        return false;
    password_field parsed = password_field::parse(field);
    if (parsed.text().find("!!") != std::string::npos && parsed.locked())
        return false;
    field_judgement verdict = parsed.judge();
    return verdict.verdict == field_judgement::state::usable
           && (verdict.crypt_hash || (verdict.scheme != nullptr && verdict.scheme->kind == scheme_kind::argon2));
}
