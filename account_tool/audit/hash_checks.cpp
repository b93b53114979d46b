#include "scanner.h"

#include "format.h"
#include "hash_methods.h"
#include "password_field.h"

#include <string>

namespace {

// The costs that crypt_gensalt_rn gives these methods by default, and so
// what `user --method`, mkpasswd and htpasswd -B make: one guess costs
// about the same at both (1 to 2 ms of one core here). A hash below them
// was made cheaper on purpose.
constexpr int bcrypt_default_cost = 5;
constexpr long sha_crypt_default_rounds = 5000;

} // namespace

void scanner::check_password(std::uint32_t number, std::string_view name, std::string_view password)
{
    // The field as its readers read it (password_field::judge): a lock
    // is told, and what unlocking would bring back still counts, as the
    // hash is there for anyone who reads the file.
    using state = field_judgement::state;
    password_field field = password_field::parse(password);
    field_judgement verdict = field.judge(settings.format != nullptr ? settings.format->password_readers
                                                                     : field_readers::crypt_and_dovecot);
    if (verdict.locked)
        add(number, finding_kind::locked, name,
            "locked (`!' before the password): no password is accepted until it is unlocked");
    // nginx and Apache hand a name they do not know to crypt(3), whole.
    bool web = settings.format != nullptr && settings.format->password_readers == field_readers::web;
    if (web && !field.scheme_name().empty() && verdict.verdict != state::nothing
        && (verdict.scheme == nullptr || verdict.scheme->web_readers == nullptr
            || field.scheme_name().find('.') != std::string::npos)) {
        add(number, finding_kind::bad_hash, name,
            own("a `" + field.scheme_name()
                + "' field, a scheme's name that neither nginx nor Apache reads: no password matches"));
        return;
    }
    switch (verdict.verdict) {
    case state::nothing:
        return;
    case state::empty:
        add(number, finding_kind::empty_password, name,
            "the password field is empty: pam_pwdfile lets in any password, nginx and user -t none");
        return;
    case state::disabled:
        // The system's own record, which every save writes, has "x".
        add(number, finding_kind::disabled, name,
            verdict.behind_name ? "disabled (`*' behind the scheme's name): no password is accepted"
            : password == "x"   ? "disabled (`x'): no password is accepted"
                                : "disabled (`*'): no password is accepted");
        return;
    case state::bad:
        unverifiable(number, name, verdict.fault);
        return;
    default:
        break;
    }
    if (verdict.scheme != nullptr && !verdict.crypt_hash && verdict.family == hash_family::none) {
        const dovecot_scheme &scheme = *verdict.scheme;
        std::string shown = field.scheme_name().empty() ? std::string(scheme.name) : field.scheme_name();
        // An htpasswd file has nginx and Apache for its readers alone.
        const char *readers = !web                         ? scheme.readers
                              : scheme.web_readers != nullptr ? scheme.web_readers
                                                              : "neither nginx nor Apache takes it";
        std::string text = std::string(scheme.what) + " (`" + shown + "'): " + readers;
        add(number, verdict.verdict == state::clear_text ? finding_kind::clear_text
                    : scheme.weak                     ? finding_kind::weak_hash
                                                      : finding_kind::other_scheme,
            name, own(text));
        return;
    }
    check_hash(number, name, verdict);
}

void scanner::weak(std::uint32_t number, std::string_view name, std::string_view text)
{
    add(number, finding_kind::weak_hash, name, text);
}

void scanner::unverifiable(std::uint32_t number, std::string_view name, std::string_view why)
{
    add(number, finding_kind::bad_hash, name,
        own(std::string(why) + ": this system's crypt(3) cannot verify it, so no password matches"));
}

// Only a hash that crypt(3) writes back can match (judge_hash, the rule
// --hashed takes hashes by). The field's text itself is never shown, as
// it may be a password stored in the clear.
void scanner::check_hash(std::uint32_t number, std::string_view name, const field_judgement &form)
{
    switch (form.family) {
    case hash_family::des:
        weak(number, name, "DES: 8 bytes of a password at most, searched in hours");
        break;
    case hash_family::bsdi_des:
        weak(number, name, "BSDi extended DES: DES with more rounds, searched nearly as fast");
        break;
    case hash_family::md5:
        weak(number, name, "MD5: 1,000 rounds of MD5, searched fast on one graphics card");
        break;
    case hash_family::sha256:
    case hash_family::sha512:
        if (form.cost < sha_crypt_default_rounds)
            weak(number, name,
                 own(std::string(family_title(form.family)) + " with " + std::to_string(form.cost)
                     + " rounds, fewer than its default 5000"));
        break;
    case hash_family::bcrypt:
        if (form.cost < bcrypt_default_cost)
            weak(number, name, own("bcrypt at cost " + std::to_string(form.cost) + ", below its default 5"));
        break;
    case hash_family::nt:
        weak(number, name, "NT hash: one round of MD4 without a salt");
        break;
    case hash_family::sun_md5:
        weak(number, name, "Sun MD5: MD5, searched fast on one graphics card");
        break;
    case hash_family::bigcrypt:
        weak(number, name, "bigcrypt: DES in pieces of 8 bytes, each searched in hours");
        break;
    default:
        break;
    }
}
