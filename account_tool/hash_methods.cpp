#include "hash_methods.h"

#include "account_platform.h"
#include "diagnostics.h"

#include <array>
#include <cerrno>
#include <crypt.h>
#include <cstring>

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
    std::string setting = generate_setting(method.prefix, how.cost, bytes);
    if (setting.empty())
        error = std::string("crypt_gensalt_rn: ") + std::strerror(errno);
    return setting;
}
