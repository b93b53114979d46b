// The engine of the formats that keep their lines: which lines a run's
// changes touch, and which it keeps byte for byte.

#include "kept_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

text_buffer buffer(std::string_view text)
{
    return text_buffer(text.begin(), text.end());
}

// A file of each kind of line the engine must keep.
const std::string dovecot_file = "# --- domain example.org, ticket #4711 ---\n"
                                 "alice:{SHA512-CRYPT}$6$a$a::::::userdb_mail=maildir:~/M userdb_quota_rule=*:storage=1G\n"
                                 "\n"
                                 "   \t# indented comment\n"
                                 "bob:{PLAIN}b:5000:0005::/var/vmail/bob::\n"
                                 "crlf:{PLAIN}c::::::\r\n"
                                 "carol:{PLAIN}c\n"
                                 "nul:{PLAIN}\0x::::::\n"
                                 "dave:{PLAIN}d:5000:5000"s;

struct edit_row {
    const char *name;
    void (*edit)(account_table &table, const account_entry &entry);
    const char *line_after;  // the account's line after the save; nullptr when it is gone
    const char *why;
};

const edit_row edit_rows[] = {
    {"bob", [](account_table &t, const account_entry &e) { t.set_password(e, "{PLAIN}new"); },
     "bob:{PLAIN}new:5000:0005::/var/vmail/bob::", "a new password: the other fields keep their bytes (0005 too)"},
    {"bob",
     [](account_table &t, const account_entry &e) {
         account_entry changed = e;
         changed.home = "/srv/bob";
         t.replace_entry(e, changed);
     },
     "bob:{PLAIN}b:5000:0005::/srv/bob::", "a new home, in its field"},
    {"carol",
     [](account_table &t, const account_entry &e) {
         account_entry changed = e;
         changed.uid = 7;
         changed.uid_empty = false;
         t.replace_entry(e, changed);
     },
     "carol:{PLAIN}c:7", "a line that stopped after its password grows only as far as the changed field"},
    {"carol", [](account_table &t, const account_entry &e) { t.set_extra(e, "quota=1"); },
     "carol:{PLAIN}c::::::quota=1", "extra fields need all seven fields before them"},
    {"alice", [](account_table &t, const account_entry &e) { t.set_extra(e, std::nullopt); },
     "alice:{SHA512-CRYPT}$6$a$a:::::", "the extra fields gone, the empty numbers still empty"},
    {"dave", [](account_table &t, const account_entry &e) { t.remove_entry(e); }, nullptr,
     "a removed account leaves no line, even the last one without a line end"},
};

// A save rewrites the edited account's line in its place, and no other byte.
TEST(kept_file, rewrites_only_the_changed_line)
{
    for (const edit_row &row : edit_rows) {
        SCOPED_TRACE(row.why);
        account_table table;
        kept_file file;
        file.read(buffer(dovecot_file), dovecot_format, table);
        const account_entry *entry = table.find_by_name(row.name);
        ASSERT_NE(entry, nullptr);
        row.edit(table, *entry);
        std::optional<std::string> after = file.text_after(table, "users");
        ASSERT_TRUE(after);

        std::string expected;
        for (const kept_line &line : file.lines()) {
            if (line.name != row.name) {
                expected.append(line.text);
                expected.append(line.end);
            } else if (row.line_after != nullptr) {
                expected.append(row.line_after);
                expected.append(line.end);
            }
        }
        EXPECT_EQ(*after, expected);
    }
}

// Nothing changed: the text comes back byte for byte, faulty lines included.
TEST(kept_file, an_unchanged_table_gives_the_file_back)
{
    account_table table;
    kept_file file;
    file.read(buffer(dovecot_file), dovecot_format, table);
    EXPECT_EQ(file.text_after(table, "users"), dovecot_file);
}

struct kind_row {
    const char *name;
    line_kind kind;
    const char *why;
};

// What each line of the file is to the engine.
TEST(kept_file, tells_faulty_lines_from_accounts)
{
    account_table table;
    kept_file file;
    file.read(buffer(dovecot_file), dovecot_format, table);
    const kind_row rows[] = {
        {"alice", line_kind::account, "numbers left to Dovecot"},
        {"bob", line_kind::account, "numbers given"},
        {"crlf", line_kind::faulty, "a CR LF line end would put the CR into the last field"},
        {"nul", line_kind::faulty, "a NUL, where the readers end the line"},
        {"   \t# indented comment", line_kind::faulty, "a '#' after blanks: Dovecot's account of that name"},
        {"carol", line_kind::account, "two fields are a Dovecot line"},
        {"dave", line_kind::account, "the last line, without its line end"},
    };
    for (const kind_row &row : rows) {
        SCOPED_TRACE(row.why);
        bool seen = false;
        for (const kept_line &line : file.lines()) {
            if (line.name == row.name) {
                EXPECT_EQ(line.kind, row.kind);
                seen = true;
            }
        }
        EXPECT_TRUE(seen);
        EXPECT_EQ(table.find_by_name(row.name) != nullptr, row.kind == line_kind::account);
    }
    // Comments and blank lines are nobody's; no system record was added.
    EXPECT_EQ(table.find_by_name("root"), nullptr);
    EXPECT_TRUE(table[0].name.empty());
}

// A new account goes at the end; a last line without its line end gets one.
TEST(kept_file, appends_new_accounts)
{
    account_table table;
    kept_file file;
    file.read(buffer(dovecot_file), dovecot_format, table);
    account_entry erin{"erin", "{SHA512-CRYPT}$6$e$e", 0, 0, "", "", ""};
    erin.uid_empty = erin.gid_empty = true;
    table.append_entry(erin);
    EXPECT_EQ(file.text_after(table, "users"), dovecot_file + "\nerin:{SHA512-CRYPT}$6$e$e:::::\n");
}

// A new account may not take a name that a faulty line holds: the file
// would then hold the name twice.
TEST(kept_file, refuses_a_new_account_of_a_faulty_line_s_name)
{
    account_table table;
    kept_file file;
    file.read(buffer(dovecot_file), dovecot_format, table);
    table.append_entry({"crlf", "{PLAIN}x", 0, 0, "", "", ""});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.text_after(table, "users"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("line 6 of users"), std::string::npos);
}

// Two lines of one name: every write is refused, naming both; a command
// that does not write is refused only for that name.
TEST(kept_file, refuses_two_lines_of_one_name)
{
    account_table table;
    kept_file file;
    file.read(buffer("a:x\n# c\nb:y\na:z\n"), htpasswd_format, table);
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.refuse({"b"}, true, "f"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("lines 1 and 4 of f"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.refuse({"b"}, false, "f"), 0);
    EXPECT_EQ(file.refuse({"a"}, false, "f"), -1);
    testing::internal::GetCapturedStderr();
}

} // namespace
