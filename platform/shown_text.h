#pragma once

#include <string>
#include <string_view>

// `text` as a message shows it: every byte outside printable ASCII as \xHH,
// and the backslash as \\, so that what a file, the environment or a command
// line holds can neither move the cursor of the terminal that shows the
// message nor retitle it, and no two texts look alike. morvex and telnetdc
// both write such messages, and one rule keeps them alike.
[[nodiscard]] inline std::string shown_text(std::string_view text)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xf];
        }
    }
    return shown;
}
