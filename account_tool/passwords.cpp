#include "passwords.h"

#include "diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <crypt.h>
#include <map>
#include <memory>
#include <string.h>

namespace {

std::string first_prompt(const std::string &name)
{
    return "Please enter password for " + name + ": ";
}

static_assert(longest_password == CRYPT_MAX_PASSPHRASE_SIZE - 1, "the room of crypt_data's input, less its NUL");

// DES takes this many bytes of a password, 7 bits of each.
constexpr std::size_t des_key_bytes = 8;

} // namespace

std::string make_salt(random_source source)
{
    // The largest multiple of the alphabet's size that a byte can hold:
    // taking bytes below it modulo 62 gives each character the same chance.
    constexpr unsigned accepted_below = 256 / salt_alphabet.size() * salt_alphabet.size();
    std::string salt;
    unsigned char bytes[16];
    while (salt.size() < 2) {
        if (!source(bytes, sizeof bytes))
            return {};
        for (unsigned char byte : bytes)
            if (byte < accepted_below && salt.size() < 2)
                salt += salt_alphabet[byte % salt_alphabet.size()];
    }
    return salt;
}

std::string ignored_password_bits(const std::string &password)
{
    std::string ignored;
    if (password.size() > des_key_bytes)
        ignored = "all after its first 8 bytes";
    std::string_view counted = std::string_view(password).substr(0, des_key_bytes);
    if (std::any_of(counted.begin(), counted.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; }))
        ignored += std::string(ignored.empty() ? "" : ", and ") + "the high bit of its bytes of 128 or more";
    return ignored;
}

void warn_of_ignored_password_bits(const std::string &password, const char *name)
{
    std::string ignored = ignored_password_bits(password);
    if (!ignored.empty())
        print_error("warning: DES ignores part of the password for `%s': %s\n", name, ignored.c_str());
}

std::string hash_password(const std::string &password, const std::string &salt)
{
    // crypt_rn keeps its state, the key schedule of the password included, in
    // our buffer instead of a static one; it is wiped before it is freed.
    auto data = std::make_unique<crypt_data>();
    std::string hash;
    const char *result = crypt_rn(password.c_str(), salt.c_str(), data.get(), sizeof *data);
    if (result != nullptr)
        hash = result;
    explicit_bzero(data.get(), sizeof *data);
    return hash;
}

bool password_matches(const std::string &typed, const std::string &stored)
{
    if (stored.empty())
        return false;
    std::string hash = hash_password(typed, stored);
    return !hash.empty() && hash == stored;
}

namespace {

// Where the setting part of a hash ends: after the last '$' of the modular
// formats, after the 9 characters of BSDi's "_", after the 2 of DES's salt.
std::size_t setting_size(std::string_view hash)
{
    return hash[0] == '$' ? hash.rfind('$') + 1 : hash[0] == '_' ? 9 : 2;
}

// The length of what follows the setting in a hash that libxcrypt makes
// with the method of `hash`, or 0 when it makes none. Learnt once per
// method from a hash of its own at the default cost: asking crypt(3) to
// hash with the given hash itself could take hours at the highest costs.
std::size_t made_tail_size(std::string_view hash)
{
    std::string prefix;
    if (hash[0] == '$')
        prefix = hash.substr(0, hash.find('$', 1) + 1);
    else if (hash[0] == '_')
        prefix = "_";
    static std::map<std::string, std::size_t> known;
    auto found = known.find(prefix);
    if (found != known.end())
        return found->second;
    std::size_t tail = 0;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix.c_str(), 0, nullptr, 0, setting, sizeof setting) != nullptr) {
        std::string made = hash_password("", setting);
        if (!made.empty() && made[0] != '*')
            tail = made.size() - setting_size(made);
    }
    known.emplace(prefix, tail);
    return tail;
}

} // namespace

bool is_recognised_hash(std::string_view hash)
{
    if (hash.empty() || hash.find('\0') != std::string_view::npos)
        return false;
    // crypt_checksalt knows the method and checks the setting's syntax, but
    // takes a truncated hash as well; the length and alphabet of the rest
    // settle that.
    std::string whole(hash);
    int verdict = crypt_checksalt(whole.c_str());
    if (verdict != CRYPT_SALT_OK && verdict != CRYPT_SALT_METHOD_LEGACY && verdict != CRYPT_SALT_TOO_CHEAP)
        return false;
    std::size_t setting = setting_size(hash);
    if (setting >= hash.size() || hash.size() - setting != made_tail_size(hash))
        return false;
    constexpr std::string_view crypt_alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return hash.find_first_not_of(crypt_alphabet, setting) == std::string_view::npos;
}

bool is_ready_password_field(std::string_view field)
{
    if (field == "*" || field == "!")
        return true;
    if (field.starts_with('!'))
        field.remove_prefix(1);
    return is_recognised_hash(field);
}

password_status read_new_password(const std::string &name, std::string &password)
{
    std::string again;
    secret_scope wipe_again(again);
    for (;;) {
        password_status status = read_password_without_echo(first_prompt(name), password);
        if (status != password_status::ok)
            return status;
        status = read_password_without_echo("Re-enter for verification: ", again);
        if (status != password_status::ok) {
            wipe_secret(password);
            return status;
        }
        if (again == password)
            return password_status::ok;
        print_error("Passwords mismatch, please try again.\n");
    }
}

password_status read_password(const std::string &name, std::string &password)
{
    return read_password_without_echo(first_prompt(name), password);
}

void wipe_secret(std::string &secret) noexcept
{
    // resize up to the capacity reaches the bytes past the end too, where an
    // earlier, longer secret may still lie; it never reallocates.
    secret.resize(secret.capacity());
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}
