/*
 * Looks up an account format by name, takes account lines apart into fields, turns entries back
 * into field text, and checks and edits space-separated extra fields. A line is first split at its
 * colons, then the shared reading fills the entry with views into that same line, so the line's
 * text must outlive the entry. The numbers and the rest are left to the caller, which gets the
 * split back. Extra fields are located by offsets, which both replacing and removing rely on.
 */
#include "format.h"

#include "password_field.h"

#include <string>

const account_format *run_format = &passwd_format;

const account_format *find_format(std::string_view name)
{
    for (const account_format *format : {&passwd_format, &dovecot_format, &proftpd_format, &htpasswd_format})
        if (name == format->name)
            return format;
    return nullptr;
}

bool holds_no_account(std::string_view line)
{
    return line.empty() || line[0] == '#' || line.find_first_not_of(" \t") == std::string_view::npos;
}

bool has_indented_hash(std::string_view line)
{
    std::size_t first = line.find_first_not_of(" \t");
    // A '#' at position 0 is a true comment and a line of blanks gives npos, so neither counts.
    return first != 0 && first != std::string_view::npos && line[first] == '#';
}

const char *format_names()
{
    return "passwd, dovecot, proftpd or htpasswd";
}

std::string format_password_field(const account_format &format, const hash_method &method, std::string_view hash)
{
    return password_field::for_new_hash(method, hash, format.scheme_names).text();
}

std::string field_text(const account_entry &entry, std::size_t index)
{
    switch (index) {
    case 0:
        return std::string(entry.name);
    case 1:
        return std::string(entry.password);
    case 2:
        // The flag decides, not the number: an empty field can be stored as uid 0, and printing
        // that would write "0" where the file had nothing.
        return entry.uid_empty ? std::string() : std::to_string(entry.uid);
    case 3:
        return entry.gid_empty ? std::string() : std::to_string(entry.gid);
    case 4:
        return std::string(entry.comment);
    case 5:
        return std::string(entry.home);
    default:
        return std::string(entry.shell);
    }
}

// `count` must be 1 to 7, since a field is stored before the limit is tested. With 2, "a:b" leaves
// `rest` unset, while "a:b:" sets it to an empty text, so the two stay distinct.
split_line split_fields(std::string_view line, std::size_t count)
{
    split_line split;
    for (;;) {
        std::size_t colon = line.find(':');
        split.fields[split.count++] = line.substr(0, colon);
        if (colon == std::string_view::npos)
            return split;
        line.remove_prefix(colon + 1);
        if (split.count == count) {
            split.rest = line;
            return split;
        }
    }
}

std::optional<split_line> read_shared_fields(std::string_view line, std::size_t count, std::size_t least,
                                             std::string (*too_few)(std::size_t fields), account_entry &entry,
                                             std::string &reason)
{
    split_line split = split_fields(line, count);
    entry = {};
    entry.name = split.fields[0];
    if (split.count < least) {
        reason = too_few(split.count);
        return std::nullopt;
    }
    if (entry.name.empty()) {
        reason = "the name is empty";
        return std::nullopt;
    }
    entry.password = split.fields[1];
    // Slots the split did not reach are still empty views, so reading them is fine even when
    // `count` is 2.
    entry.comment = split.fields[4];
    entry.home = split.fields[5];
    entry.shell = split.fields[6];
    return split;
}

namespace {

// Where the extra field of `key` lies in `extra`: its start and its end.
struct field_place {
    std::size_t start = std::string_view::npos;
    std::size_t end = 0;
};

// The whole key must match: "ab=1" is no match for "a". A field without '=' is its own key.
field_place find_extra_field(std::string_view extra, std::string_view key)
{
    std::size_t at = 0;
    while (at < extra.size()) {
        if (extra[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = std::min(extra.find(' ', at), extra.size());
        std::string_view field = extra.substr(at, end - at);
        std::string_view field_key = field.substr(0, field.find('='));
        if (field_key == key)
            return {at, end};
        at = end;
    }
    return {};
}

} // namespace

std::string edit_extra_fields(std::string_view extra, std::string_view key, std::optional<std::string_view> value)
{
    std::string out(extra);
    if (value) {
        std::string field = std::string(key) + "=" + std::string(*value);
        field_place place = find_extra_field(out, key);
        if (place.start != std::string_view::npos)
            return out.replace(place.start, place.end - place.start, field);
        if (!out.empty() && out.back() != ' ')
            out += ' ';
        return out + field;
    }
    // Each erase shifts the offsets, so the search starts afresh. Removing b from "a=1 b=2 c=3"
    // finds 4 to 7, widens to 8 and leaves "a=1 c=3".
    for (field_place place = find_extra_field(out, key); place.start != std::string_view::npos;
         place = find_extra_field(out, key)) {
        // One blank goes with the field, so that no run of them grows
        // where it stood: the one after it, else the one before.
        if (place.end < out.size())
            ++place.end;
        else if (place.start > 0)
            --place.start;
        out.erase(place.start, place.end - place.start);
    }
    return out;
}

namespace {

const char *extra_text_fault(std::string_view text)
{
    // As unsigned char, bytes from 0x80 up pass, so UTF-8 text is accepted; a signed char would
    // make them negative and below 0x20.
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t')
            return "it holds a blank or tab, which separates the extra fields";
        if (c < 0x20 || c == 0x7f)
            return "it holds a control byte, which would end the line or show as something else";
    }
    return nullptr;
}

} // namespace

const char *extra_key_fault(std::string_view key)
{
    if (key.empty())
        return "the key is empty";
    // find_extra_field ends a key at the first '=', so a key holding one could never be found
    // again.
    if (key.find('=') != std::string_view::npos)
        return "the key holds '='";
    if (key.find(':') != std::string_view::npos)
        return "the key holds ':'";
    return extra_text_fault(key);
}

// Unlike a key, a value may be empty or hold '=' and ':', as in "*:storage=2G".
const char *extra_value_fault(std::string_view value)
{
    return extra_text_fault(value);
}
