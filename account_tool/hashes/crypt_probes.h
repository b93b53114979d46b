#pragma once

// Questions to this system's crypt(3) about a stored hash's setting, each
// asked once per distinct text and, where a method's cost could make one
// answer take seconds or hours, at a cheap cost that gives the same verdict.

#include <cstddef>
#include <string>
#include <string_view>

// Whether crypt(3) hashes with `setting` at all; `made`, when given, gets
// what it wrote (empty for a refusal). The answer costs one hash at the
// setting's own cost.
bool crypt_takes_setting(const std::string &setting, std::string *made = nullptr);

// Whether crypt(3), given `probe`, writes back its first `setting_size`
// characters followed by exactly `checksum_size` more.
bool crypt_writes_back(std::string_view probe, std::size_t setting_size, std::size_t checksum_size);

// Cheap settings that crypt(3) reads the salt of as it reads the hash's
// own: sha-crypt at 1000 rounds, sha1crypt at one round (empty for rounds
// it refuses), scrypt at its cheapest parameters (empty when it refuses the
// hash's), Sun MD5 without its rounds (empty for rounds it refuses).
std::string cheap_sha_setting(std::string_view setting);
std::string cheap_sha1_setting(std::string_view setting);
std::string cheap_scrypt_setting(std::string_view setting);
std::string cheap_sun_md5_setting(std::string_view setting);
