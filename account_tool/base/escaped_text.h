#pragma once

// Text of a file shown to a person: in a finding, a diagnostic or a
// refusal. Below the file, the audit and the commands, which all show it.

#include <string>
#include <string_view>

// `value` with every byte outside printable ASCII, and the backslash, as
// \xHH (the backslash as \\), so that a finding can neither move the cursor
// of the terminal that shows it nor be taken for two.
std::string escaped_text(std::string_view value);

// True when escaped_text would change `text`.
bool needs_escape(std::string_view text);
