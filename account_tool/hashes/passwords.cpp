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
