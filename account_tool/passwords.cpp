#include "passwords.h"

#include "user_main.h"

#include <crypt.h>
#include <memory>
#include <random>
#include <string.h>

namespace {

std::mt19937 salt_generator;

std::string first_prompt(const std::string &name)
{
    return "Please enter password for " + name + ": ";
}

} // namespace

void seed_salt_generator(unsigned seed)
{
    salt_generator.seed(seed);
}

std::string make_salt()
{
    std::string salt(2, '\0');
    for (char &c : salt)
        c = salt_alphabet[salt_generator() % salt_alphabet.size()];
    return salt;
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
