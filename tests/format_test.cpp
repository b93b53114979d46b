// The rules of each format that keeps its lines: how a line is read, and
// the extra-field edits of Dovecot lines.

#include "format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds fixed sample text to the line readers, the password-field builders and the extra-field
// editor, and compares what comes back; no account file is written and no server runs. Two tables
// drive the larger tests: one pairs a line with the parts its format should find in it, the other
// pairs a string of extra fields with its text after one edit. A new case there is a new row,
// whose last string appears in the trace of a failure. The remaining tests call the functions
// directly, and no test depends on another having run.
struct read_row {
    const account_format *format;
    const char *line;
    line_kind kind;
    const char *name;       // as read (faulty lines too)
    const char *password;   // account lines only
    const char *uid;        // field_text of the uid: "" for an empty one
    const char *rest;       // nullptr: the line has no rest
    const char *why;
};

// A faulty row leaves password, uid and rest null because the loop stops before comparing them.
// The name must be text in every row, and password and uid too in an account row.
const read_row read_rows[] = {
    {&dovecot_format, "a@x:{SHA512-CRYPT}$6$s$h::::::", line_kind::account, "a@x", "{SHA512-CRYPT}$6$s$h", "", "",
     "doveadm pw's form: numbers from default_fields, an empty rest after the seventh colon"},
    {&dovecot_format, "a:{PLAIN}pw", line_kind::account, "a", "{PLAIN}pw", "", nullptr,
     "Dovecot takes a line that stops after its password"},
    {&dovecot_format, "a:p:5000:5000::/var/vmail/a::userdb_mail=maildir:~/M", line_kind::account, "a", "p", "5000",
     "userdb_mail=maildir:~/M", "extra fields after the seventh, colons in their values included"},
    {&dovecot_format, "a:p:50x0:1:::", line_kind::faulty, "a", nullptr, nullptr, nullptr,
     "a uid that is no number: Dovecot refuses the user"},
    {&dovecot_format, "alice", line_kind::faulty, "alice", nullptr, nullptr, nullptr,
     "no password field at all"},
    {&dovecot_format, ":p:::::", line_kind::faulty, "", nullptr, nullptr, nullptr, "no name"},
    {&proftpd_format, "f:$6$s$h:2001:2001::/srv/f:/bin/false", line_kind::account, "f", "$6$s$h", "2001", nullptr,
     "the seven fields ProFTPD reads"},
    {&proftpd_format, "f:$6$s$h:2001:2001::/srv/f", line_kind::faulty, "f", nullptr, nullptr, nullptr,
     "six fields: ProFTPD refuses the login"},
    {&proftpd_format, "f:$6$s$h:2001:2001::/srv/f:/bin/false:x", line_kind::account, "f", "$6$s$h", "2001", "x",
     "eight fields: ProFTPD logs the account in, the rest is kept"},
    {&proftpd_format, "f:$6$s$h::2001::/srv/f:", line_kind::faulty, "f", nullptr, nullptr, nullptr,
     "an empty uid, which ProFTPD refuses"},
    {&htpasswd_format, "ann:$2y$05$abc", line_kind::account, "ann", "$2y$05$abc", "", nullptr,
     "htpasswd's own form"},
    {&htpasswd_format, "ann:$apr1$s$h:comment:more", line_kind::account, "ann", "$apr1$s$h", "", "comment:more",
     "nginx's comment field and anything after it are kept"},
    {&htpasswd_format, "sevenfield:x:1:1:c:/h:/s", line_kind::account, "sevenfield", "x", "", "1:1:c:/h:/s",
     "a passwd line: its readers take field two as the hash, the rest is kept as it is"},
    {&htpasswd_format, "nohash", line_kind::faulty, "nohash", nullptr, nullptr, nullptr, "no password field"},
};

// Each format reads its lines as its readers do.
TEST(format, reads_lines_as_the_readers_do)
{
    for (const read_row &row : read_rows) {
        SCOPED_TRACE(std::string(row.format->name) + ": " + row.line + " (" + row.why + ")");
        // Declared inside the loop so that no name, rest or reason left by one row can satisfy the
        // next.
        account_entry entry;
        std::optional<std::string_view> rest;
        std::string reason;
        EXPECT_EQ(row.format->read_line(row.line, entry, rest, reason), row.kind);
        EXPECT_EQ(entry.name, row.name);
        // A refused line must still give its name and a reason; going further would compare
        // against the row's null pointers.
        if (row.kind == line_kind::faulty) {
            EXPECT_FALSE(reason.empty());
            continue;
        }
        EXPECT_EQ(entry.password, row.password);
        // Fields count from zero, so 2 is the uid: "2001" in
        // "f:$6$s$h:2001:2001::/srv/f:/bin/false". The htpasswd row "sevenfield" expects "" here,
        // since its numbers belong to the rest.
        EXPECT_EQ(field_text(entry, 2), row.uid);
        // An absent rest and an empty one differ: "a:{PLAIN}pw" has none, while a line ending at
        // its seventh colon has an empty one.
        EXPECT_EQ(rest.has_value(), row.rest != nullptr);
        // When only one side has a rest, the check above has already failed, and neither may be
        // dereferenced.
        if (rest && row.rest != nullptr) {
            EXPECT_EQ(*rest, row.rest);
        }
    }
}

// A new hash carries the scheme name Dovecot verifies it by; the other
// formats' readers take bare hashes only.
TEST(format, new_password_fields)
{
    EXPECT_EQ(dovecot_format.new_password_field(*find_hash_method("sha512"), "$6$s$h"), "{SHA512-CRYPT}$6$s$h");
    EXPECT_EQ(dovecot_format.new_password_field(*find_hash_method("bcrypt"), "$2y$05$h"), "{BLF-CRYPT}$2y$05$h");
    // yescrypt is expected under the general {CRYPT} name, unlike the two methods above.
    EXPECT_EQ(dovecot_format.new_password_field(*find_hash_method("yescrypt"), "$y$j$s$h"), "{CRYPT}$y$j$s$h");
    EXPECT_EQ(proftpd_format.new_password_field(*find_hash_method("sha512"), "$6$s$h"), "$6$s$h");
    EXPECT_EQ(htpasswd_format.new_password_field(*find_hash_method("bcrypt"), "$2y$05$h"), "$2y$05$h");
    EXPECT_EQ(passwd_format.new_password_field(des_method, "abcdefghijklm"), "abcdefghijklm");
}

// One edit: the extra fields before it, the key, the new value, and the whole text expected
// afterwards.
struct extra_row {
    const char *extra;
    const char *key;
    const char *value;  // nullptr: --unset-extra
    const char *after;
    const char *why;
};

const extra_row extra_rows[] = {
    {"userdb_mail=maildir:~/M userdb_quota_rule=*:storage=1G", "userdb_quota_rule", "*:storage=2G",
     "userdb_mail=maildir:~/M userdb_quota_rule=*:storage=2G", "a value replaced in its place, the other kept"},
    {"userdb_mail=maildir:~/M", "userdb_quota_rule", "*:storage=2G",
     "userdb_mail=maildir:~/M userdb_quota_rule=*:storage=2G", "a new key appended after a blank"},
    {"", "nopassword", "y", "nopassword=y", "the first extra field"},
    {"a=1 b=2 c=3", "b", nullptr, "a=1 c=3", "a field from the middle, with one of its blanks"},
    {"a=1 b=2", "b", nullptr, "a=1", "the last field, with the blank before it"},
    {"a=1", "a", nullptr, "", "the only field"},
    {"a=1  b=2", "c", nullptr, "a=1  b=2", "a key the line does not hold: every byte stays"},
    {"ab=1 a=2", "a", "3", "ab=1 a=3", "a key is matched whole, not as the start of another"},
    {"nodelay a=1", "nodelay", nullptr, "a=1", "a field without '=' is a key alone"},
    {"a=1 b=2 a=3", "a", nullptr, "b=2", "every field of the key goes"},
};

// --set-extra and --unset-extra change one field and keep the others' bytes.
TEST(format, edits_one_extra_field)
{
    for (const extra_row &row : extra_rows) {
        SCOPED_TRACE(row.why);
        // Stays empty for a removal. A string_view must not be built from a null pointer, hence
        // the test before the assignment.
        std::optional<std::string_view> value;
        if (row.value != nullptr)
            value = row.value;
        EXPECT_EQ(edit_extra_fields(row.extra, row.key, value), row.after);
    }
}

// Both checks return null for acceptable text and a non-null pointer otherwise.
TEST(format, refuses_extra_fields_that_would_break_the_line)
{
    EXPECT_NE(extra_key_fault(""), nullptr);
    // The first '=' ends a key, so "a=b" set to 1 would read back as key "a" with value "b=1".
    EXPECT_NE(extra_key_fault("a=b"), nullptr);
    EXPECT_NE(extra_key_fault("a b"), nullptr);
    // A blank separates fields: "k=two words" would become "k=two" and a lone key "words". A line
    // end would cut the account's line in two.
    EXPECT_NE(extra_value_fault("two words"), nullptr);
    EXPECT_NE(extra_value_fault("line\nend"), nullptr);
    EXPECT_EQ(extra_key_fault("userdb_quota_rule"), nullptr);
    // Colons and further '=' are fine in a value, as the extra fields are the last part of the
    // line.
    EXPECT_EQ(extra_value_fault("*:storage=2G"), nullptr);
    // An empty value is allowed and is not the same as removing the key.
    EXPECT_EQ(extra_value_fault(""), nullptr);
}

// Lookup yields the address of the format object itself, so pointers are compared; a different
// case or an empty name gives null.
TEST(format, finds_formats_by_their_exact_names)
{
    EXPECT_EQ(find_format("dovecot"), &dovecot_format);
    EXPECT_EQ(find_format("passwd"), &passwd_format);
    EXPECT_EQ(find_format("Dovecot"), nullptr);
    EXPECT_EQ(find_format(""), nullptr);
}

} // namespace
