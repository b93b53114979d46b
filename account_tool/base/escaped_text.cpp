#include "escaped_text.h"

#include <array>
#include <cstdio>

namespace {

constexpr bool printable(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

// What a byte is, for the checks that look at every byte of a field: one
// table look-up a byte, not a test of each kind.
enum byte_class : unsigned char {
    in_crypt_alphabet = 1,  // the characters of crypt(3)'s salts and hashes
    blank = 2,              // a blank or a tab
    upper_case = 4,
    not_printable = 8,      // outside printable ASCII, the tab excepted
    needs_escaping = 16,    // outside printable ASCII, or the backslash
};

constexpr std::array<unsigned char, 256> byte_classes = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        unsigned char bits = 0;
        if (c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            bits |= in_crypt_alphabet;
        if (c == ' ' || c == '\t')
            bits |= blank;
        if (c >= 'A' && c <= 'Z')
            bits |= upper_case;
        if (c != '\t' && !printable(static_cast<unsigned char>(c)))
            bits |= not_printable;
        if (c == '\\' || !printable(static_cast<unsigned char>(c)))
            bits |= needs_escaping;
        classes[static_cast<std::size_t>(c)] = bits;
    }
    return classes;
}();

unsigned char class_of(char c)
{
    return byte_classes[static_cast<unsigned char>(c)];
}

} // namespace

bool needs_escape(std::string_view text)
{
    unsigned char any = 0;
    for (char c : text)
        any |= class_of(c);
    return (any & needs_escaping) != 0;
}

std::string escaped_text(std::string_view value)
{
    if (!needs_escape(value))
        return std::string(value);
    std::string out;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (printable(byte)) {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

