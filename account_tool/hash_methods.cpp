#include "hash_methods.h"

#include "account_platform.h"
#include "diagnostics.h"
#include "passwords.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <map>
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
    if (!how.parameters.empty()) {
        // "$y$j9T$SALT": the parameters are what lies before the last '$'.
        setting.replace(0, setting.rfind('$') + 1, how.parameters);
    }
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

// Whether crypt(3) hashes with `setting` here at all, asked once per
// distinct setting: those that get here are few (a file's yescrypt lines
// share a few parameter texts), and the answer costs one hash.
bool crypt_takes_setting(const std::string &setting, std::string *made = nullptr)
{
    static std::map<std::string, std::string> known;
    auto found = known.find(setting);
    if (found == known.end()) {
        std::string result = hash_password("", setting);
        if (!result.empty() && result[0] == '*')
            result.clear();
        found = known.emplace(setting, result).first;
    }
    if (made != nullptr)
        *made = found->second;
    return !found->second.empty();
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

// "$5$" or "$6$", "rounds=N$" unless the default, a salt of at most 16
// characters, "$", 43 or 86 characters.
hash_form judge_sha_crypt(std::string_view hash)
{
    bool is_512 = hash[1] == '6';
    hash_family family = is_512 ? hash_family::sha512 : hash_family::sha256;
    std::string_view rest = hash.substr(3);
    long rounds = 5000;
    if (rest.starts_with("rounds=")) {
        rest.remove_prefix(7);
        auto dollar = rest.find('$');
        rounds = dollar == std::string_view::npos ? 0 : sha_rounds(rest.substr(0, dollar));
        if (rounds == 0)
            return bad(family, "a sha-crypt hash whose rounds are not written as a number from 1000 to 999999999");
        rest.remove_prefix(dollar + 1);
    }
    auto dollar = rest.find('$');
    if (dollar == std::string_view::npos || dollar > 16 || !all_of_alphabet(rest.substr(0, dollar), crypt_alphabet))
        return bad(family, is_512 ? "a $6$ (SHA-512) hash whose salt is not 0 to 16 characters of [./0-9A-Za-z]"
                                  : "a $5$ (SHA-256) hash whose salt is not 0 to 16 characters of [./0-9A-Za-z]");
    if (!checksum_fits(rest.substr(dollar + 1), is_512 ? 86 : 43, crypt_alphabet, is_512 ? 4 : 16))
        return bad(family, is_512 ? "a $6$ (SHA-512) hash whose checksum is not the 86 characters it writes"
                                  : "a $5$ (SHA-256) hash whose checksum is not the 43 characters it writes");
    return good(family, hash.substr(0, hash.size() - rest.size() + dollar + 1), rounds);
}

// "$2b$", a cost of two digits from 04 to 31, "$", 22 characters of salt
// (16 bytes: the last character's low 4 bits unused) and 31 of checksum
// (23 bytes: the low 2 bits unused).
hash_form judge_bcrypt(std::string_view hash)
{
    std::string_view rest = hash.substr(4);
    bool digits = rest.size() >= 3 && rest[0] >= '0' && rest[0] <= '3' && rest[1] >= '0' && rest[1] <= '9' && rest[2] == '$';
    int cost = digits ? (rest[0] - '0') * 10 + (rest[1] - '0') : 0;
    if (cost < 4 || cost > 31)
        return bad(hash_family::bcrypt, "a bcrypt hash whose cost is not two digits from 04 to 31");
    rest.remove_prefix(3);
    if (rest.size() < 22 || !checksum_fits(rest.substr(0, 22), 22, bcrypt_alphabet, 64, 16))
        return bad(hash_family::bcrypt, "a bcrypt hash whose salt is not the 22 characters it writes");
    if (!checksum_fits(rest.substr(22), 31, bcrypt_alphabet, 64, 4))
        return bad(hash_family::bcrypt, "a bcrypt hash whose checksum is not the 31 characters it writes");
    return good(hash_family::bcrypt, hash.substr(0, 29), cost);
}

// "$y$" or "$gy$", parameters that yescrypt takes, "$", a salt, "$", 43
// characters.
hash_form judge_yescrypt(std::string_view hash, std::size_t prefix_size, hash_family family)
{
    std::string_view rest = hash.substr(prefix_size);
    auto dollar = rest.find('$');
    if (dollar == std::string_view::npos || !all_of_alphabet(rest.substr(0, dollar), crypt_alphabet)
        || !crypt_takes_setting(std::string(hash.substr(0, prefix_size + dollar + 1)) + "$"))
        return bad(family, "a yescrypt hash whose parameters this system's crypt(3) refuses");
    std::string_view salt = rest.substr(dollar + 1);
    auto salt_end = salt.find('$');
    if (salt_end == std::string_view::npos || !yescrypt_salt_fits(salt.substr(0, salt_end)))
        return bad(family, "a yescrypt hash whose salt is not one it writes");
    if (!checksum_fits(salt.substr(salt_end + 1), 43, crypt_alphabet, 16))
        return bad(family, "a yescrypt hash whose checksum is not the 43 characters it writes");
    return good(family, hash.substr(0, hash.size() - 43));
}

// The rare methods: crypt(3) itself says, once per setting, whether it
// writes that setting back and how long a checksum follows.
hash_form judge_by_crypt(std::string_view hash, hash_family family)
{
    auto end = hash.rfind('$');
    std::string_view setting = hash.substr(0, end + 1);
    std::string made;
    if (!crypt_takes_setting(std::string(setting), &made) || !made.starts_with(setting)
        || made.find('$', setting.size()) != std::string::npos)
        return bad(family, "a setting that this system's crypt(3) refuses or writes otherwise");
    std::string_view checksum = hash.substr(setting.size());
    if (checksum.size() != made.size() - setting.size() || !all_of_alphabet(checksum, family == hash_family::nt ? "0123456789abcdef" : crypt_alphabet))
        return bad(family, "a checksum that is not of the length and alphabet its method writes");
    return good(family, setting);
}

constexpr const char *family_titles[] = {
    "", "DES", "BSDi extended DES", "MD5", "SHA-256", "SHA-512", "bcrypt", "yescrypt", "gost-yescrypt",
    "scrypt", "SHA-1", "Sun MD5", "NT",
};

hash_form judge_known_form(std::string_view hash)
{
    if (hash.empty() || hash.find('\0') != std::string_view::npos)
        return bad(hash_family::none, "no hash");
    if (hash[0] != '$' && hash[0] != '_') {
        // The one method whose setting is two bare characters; 64 bits in
        // 11 characters leave the low 2 bits of the last unused.
        if (hash.size() != 13 || !all_of_alphabet(hash.substr(0, 2), crypt_alphabet)
            || !checksum_fits(hash.substr(2), 11, crypt_alphabet, 64, 4))
            return bad(hash_family::none, "no hash (a DES hash is 13 characters of [./0-9A-Za-z])");
        return good(hash_family::des, hash.substr(0, 2));
    }
    if (hash[0] == '_') {
        if (hash.size() != 20 || !all_of_alphabet(hash.substr(1, 8), crypt_alphabet)
            || !checksum_fits(hash.substr(9), 11, crypt_alphabet, 64, 4))
            return bad(hash_family::bsdi_des, "no hash (a BSDi extended DES hash is 20 characters)");
        return good(hash_family::bsdi_des, hash.substr(0, 9));
    }
    if (hash.starts_with("$1$")) {
        std::string_view rest = hash.substr(3);
        auto dollar = rest.find('$');
        if (dollar == std::string_view::npos || dollar > 8 || !all_of_alphabet(rest.substr(0, dollar), crypt_alphabet))
            return bad(hash_family::md5, "a $1$ (MD5) hash whose salt is not 0 to 8 characters of [./0-9A-Za-z]");
        if (!checksum_fits(rest.substr(dollar + 1), 22, crypt_alphabet, 4))
            return bad(hash_family::md5, "a $1$ (MD5) hash whose checksum is not the 22 characters it writes");
        return good(hash_family::md5, hash.substr(0, 3 + dollar + 1));
    }
    if (hash.starts_with("$5$") || hash.starts_with("$6$"))
        return judge_sha_crypt(hash);
    if (hash.size() >= 4 && hash.starts_with("$2") && hash[3] == '$'
        && std::string_view("abxy").find(hash[2]) != std::string_view::npos)
        return judge_bcrypt(hash);
    if (hash.starts_with("$y$"))
        return judge_yescrypt(hash, 3, hash_family::yescrypt);
    if (hash.starts_with("$gy$"))
        return judge_yescrypt(hash, 4, hash_family::gost_yescrypt);
    hash_family family = hash.starts_with("$7$")      ? hash_family::scrypt
                         : hash.starts_with("$sha1$") ? hash_family::sha1
                         : hash.starts_with("$md5")   ? hash_family::sun_md5
                         : hash.starts_with("$3$")    ? hash_family::nt
                                                      : hash_family::none;
    if (family == hash_family::none)
        return bad(family, "an unknown method, or a bad setting");
    return judge_by_crypt(hash, family);
}

// Whether this system's crypt(3) has the method of a hash judged by its
// form alone: asked once per method with a cheap setting of it, never with
// the hash's own, whose cost may be hours.
bool family_available(const hash_form &form)
{
    std::string sample;
    switch (form.family) {
    case hash_family::des: sample = "ab"; break;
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

bool starts_with_folded(std::string_view field, std::string_view prefix)
{
    if (field.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = field[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i])
            return false;
    }
    return true;
}

} // namespace

const foreign_scheme *find_foreign_scheme(std::string_view field)
{
    for (const foreign_scheme &scheme : foreign_schemes)
        if (scheme.prefix[0] == '{' ? starts_with_folded(field, scheme.prefix) : field.starts_with(scheme.prefix))
            return &scheme;
    return nullptr;
}

bool foreign_form_fits(const foreign_scheme &scheme, std::string_view field)
{
    std::string_view rest = field.substr(scheme.prefix.size());
    if (scheme.clear_text)
        return true;
    constexpr std::string_view base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (scheme.prefix == "$apr1$") {
        // A salt of at most 8 characters, "$", the 22 of the checksum.
        auto dollar = rest.find('$');
        return dollar != std::string_view::npos && dollar <= 8
               && rest.substr(0, dollar).find_first_not_of(crypt_alphabet) == std::string_view::npos
               && checksum_fits(rest.substr(dollar + 1), 22, crypt_alphabet, 4);
    }
    if (scheme.prefix != "{SHA}" && scheme.prefix != "{SSHA}")
        return !rest.empty();
    // Base-64 with its padding: 20 bytes of SHA-1 (28 characters), and for
    // the salted form a salt after them.
    std::string_view digits = rest.substr(0, rest.find_last_not_of('=') + 1);
    if (rest.size() % 4 != 0 || rest.size() - digits.size() > 2 || digits.find_first_not_of(base64) != std::string_view::npos)
        return false;
    return scheme.prefix == "{SHA}" ? rest.size() == 28 : rest.size() > 28;
}

scheme_split split_crypt_scheme(std::string_view field)
{
    for (const crypt_scheme &scheme : crypt_schemes)
        if (starts_with_folded(field, scheme.prefix))
            return {&scheme, field.substr(0, scheme.prefix.size()), field.substr(scheme.prefix.size())};
    return {nullptr, {}, field};
}

bool scheme_agrees(const crypt_scheme &scheme, std::string_view hash)
{
    return scheme.family == hash_family::none || judge_known_form(hash).family == scheme.family;
}

std::string scheme_for(const scheme_split &old, hash_family family)
{
    if (old.scheme == nullptr)
        return {};
    if (old.scheme->family == hash_family::none || old.scheme->family == family)
        return std::string(old.prefix);
    for (const crypt_scheme &scheme : crypt_schemes)
        if (scheme.family == family)
            return std::string(scheme.prefix);
    return "{CRYPT}";
}

hashing hashing_like(std::string_view field)
{
    field.remove_prefix(std::min(field.find_first_not_of('!'), field.size()));
    scheme_split split = split_crypt_scheme(field);
    field = split.rest;
    field.remove_prefix(std::min(field.find_first_not_of('!'), field.size()));
    hash_form form = judge_hash(field);
    hashing how;
    if (!form.exact) {
        // No hash behind a scheme's name ("{SHA512-CRYPT}*"): the name is
        // the administrator's choice of method, which DES would drop.
        if (split.scheme == nullptr || split.scheme->family == hash_family::none)
            return how;
        form = {};
        form.family = split.scheme->family;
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
        how.method = method("yescrypt");
        how.prefix = form.family == hash_family::yescrypt ? "$y$" : "$gy$";
        how.parameters = std::string(form.setting.substr(0, form.setting.rfind('$', form.setting.size() - 2) + 1));
        break;
    case hash_family::bsdi_des:
    case hash_family::scrypt:
    case hash_family::sha1:
    case hash_family::sun_md5:
        // The rarer methods at crypt_gensalt_rn's default cost.
        how.method = method("sha512");
        how.prefix = form.family == hash_family::bsdi_des ? "_"
                     : form.family == hash_family::scrypt ? "$7$"
                     : form.family == hash_family::sha1   ? "$sha1$"
                                                          : "$md5";
        break;
    default:
        break;
    }
    if (how.method == nullptr || !method_available(*how.method)
        || generate_setting(how.prefix.empty() ? how.method->prefix : how.prefix.c_str(), how.cost, {}).empty())
        return {};
    return how;
}
