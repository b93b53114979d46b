#include "crypt_probes.h"

#include "passwords.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <map>

// Whether crypt(3) hashes with `setting` here at all, asked once per
// distinct setting: those that get here are few (a file's yescrypt lines
// share a few parameter texts), and the answer costs one hash.
bool crypt_takes_setting(const std::string &setting, std::string *made)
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

// Whether crypt(3), given `probe` (a setting followed by a checksum of its
// method's shape) as the setting, writes back its first `setting_size`
// characters unchanged followed by exactly `checksum_size` more: the one
// way a stored hash can ever equal what crypt(3) makes of a password.
// Asked once per distinct setting; the answer costs one hash at the
// probe's cost.
bool crypt_writes_back(std::string_view probe, std::size_t setting_size, std::size_t checksum_size)
{
    static std::map<std::string, bool, std::less<>> known;
    std::string_view setting = probe.substr(0, setting_size);
    auto found = known.find(setting);
    if (found == known.end()) {
        std::string made;
        bool taken = crypt_takes_setting(std::string(probe), &made);
        bool kept = taken && made.size() == setting_size + checksum_size && made.starts_with(setting);
        found = known.emplace(std::string(setting), kept).first;
    }
    return found->second;
}

// The setting of a sha-crypt hash with its rounds written as 1000, which
// crypt(3) reads the salt of as it does the hash's own: the salt's verdict
// costs a thousand rounds, not the millions a hash may ask for. Empty when
// the rounds are not written.
std::string cheap_sha_setting(std::string_view setting)
{
    if (setting.substr(3).starts_with("rounds=")) {
        auto dollar = setting.find('$', 10);
        if (dollar != std::string_view::npos)
            return std::string(setting.substr(0, 10)) + "1000" + std::string(setting.substr(dollar));
    }
    return std::string(setting);
}

// The setting of a sha1crypt hash with its rounds written as 1, for the
// same reason: its rounds go up to ULONG_MAX, billions of HMACs, and
// crypt(3) writes back the decimal of what strtoul read, so only the
// rounds' own text (digits, no leading zero, within an unsigned long)
// decides whether it is kept. Empty for rounds that crypt(3) refuses or
// writes otherwise ("01", "+1", overflow), which no hash can then carry.
std::string cheap_sha1_setting(std::string_view setting)
{
    auto dollar = setting.find('$', 6);
    if (dollar == std::string_view::npos)
        return std::string(setting);
    std::string_view digits = setting.substr(6, dollar - 6);
    unsigned long rounds = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), rounds);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()
        || (digits.size() > 1 && digits[0] == '0'))
        return {};
    return "$sha1$1" + std::string(setting.substr(dollar));
}

// The setting of an scrypt hash at the cheapest parameters that crypt(3)
// takes ("0/..../....": N=4, r=1, p=1) and the hash's own salt, whose
// verdict then costs next to nothing instead of seconds of scrypt (the
// salt is read alike whatever the parameters). The parameters are judged
// by their text, never by a hash at their cost: one distinct text could
// cost seconds and an r or p of millions hours, and a file may hold many.
// crypt(3) reads N as 2 to the power of one character's value, r and p as
// five characters each of 6 bits, least significant first (tests hold
// this to crypt(3) at cheap costs); it refuses N below 4, an r or p of 0
// and an r times p of 2^30 or more. Empty for those. What is left past
// that is memory (128 * r * N bytes and 128 * r * p), which crypt(3)
// refuses only when this machine cannot give it: a text too large for
// any address space is refused here, the rest taken.
std::string cheap_scrypt_setting(std::string_view setting)
{
    constexpr std::size_t parameters_size = 14;  // "$7$", N, r, p
    constexpr std::string_view alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    if (setting.size() < parameters_size)
        return std::string(setting);
    auto value = [&](std::size_t at, std::size_t count, std::uint64_t &out) {
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            auto digit = alphabet.find(setting[at + i]);
            if (digit == std::string_view::npos)
                return false;
            out |= static_cast<std::uint64_t>(digit) << (6 * i);
        }
        return true;
    };
    std::uint64_t n_log2 = 0, r = 0, p = 0;
    if (!value(3, 1, n_log2) || !value(4, 5, r) || !value(9, 5, p) || n_log2 < 2 || r == 0 || p == 0
        || r * p >= (std::uint64_t{1} << 30))
        return {};
    // 128 * r * N within 64 bits.
    if (7 + n_log2 + static_cast<std::uint64_t>(std::bit_width(r)) > 64)
        return {};
    return "$7$0/..../...." + std::string(setting.substr(parameters_size));
}

// The setting of a Sun MD5 hash without its rounds ("$md5$SALT..."), for
// the same reason: 4096 rounds and the number written cost up to a second
// of MD5 for each distinct salt, which crypt(3) reads alike either way.
// The rounds are judged by their text, as crypt(3) takes it (tests hold it
// to it): digits without a leading zero, from 1 to 4294967295. Empty for
// rounds that it refuses.
std::string cheap_sun_md5_setting(std::string_view setting)
{
    constexpr std::string_view rounds_start = "$md5,rounds=";
    auto dollar = setting.find('$', rounds_start.size());
    if (!setting.starts_with(rounds_start) || dollar == std::string_view::npos)
        return std::string(setting);
    std::string_view digits = setting.substr(rounds_start.size(), dollar - rounds_start.size());
    unsigned long long rounds = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), rounds);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || digits[0] == '0'
        || rounds > 4294967295ULL)
        return {};
    return "$md5" + std::string(setting.substr(dollar));
}

