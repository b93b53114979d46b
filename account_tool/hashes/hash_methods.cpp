#include "hash_methods.h"

#include "account_platform.h"
#include "diagnostics.h"
#include "crypt_probes.h"
#include "passwords.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <map>
#include <sodium.h>
#include <string_view>

namespace {

// What libxcrypt draws itself for yescrypt and bcrypt, the hungriest of the
// methods; md5 and the sha methods take the first 6 and 12 of them, so every
// salt is as long as libxcrypt's own default for its method.
constexpr std::size_t salt_byte_count = 16;

// The setting crypt_gensalt_rn makes for `prefix` from `bytes`; empty, with
// errno set, when it refuses.
std::string generate_setting(const char *prefix, unsigned long cost,
                             const std::array<unsigned char, salt_byte_count> &bytes)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 asks for the method's default cost.
    const char *made = crypt_gensalt_rn(prefix, cost, reinterpret_cast<const char *>(bytes.data()),
                                        static_cast<int>(bytes.size()), setting, sizeof setting);
    return made != nullptr ? std::string(made) : std::string();
}

} // namespace

const hash_method *find_hash_method(std::string_view name)
{
    for (const hash_method &method : hash_methods)
        if (name == method.name)
            return &method;
    return nullptr;
}

bool method_available(const hash_method &method)
{
    if (method.scheme != nullptr)
        return sodium_init() >= 0;
    // The bytes do not matter for asking: a method that this libxcrypt was
    // built without is refused whatever they are.
    return !generate_setting(method.prefix, 0, {}).empty();
}

std::string available_method_names()
{
    std::string names;
    for (const hash_method &method : hash_methods) {
        if (!method_available(method))
            continue;
        if (!names.empty())
            names += ", ";
        names += method.name;
    }
    return names;
}

const hash_method *choose_hash_method(const char *name, const char *source)
{
    const hash_method *method = find_hash_method(name);
    if (method == nullptr) {
        print_error("%s: unknown hash method `%s' (this system has: %s)\n", source, name,
                    available_method_names().c_str());
        return nullptr;
    }
    if (!method_available(*method)) {
        print_error("%s: the hash method `%s' is not supported by this system's libcrypt "
                    "(this system has: %s)\n",
                    source, name, available_method_names().c_str());
        return nullptr;
    }
    return method;
}

bool cost_fits(const hash_method &method, unsigned long cost)
{
    return method.least_cost != 0 && cost >= method.least_cost && cost <= method.most_cost;
}

std::string accepted_costs(const hash_method &method)
{
    if (method.least_cost != 0)
        return "a cost from " + std::to_string(method.least_cost) + " to " + std::to_string(method.most_cost);
    std::string others;
    for (const hash_method &other : hash_methods) {
        if (other.least_cost == 0 || !method_available(other))
            continue;
        others += std::string(others.empty() ? "" : ", ") + other.name + " " + std::to_string(other.least_cost)
                  + " to " + std::to_string(other.most_cost);
    }
    return "no cost (" + others + ")";
}

namespace {
std::string_view setting_parameters(hash_family family, std::string_view setting);
} // namespace

std::string make_setting(const hashing &how, std::string &error)
{
    const hash_method &method = *how.method;
    std::array<unsigned char, salt_byte_count> bytes{};
    if (!random_bytes(bytes.data(), bytes.size())) {
        error = std::string("getrandom: ") + std::strerror(errno);
        return {};
    }
    std::string setting = generate_setting(how.prefix.empty() ? method.prefix : how.prefix.c_str(), how.cost, bytes);
    if (setting.empty()) {
        error = std::string("crypt_gensalt_rn: ") + std::strerror(errno);
        return setting;
    }
    if (!how.parameters.empty())
        setting.replace(0, setting_parameters(how.family, setting).size(), how.parameters);
    return setting;
}

namespace {

// crypt(3)'s base-64 alphabet; bcrypt orders the same characters otherwise.
constexpr std::string_view crypt_alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view bcrypt_alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool all_of_alphabet(std::string_view text, std::string_view alphabet)
{
    return text.find_first_not_of(alphabet) == std::string_view::npos;
}

// A checksum of `size` characters of crypt's alphabet whose last character
// is one the method can write: its value below `last_below`, where the
// method encodes its last bytes little-endian in fewer bits than the
// character has (those high bits are always clear), or a multiple of
// `last_multiple` where it encodes them big-endian (the low bits clear).
bool checksum_fits(std::string_view checksum, std::size_t size, std::string_view alphabet, std::size_t last_below,
                   std::size_t last_multiple = 1)
{
    if (checksum.size() != size || !all_of_alphabet(checksum, alphabet))
        return false;
    std::size_t last = alphabet.find(checksum.back());
    return last < last_below && last % last_multiple == 0;
}

// sha-crypt's rounds as crypt(3) writes them back: digits without a
// leading zero, from 1000 to 999999999 (it refuses the others outright).
long sha_rounds(std::string_view digits)
{
    if (digits.empty() || digits.size() > 9 || digits[0] == '0' || !all_of_alphabet(digits, "0123456789"))
        return 0;
    long rounds = std::stol(std::string(digits));
    return rounds >= 1000 ? rounds : 0;
}

// A salt that yescrypt decodes and writes back unchanged: groups of four
// characters, the last of two or three whose unused high bits are clear,
// 64 bytes at most.
bool yescrypt_salt_fits(std::string_view salt)
{
    if (!all_of_alphabet(salt, crypt_alphabet) || salt.size() % 4 == 1 || salt.size() / 4 * 3 + (salt.size() % 4 == 0 ? 0 : salt.size() % 4 - 1) > 64)
        return false;
    if (salt.size() % 4 == 0)
        return true;
    std::size_t last = crypt_alphabet.find(salt.back());
    return salt.size() % 4 == 2 ? last < 4 : last < 16;
}


hash_form bad(hash_family family, const char *fault)
{
    hash_form form;
    form.family = family;
    form.fault = fault;
    return form;
}

hash_form good(hash_family family, std::string_view setting, long cost = 0)
{
    hash_form form;
    form.family = family;
    form.exact = true;
    form.setting = setting;
    form.cost = cost;
    return form;
}

// How a method writes its checksum: how many characters of which
// alphabet, and which values its last character can take (see
// checksum_fits). This is the encoding of the method's output, which no
// setting changes; what a setting may hold is asked of crypt(3) itself.
struct checksum_shape {
    std::size_t size;
    std::string_view alphabet;
    std::size_t last_below;
    std::size_t last_multiple;
};

constexpr std::string_view nt_alphabet = "0123456789abcdef";

checksum_shape shape_of(hash_family family)
{
    switch (family) {
    case hash_family::des:
    case hash_family::bigcrypt:
    case hash_family::bsdi_des: return {11, crypt_alphabet, 64, 4};
    case hash_family::md5:
    case hash_family::sun_md5: return {22, crypt_alphabet, 4, 1};
    case hash_family::sha256:
    case hash_family::yescrypt:
    case hash_family::gost_yescrypt:
    case hash_family::scrypt: return {43, crypt_alphabet, 16, 1};
    case hash_family::sha512: return {86, crypt_alphabet, 4, 1};
    case hash_family::bcrypt: return {31, bcrypt_alphabet, 64, 4};
    case hash_family::sha1: return {28, crypt_alphabet, 64, 1};
    case hash_family::nt: return {32, nt_alphabet, 16, 1};
    default: return {0, {}, 0, 1};
    }
}

// The family a hash's first characters name; none for no method.
hash_family family_of(std::string_view hash)
{
    if (hash.starts_with('_'))
        return hash_family::bsdi_des;
    if (!hash.starts_with('$'))
        return hash.size() > 13 ? hash_family::bigcrypt : hash_family::des;
    if (hash.starts_with("$1$"))
        return hash_family::md5;
    if (hash.starts_with("$5$"))
        return hash_family::sha256;
    if (hash.starts_with("$6$"))
        return hash_family::sha512;
    if (hash.size() >= 4 && hash.starts_with("$2") && hash[3] == '$'
        && std::string_view("abxy").find(hash[2]) != std::string_view::npos)
        return hash_family::bcrypt;
    if (hash.starts_with("$y$"))
        return hash_family::yescrypt;
    if (hash.starts_with("$gy$"))
        return hash_family::gost_yescrypt;
    if (hash.starts_with("$7$"))
        return hash_family::scrypt;
    if (hash.starts_with("$sha1$"))
        return hash_family::sha1;
    if (hash.starts_with("$md5"))
        return hash_family::sun_md5;
    if (hash.starts_with("$3$"))
        return hash_family::nt;
    return hash_family::none;
}

// The checks by form alone that agree with crypt(3) (tests hold them to it):
// the settings that libxcrypt writes itself and most files hold. True when
// the form proves the setting good; false only means "ask crypt(3)".
bool setting_fits_by_form(hash_family family, std::string_view setting)
{
    switch (family) {
    case hash_family::des: return all_of_alphabet(setting, crypt_alphabet);
    case hash_family::bsdi_des: return all_of_alphabet(setting.substr(1), crypt_alphabet);
    case hash_family::md5: {
        std::string_view salt = setting.substr(3, setting.size() - 4);
        return setting.ends_with('$') && salt.size() <= 8 && all_of_alphabet(salt, crypt_alphabet);
    }
    case hash_family::sha256:
    case hash_family::sha512: {
        std::string_view rest = setting.substr(3);
        if (rest.starts_with("rounds="))
            rest.remove_prefix(rest.find('$') + 1);
        std::string_view salt = rest.substr(0, rest.size() - 1);
        return setting.ends_with('$') && salt.size() <= 16 && all_of_alphabet(salt, crypt_alphabet);
    }
    case hash_family::bcrypt: return checksum_fits(setting.substr(7), 22, bcrypt_alphabet, 64, 16);
    case hash_family::yescrypt:
    case hash_family::gost_yescrypt: {
        std::string_view salt = setting.substr(0, setting.size() - 1);
        salt.remove_prefix(salt.rfind('$') + 1);
        return setting.ends_with('$') && yescrypt_salt_fits(salt);
    }
    default: return false;
    }
}

constexpr const char *family_titles[] = {
    "", "DES", "BSDi extended DES", "MD5", "SHA-256", "SHA-512", "bcrypt", "yescrypt", "gost-yescrypt",
    "scrypt", "SHA-1", "Sun MD5", "NT", "bigcrypt",
};

hash_form judge_known_form(std::string_view hash)
{
    if (hash.empty() || hash.find('\0') != std::string_view::npos)
        return bad(hash_family::none, "no hash");
    hash_family family = family_of(hash);
    if (family == hash_family::none)
        return bad(family, "an unknown method, or a bad setting");
    checksum_shape shape = shape_of(family);
    // bigcrypt: a DES hash of the first 8 bytes, then one of 11 characters
    // for each further 8 (its salt the previous piece's first two).
    std::size_t checksum_size = shape.size;
    if (family == hash_family::bigcrypt) {
        if ((hash.size() - 2) % 11 != 0)
            return bad(family, "no hash (a DES hash is 13 characters, bigcrypt 13 and 11 for each further 8 bytes)");
        checksum_size = hash.size() - 2;
        for (std::size_t at = 2; at < hash.size(); at += 11)
            if (!checksum_fits(hash.substr(at, 11), 11, crypt_alphabet, 64, 4))
                return bad(family, "a bigcrypt hash whose checksum is not of the form DES writes");
    } else if (hash.size() <= checksum_size
               || (family == hash_family::des && hash.size() != 13)
               || (family == hash_family::bsdi_des && hash.size() != 20)
               || !checksum_fits(hash.substr(hash.size() - checksum_size), checksum_size, shape.alphabet,
                                 shape.last_below, shape.last_multiple)) {
        return bad(family, family == hash_family::des
                               ? "no hash (a DES hash is 13 characters of [./0-9A-Za-z])"
                               : "a checksum that is not of the length and form its method writes");
    }
    std::string_view setting = hash.substr(0, hash.size() - checksum_size);
    long cost = 0;
    if (family == hash_family::sha256 || family == hash_family::sha512) {
        cost = 5000;
        if (setting.substr(3).starts_with("rounds=")) {
            auto dollar = setting.find('$', 10);
            cost = dollar == std::string_view::npos ? 0 : sha_rounds(setting.substr(10, dollar - 10));
            if (cost == 0)
                return bad(family, "a sha-crypt hash whose rounds are not written as a number from 1000 to 999999999");
        }
    } else if (family == hash_family::bcrypt) {
        bool digits = setting.size() == 29 && setting[4] >= '0' && setting[4] <= '3' && setting[5] >= '0'
                      && setting[5] <= '9' && setting[6] == '$';
        cost = digits ? (setting[4] - '0') * 10 + (setting[5] - '0') : 0;
        if (cost < 4 || cost > 31)
            return bad(family, "a bcrypt hash whose cost is not two digits from 04 to 31, or whose salt is not 22 characters");
    } else if (family == hash_family::yescrypt || family == hash_family::gost_yescrypt) {
        // The parameters decide what a hash costs; asked of crypt(3) once
        // per parameter text with no salt, which costs one cheap hash.
        std::size_t prefix = family == hash_family::yescrypt ? 3 : 4;
        auto dollar = setting.find('$', prefix);
        if (dollar == std::string_view::npos || !all_of_alphabet(setting.substr(prefix, dollar - prefix), crypt_alphabet)
            || !crypt_takes_setting(std::string(setting.substr(0, dollar + 1)) + "$"))
            return bad(family, "a yescrypt hash whose parameters this system's crypt(3) refuses");
    }
    if (!setting_fits_by_form(family, setting)) {
        // What libxcrypt takes beyond the form it writes itself (salts of
        // "+=-_" and more, Sun MD5's bare salt, the rarer methods): asked
        // with the stored hash itself as the setting, as a reader's crypt(3)
        // call gets it. A reader matches only what crypt(3) writes back.
        std::string probe = std::string(hash);
        if (family == hash_family::sha256 || family == hash_family::sha512)
            probe = cheap_sha_setting(setting) + std::string(hash.substr(setting.size()));
        if (family == hash_family::sha1) {
            std::string cheap = cheap_sha1_setting(setting);
            if (cheap.empty())
                return bad(family, "a sha1crypt hash whose rounds crypt(3) refuses or writes otherwise");
            probe = cheap + std::string(hash.substr(setting.size()));
        }
        if (family == hash_family::sun_md5) {
            std::string cheap = cheap_sun_md5_setting(setting);
            if (cheap.empty())
                return bad(family, "a Sun MD5 hash whose rounds crypt(3) refuses");
            probe = cheap + std::string(hash.substr(setting.size()));
        }
        if (family == hash_family::scrypt) {
            std::string cheap = cheap_scrypt_setting(setting);
            if (cheap.empty())
                return bad(family, "an scrypt hash whose parameters this system's crypt(3) refuses");
            probe = cheap + std::string(hash.substr(setting.size()));
        }
        std::size_t probe_setting = probe.size() - checksum_size;
        // One piece of bigcrypt is what crypt(3) gives the empty password.
        std::size_t made_checksum = family == hash_family::bigcrypt ? 11 : checksum_size;
        if (!crypt_writes_back(probe, probe_setting, made_checksum))
            return bad(family, "a salt or setting that this system's crypt(3) refuses or writes otherwise");
    }
    return good(family, setting, cost);
}

// Whether this system's crypt(3) has the method of a hash judged by its
// form alone: asked once per method with a cheap setting of it, never with
// the hash's own, whose cost may be hours.
bool family_available(const hash_form &form)
{
    std::string sample;
    switch (form.family) {
    case hash_family::des:
    case hash_family::bigcrypt: sample = "ab"; break;
    case hash_family::bsdi_des: sample = "_J9..abcd"; break;
    case hash_family::md5: sample = "$1$abcdefgh$"; break;
    case hash_family::sha256: sample = "$5$abcdefgh$"; break;
    case hash_family::sha512: sample = "$6$abcdefgh$"; break;
    case hash_family::bcrypt: sample = std::string(form.setting.substr(0, 4)) + "04$abcdefghijklmnopqrstuu"; break;
    default: return true;  // judged by crypt(3) itself
    }
    static std::map<std::string, bool> known;
    auto found = known.find(sample);
    if (found == known.end()) {
        int verdict = crypt_checksalt(sample.c_str());
        found = known.emplace(sample, verdict == CRYPT_SALT_OK || verdict == CRYPT_SALT_METHOD_LEGACY).first;
    }
    return found->second;
}

} // namespace

const char *family_title(hash_family family)
{
    return family_titles[static_cast<std::size_t>(family)];
}

hash_form judge_hash(std::string_view hash)
{
    hash_form form = judge_known_form(hash);
    if (form.exact && !family_available(form))
        return bad(form.family, "a method that this system's crypt(3) does not have");
    return form;
}

namespace {

// The text of a setting that carries its method's parameters, which a new
// setting of the same method takes in place of its own: everything before
// the salt. Empty for a method without parameters.
std::string_view setting_parameters(hash_family family, std::string_view setting)
{
    switch (family) {
    case hash_family::yescrypt:
    case hash_family::gost_yescrypt: {
        // "$y$j9T$SALT": the parameters are what lies before the last '$'.
        std::string_view body = setting.substr(0, setting.size() - (setting.ends_with('$') ? 1 : 0));
        return setting.substr(0, body.rfind('$') + 1);
    }
    case hash_family::scrypt: return setting.substr(0, std::min<std::size_t>(setting.size(), 14));  // "$7$", N, r, p
    case hash_family::bsdi_des: return setting.substr(0, std::min<std::size_t>(setting.size(), 5));  // "_", the count
    case hash_family::sun_md5:
    case hash_family::sha1: {
        // "$md5,rounds=N$" or "$md5$"; "$sha1$N$".
        auto dollar = setting.find('$', family == hash_family::sha1 ? 6 : 1);
        return setting.substr(0, dollar == std::string_view::npos ? setting.size() : dollar + 1);
    }
    default: return {};
    }
}

} // namespace

hashing hashing_like(std::string_view hash, hash_family named)
{
    hash_form form = judge_hash(hash);
    hashing how;
    if (!form.exact) {
        // No hash behind a scheme's name ("{SHA512-CRYPT}*"): the name is
        // the administrator's choice of method, which DES would drop.
        if (named == hash_family::none)
            return how;
        form = {};
        form.family = named;
    }
    auto method = [](const char *name) { return find_hash_method(name); };
    switch (form.family) {
    case hash_family::md5:
        how.method = method("md5");
        break;
    case hash_family::sha256:
    case hash_family::sha512:
        how.method = method(form.family == hash_family::sha256 ? "sha256" : "sha512");
        // Rounds not written out are the default, which a cost of 0 keeps.
        if (form.setting.find("$rounds=") != std::string_view::npos)
            how.cost = static_cast<unsigned long>(form.cost);
        break;
    case hash_family::bcrypt:
        how.method = method("bcrypt");
        how.cost = static_cast<unsigned long>(form.cost);
        // crypt_gensalt_rn makes 2a, 2b and 2y; the faulty 2x becomes 2b.
        if (!form.setting.empty() && form.setting[2] != 'x')
            how.prefix = std::string(form.setting.substr(0, 4));
        break;
    case hash_family::yescrypt:
    case hash_family::gost_yescrypt:
    case hash_family::bsdi_des:
    case hash_family::scrypt:
    case hash_family::sha1:
    case hash_family::sun_md5:
    case hash_family::nt:
        // The method by its own prefix; its cost is the old setting's
        // parameters, which replace those of the new setting.
        how.method = method(form.family == hash_family::yescrypt || form.family == hash_family::gost_yescrypt
                                ? "yescrypt"
                                : "sha512");
        how.prefix = form.family == hash_family::yescrypt        ? "$y$"
                     : form.family == hash_family::gost_yescrypt ? "$gy$"
                     : form.family == hash_family::bsdi_des      ? "_"
                     : form.family == hash_family::scrypt        ? "$7$"
                     : form.family == hash_family::sha1          ? "$sha1$"
                     : form.family == hash_family::nt            ? "$3$"
                                                                 : "$md5";
        how.parameters = std::string(setting_parameters(form.family, form.setting));
        how.family = form.family;
        break;
    default:
        break;
    }
    if (how.method == nullptr || !method_available(*how.method)
        || generate_setting(how.prefix.empty() ? how.method->prefix : how.prefix.c_str(), how.cost, {}).empty())
        return {};
    return how;
}
