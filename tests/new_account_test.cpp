#include "new_account.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

// The smallest free number from 100 to 9999, whatever else the table holds.
TEST(new_account, smallest_free_uid)
{
    struct row {
        const char *why;
        std::vector<std::int32_t> taken;
        std::int32_t expected;
    } rows[] = {
        {"empty table", {}, 100},
        {"only numbers below 100", {0, 1, 99}, 100},
        {"a gap", {100, 101, 103}, 102},
        {"the gap filled", {100, 101, 103, 102}, 104},
        {"order does not matter", {103, 101, 100}, 102},
        {"a number held twice, e.g. by a removed entry too", {100, 100, 101}, 102},
        {"numbers out of range only block nothing", {-5, 10000, 2147483647, -2147483647 - 1}, 100},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(smallest_free_uid(r.taken), r.expected);
    }

    std::vector<std::int32_t> all(last_free_uid - first_free_uid + 1);
    std::iota(all.begin(), all.end(), first_free_uid);
    EXPECT_EQ(smallest_free_uid(all), -1) << "every number taken";
    all.back() = 0;
    EXPECT_EQ(smallest_free_uid(all), 9999) << "only the last number free";
}

// Every home directory example of the add command, and the file-name part
// after any of the three separators.
TEST(new_account, compose_home)
{
    struct row {
        std::optional<std::string_view> home;
        const char *expected;
    } rows[] = {
        {"C:\\HOME\\ROOT", "C:\\HOME\\guest"},
        {"C:\\HOME\\", "C:\\HOME\\guest"},         // ends in a separator
        {"C:\\HOME\\ROOT\\", "C:\\HOME\\ROOT\\guest"},
        {std::nullopt, "/home/guest"},             // HOME not set
        {"", "guest"},                             // HOME set to empty text
        {"/root", "/guest"},
        {"/home/joe", "/home/guest"},
        {"C:", "C:guest"},                         // the drive colon is a separator
        {"C:ROOT", "C:guest"},
        {"/a\\b/c", "/a\\b/guest"},                // the last separator wins
        {"/a/b\\c", "/a/b\\guest"},
        {"ROOT", "guest"},                         // no separator at all
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.home ? std::string(*r.home) : "(not set)");
        EXPECT_EQ(compose_home(r.home, "guest"), r.expected);
    }
}

// SHELL, then EMX_SHELL, then COMSPEC; a variable set to empty text ends the
// search.
TEST(new_account, choose_shell)
{
    using std::nullopt;
    struct row {
        std::optional<std::string_view> shell, emx_shell, comspec;
        const char *expected;
    } rows[] = {
        {"/bin/sh", "x", "y", "/bin/sh"},
        {nullopt, "/bin/emx", "y", "/bin/emx"},
        {nullopt, nullopt, "C:\\OS2\\CMD.EXE", "C:\\OS2\\CMD.EXE"}, // unchanged
        {nullopt, "", "C:\\OS2\\CMD.EXE", ""},                     // empty ends the search
        {"", "/bin/emx", "y", ""},
        {nullopt, nullopt, nullopt, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.expected);
        EXPECT_EQ(choose_shell(r.shell, r.emx_shell, r.comspec), r.expected);
    }
}

// What the account file can hold unchanged through a save and a load.
TEST(new_account, values_that_fit_the_file)
{
    struct row {
        const char *value;
        bool name_fits;
        bool path_fits;
    } rows[] = {
        {"joe", true, true},
        {"Joe Smith", true, true},   // an inner blank stays
        {"c:/home/joe", false, true}, // a drive letter's colon
        {"c:", false, true},
        {":c/x", false, false},       // a colon first
        {"/a:b", false, false},       // a colon inside
        {"c:/a:b", false, false},     // a second colon
        {"jo\ne", false, false},      // a line end
        {"joe\n", false, false},
        {"", false, true},            // an empty name marks a removed account
        {" joe", false, true},        // blanks before a name are dropped
        {"\tjoe", false, false},     // a tab is a control byte in a path
        {"#joe", false, true},        // would read back as a comment
        {"jo#e", true, true},
        {"$c/home", true, false},     // would read back as c:/home
        {"$", true, true},            // a lone '$' stays
        {"a$", true, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(name_fits_file(r.value), r.name_fits);
        EXPECT_EQ(path_fits_file(r.value), r.path_fits);
    }
}

// One rule for comments, homes and shells, whether a batch line or an
// option gives them: no control byte, which a reader would take for a line
// end or a terminal act on; ':' only as a drive letter's colon in a path.
TEST(new_account, control_bytes_fit_no_text_field)
{
    struct row {
        std::string value;
        bool comment_fits;
        bool path_fits;
        const char *why;
    } rows[] = {
        {"/bin/sh", true, true, "an ordinary path"},
        {"J\xc3\xb6rg M\xc3\xbcller", true, true, "UTF-8 is no control byte"},
        {"/bin/sh\r", false, false, "a carriage return at the end, as CR LF leaves it"},
        {"a\rb", false, false, "a carriage return inside"},
        {"Joe\tBloggs", false, false, "a tab"},
        {"\x1b]0;owned\x07", false, false, "a terminal's escape sequence"},
        {"a\x7f", false, false, "DEL"},
        {std::string("a\0b", 3), false, false, "a NUL byte"},
        {"c:/os2", false, true, "a drive letter's colon fits a path, not a comment"},
        {"", true, true, "empty"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(comment_fits_file(r.value), r.comment_fits);
        EXPECT_EQ(path_fits_file(r.value), r.path_fits);
        EXPECT_EQ(comment_fault(r.value) == nullptr, r.comment_fits);
        EXPECT_EQ(path_fault(r.value) == nullptr, r.path_fits);
    }
}

// The name rule of -a, --batch -a and --check: what it refuses, and upper
// case, which it lets through for --check to tell of.
TEST(new_account, the_name_rule)
{
    struct row {
        std::string name;
        unsigned traits;
        const char *reasons;
        const char *why;
    } rows[] = {
        {"joe", 0, "", "an ordinary name"},
        {"joe.bloggs-2_x@example.com", 0, "", "punctuation of mail addresses"},
        {std::string(32, 'j'), 0, "", "32 bytes, as utmp keeps"},
        {"Joe", name_upper_case, "", "upper case is allowed"},
        {"", name_empty, "an empty name, which the account table takes for a removed account", "empty"},
        {"-joe", name_leading_dash, "a leading `-', which commands take for an option", "an option to other tools"},
        {"+joe", name_leading_plus, "a leading `+', which marks an NIS entry in passwd files", "an NIS entry"},
        {"j-o+e", 0, "", "'-' and '+' inside are fine"},
        {"jo e", name_blank, "a blank in it", "a blank"},
        {"jo\te", name_blank, "a blank in it", "a tab counts as a blank"},
        {"j\xc3\xb6rg", name_not_printable, "a byte outside printable ASCII (\\xc3)", "UTF-8"},
        {"jo\x7f", name_not_printable, "a byte outside printable ASCII (\\x7f)", "DEL"},
        {std::string(33, 'j'), name_too_long, "33 bytes, more than the 32 that utmp and wtmp keep", "33 bytes"},
        {"-A b", name_leading_dash | name_blank | name_upper_case,
         "a blank in it; a leading `-', which commands take for an option", "several at once"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        unsigned traits = name_traits(r.name);
        EXPECT_EQ(traits, r.traits);
        EXPECT_EQ(name_fault_reasons(traits & refused_name_traits, r.name), r.reasons);
    }
}
