#include "account_platform.h"
#include "account_file.h"
#include "account_listing.h"
#include "line_keys.h"

#include "scratch_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The stand-in for the system's record of user number 0 in the table tests.
account_entry builtin_entry()
{
    return {"root", "*", 0, 0, "Super User", "/root", "/bin/sh"};
}

account_table table_from(std::string_view text)
{
    account_table table;
    table.reset(builtin_entry());
    read_account_lines(text, table);
    return table;
}

// An entry as `user -l` shows it: drive letters with their colon.
std::string row(const account_entry &e)
{
    return std::string(e.name) + ":" + std::string(e.password) + ":" + std::to_string(e.uid) + ":"
           + std::to_string(e.gid) + ":" + std::string(e.comment) + ":" + std::string(e.home) + ":"
           + std::string(e.shell);
}

std::vector<std::string> rows(const account_table &table)
{
    std::vector<std::string> out;
    for (const account_entry &e : table)
        out.push_back(row(e));
    return out;
}

std::size_t index_in(const account_table &table, const account_entry *e)
{
    return e == nullptr ? table.size() : static_cast<std::size_t>(e - &table[0]);
}

} // namespace

// How lines of the account file become table entries, and which entry each
// one takes the place of.
TEST(account_table, reads_lines_into_entries)
{
    struct case_row {
        std::string text;
        std::vector<std::string> expected;
        const char *why;
    };
    const case_row cases[] = {
        {"joe:pw:100:101:Joe:/home/joe:/bin/sh\n",
         {"root:*:0:0:Super User:/root:/bin/sh", "joe:pw:100:101:Joe:/home/joe:/bin/sh"},
         "a plain line is appended after the built-in entry"},
        {"root:x:5:5:::\n", {"root:x:5:5:::"}, "the built-in entry's name takes its place"},
        {"admin:x:0:0:::\n", {"admin:x:0:0:::"}, "user number 0 takes the built-in entry's place"},
        {"a:1:10:10:::\nb:2:20:20:::\na:3:30:30:::\n",
         {"root:*:0:0:Super User:/root:/bin/sh", "a:3:30:30:::", "b:2:20:20:::"},
         "a second line with a name replaces the first one in its place"},
        {"a:1:10:10:::\nb:2:20:20:::\nc:3:10:10:::\n",
         {"root:*:0:0:Super User:/root:/bin/sh", "c:3:10:10:::", "b:2:20:20:::"},
         "a second line with a uid replaces the first one in its place"},
        {"a::10:0:::\nb::20:0:::\nc::30:0:::\nc:new:10:0:::\n",
         {"root:*:0:0:Super User:/root:/bin/sh", "c:new:10:0:::", "b::20:0:::", "c::30:0:::"},
         "name matching index 3 and uid matching index 1: the lower index wins"},
        {"x:y:12abc:7:::\n", {"root:*:0:0:Super User:/root:/bin/sh", "x:y:12:7:::"},
         "what follows a number in its field is ignored"},
        {"a:b:1:2:c:d:e:f:g\n", {"root:*:0:0:Super User:/root:/bin/sh", "a:b:1:2:c:d:e"},
         "the entry shows seven fields (a save keeps the rest: saves_every_field_form)"},
        {" \t joe:p:1:1: x : y : z \n", {"root:*:0:0:Super User:/root:/bin/sh", "joe:p:1:1: x : y : z "},
         "blanks before the name are dropped, all others kept"},
        {"joe::1:1::$d/users/joe:$c/os2/cmd.exe\n",
         {"root:*:0:0:Super User:/root:/bin/sh", "joe::1:1::d:/users/joe:c:/os2/cmd.exe"},
         "\"$\" and a character read back as a drive letter"},
        {"joe::1:1::$:$x\n", {"root:*:0:0:Super User:/root:/bin/sh", "joe::1:1::$:x:"},
         "a lone \"$\" stays; any character after \"$\" is the drive"},
        {"# comment\n   \t# indented comment\njoe::1:1:::\n",
         {"root:*:0:0:Super User:/root:/bin/sh", "joe::1:1:::"}, "comment lines are skipped"},
        {"\n   \n\t\n\r\njoe::1:1:::\n\n", {"root:*:0:0:Super User:/root:/bin/sh", "joe::1:1:::"},
         "blank lines are skipped, so they cannot wipe out user number 0"},
        {"joe::1:1:::", {"root:*:0:0:Super User:/root:/bin/sh", "joe::1:1:::"},
         "the last line needs no line end"},
        {"joe:pw:5\n", {"root:*:0:0:Super User:/root:/bin/sh", "joe:pw:5:0:::"},
         "missing fields read as empty texts and 0"},
        {"joe\n", {"joe::0:0:::"}, "a bare name has uid 0 and so replaces the entry for 0"},
        {"a::99999999999:-99999999999:::\n",
         {"root:*:0:0:Super User:/root:/bin/sh", "a::2147483647:-2147483648:::"},
         "numbers beyond 32 bits are held to the nearest limit"},
        {"a::2147483647:-2147483648:::\nb:: 42:\t-3:::\nc::+7:-0:::\n",
         {"root:*:0:0:Super User:/root:/bin/sh", "a::2147483647:-2147483648:::", "b::42:-3:::", "c::7:0:::"},
         "the limits themselves, white space and signs before a number"},
        {"a::007:-:::\n", {"root:*:0:0:Super User:/root:/bin/sh", "a::7:0:::"},
         "leading zeros; a sign without digits reads as 0"},
        {"joe::5:5:::\0junk:9:9\nann::6:6:::\n"s,
         {"root:*:0:0:Super User:/root:/bin/sh", "joe::5:5:::", "ann::6:6:::"},
         "a line ends at a NUL byte, as a C string would"},
        {"\0joe::5:5:::\n"s, {"root:*:0:0:Super User:/root:/bin/sh"},
         "a line that starts with NUL is empty"},
        {":pw:7:7:::\n", {"root:*:0:0:Super User:/root:/bin/sh", ":pw:7:7:::"},
         "an empty name is read like any other"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(rows(table_from(c.text)), c.expected);
    }
}

// The two matchings of lines side by side: by name or uid (the default,
// which counts the lines that took the place of a line of another name,
// since a save would drop that account), and by name only (--non-unique),
// which keeps accounts that share a uid. The built-in entry is taken over
// by its name or uid 0 in both.
TEST(account_table, reads_lines_by_name_only_or_by_uid_too)
{
    struct case_row {
        std::string text;
        std::vector<std::string> by_uid_too;
        std::size_t takeovers;
        std::vector<std::string> by_name_only;
        const char *why;
    };
    const std::string root = "root:*:0:0:Super User:/root:/bin/sh";
    const case_row cases[] = {
        {"alice:a:5000:5000:::\nbob:b:5000:5000:::\n", {root, "bob:b:5000:5000:::"}, 1,
         {root, "alice:a:5000:5000:::", "bob:b:5000:5000:::"},
         "virtual users that share one uid: the default loses alice, and says so"},
        {"alice:a:5000:5000:::\nalice:b:6000:6000:::\n", {root, "alice:b:6000:6000:::"}, 0,
         {root, "alice:b:6000:6000:::"}, "a later line of the same name replaces the earlier in both"},
        {"toor:t:0:0:::\n", {"toor:t:0:0:::"}, 0, {"toor:t:0:0:::"},
         "uid 0 takes over the built-in entry in both, which is no line of the file"},
        {"root:r:0:0:::\ntoor:t:0:0:::\n", {"toor:t:0:0:::"}, 1, {"root:r:0:0:::", "toor:t:0:0:::"},
         "once a line has taken it over, uid 0 is a uid like any other"},
        {"a::10:0:::\nb::20:0:::\nc::30:0:::\nc:new:10:0:::\n",
         {root, "c:new:10:0:::", "b::20:0:::", "c::30:0:::"}, 1,
         {root, "a::10:0:::", "b::20:0:::", "c:new:10:0:::"},
         "name at index 3, uid at index 1: by name only, the name decides"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        account_table by_uid_too = table_from(c.text);
        EXPECT_EQ(rows(by_uid_too), c.by_uid_too);
        EXPECT_EQ(by_uid_too.name_takeovers, c.takeovers);
        account_table by_name_only;
        by_name_only.reset(builtin_entry());
        read_account_lines(c.text, by_name_only, line_matching::name_only);
        EXPECT_EQ(rows(by_name_only), c.by_name_only);
        EXPECT_EQ(by_name_only.name_takeovers, 0u);
        EXPECT_EQ(find_line_takeovers(c.text, builtin_entry()).size(), c.takeovers);
    }
    // The takeovers name both lines, counted with comments and blank lines.
    auto found = find_line_takeovers("# mail users\nalice::5000:5000:::\n\nbob::5000:5000:::\n", builtin_entry());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].line, 2u);
    EXPECT_EQ(found[0].name, "alice");
    EXPECT_EQ(found[0].by_line, 4u);
    EXPECT_EQ(found[0].by_name, "bob");
    EXPECT_EQ(found[0].uid, 5000);
}

// A table in which a line took the place of a line of another name is not
// saved: the file stays as it was.
TEST(account_table, save_refuses_a_table_that_lost_an_account)
{
    scratch_dir dir;
    const std::string text = "alice::5000:5000:::\nbob::5000:5000:::\n";
    write_file(dir.file(), text);
    account_table table;
    ASSERT_EQ(load_database(dir.file(), table), load_status::loaded);
    EXPECT_EQ(save_database(dir.file(), table), -1);
    EXPECT_EQ(read_file(dir.file()), text);
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"passwd"});
}

// A line of any length is read whole, wherever it falls in the file.
TEST(account_table, reads_long_lines_whole)
{
    std::string name(100000, 'n');
    std::string comment(300, 'c');
    auto table = table_from("a::1:1:" + comment + ":/h:/s\n" + name + "::2:2:::/bin/" + name + "\n");
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[1].comment, comment);
    EXPECT_EQ(table[2].name, name);
    EXPECT_EQ(table[2].shell, "/bin/" + name);
}

// The look-ups give the lowest index, also after entries gave up a name.
TEST(account_table, look_ups_find_the_lowest_index)
{
    // b at index 2 takes uid 1 crosswise: indexes 1 and 2 are both named b.
    auto table = table_from("a::1:1:::\nb::2:2:::\nb::1:1:::\n");
    ASSERT_EQ(rows(table), (std::vector<std::string>{"root:*:0:0:Super User:/root:/bin/sh", "b::1:1:::", "b::2:2:::"}));
    EXPECT_EQ(index_in(table, table.find_by_name("b")), 1u);
    EXPECT_EQ(table.find_by_name("a"), nullptr);
    EXPECT_EQ(index_in(table, table.find_by_uid(2)), 2u);
    EXPECT_EQ(table.find_by_name(""), nullptr);

    // Removing the first b leaves the second one to be found; the removed
    // entry answers to the empty name and keeps its uid.
    table.remove_entry(*table.find_by_name("b"));
    EXPECT_EQ(index_in(table, table.find_by_name("b")), 2u);
    EXPECT_EQ(index_in(table, table.find_by_name("")), 1u);
    EXPECT_EQ(index_in(table, table.find_by_uid(1)), 1u);
    table.remove_entry(*table.find_by_name("b"));
    EXPECT_EQ(table.find_by_name("b"), nullptr);
    EXPECT_EQ(index_in(table, table.find_by_name("")), 1u);

    // An appended entry is found only where no lower one matches.
    table.append_entry({"root", "", 50, 50, "", "", ""});
    EXPECT_EQ(index_in(table, table.find_by_name("root")), 0u);
    EXPECT_EQ(index_in(table, table.find_by_uid(50)), 3u);
    table.set_password(table[3], "hash");
    EXPECT_EQ(table[3].password, "hash");
}

// Against a plain scan from index 0, over random loads, removals, appends
// and replacements: the indexes must never give another answer.
TEST(account_table, look_ups_agree_with_a_scan)
{
    std::mt19937 random(12345);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto scan_name = [](const account_table &t, const std::string &name) -> const account_entry * {
        for (const account_entry &e : t)
            if (e.name == name)
                return &e;
        return nullptr;
    };
    auto scan_uid = [](const account_table &t, std::int32_t uid) -> const account_entry * {
        for (const account_entry &e : t)
            if (e.uid == uid)
                return &e;
        return nullptr;
    };
    for (int round = 0; round < 200; ++round) {
        account_table table;
        table.reset(builtin_entry());
        for (int step = 0; step < 60; ++step) {
            std::string name = std::string(1, static_cast<char>('a' + pick(6)));
            std::int32_t uid = pick(8);
            switch (pick(4)) {
            case 0:
                read_account_lines(name + "::" + std::to_string(uid) + ":0:::\n", table);
                break;
            case 1:
                if (auto *e = table.find_by_name(name))
                    table.remove_entry(*e);
                break;
            case 2:
                table.append_entry({name, "", uid, 0, "", "", ""});
                break;
            case 3:
                table.replace_entry(table[static_cast<std::size_t>(pick(static_cast<int>(table.size())))],
                                    {name, "", uid, 0, "", "", ""});
                break;
            }
            for (const char *probe : {"", "a", "b", "c", "d", "e", "f", "root"})
                ASSERT_EQ(table.find_by_name(probe), scan_name(table, probe)) << "round " << round << " step " << step;
            for (std::int32_t probe = 0; probe < 8; ++probe)
                ASSERT_EQ(table.find_by_uid(probe), scan_uid(table, probe)) << "round " << round << " step " << step;
        }
    }
}

TEST(account_table, compare_by_uid_orders_by_uid_only)
{
    account_entry low{"z", "", -5, 9, "", "", ""};
    account_entry high{"a", "", 2147483647, 0, "", "", ""};
    account_entry same{"b", "", -5, 0, "", "", ""};
    EXPECT_EQ(compare_by_uid(low, high), -1);
    EXPECT_EQ(compare_by_uid(high, low), 1);
    EXPECT_EQ(compare_by_uid(low, same), 0);
}

// Writing sorts by uid (equal uids in table order), drops removed entries,
// encodes drive letters and normalises numbers.
TEST(account_table, formats_the_file_sorted)
{
    auto table = table_from("c::30:3:::\nb::007:2::$c/home/b:$d/bin/sh\ny::20:1:::\nx::40:0:::\n# note\n");
    table.append_entry({"early", "", -1, 0, "", "$", "c:"});
    table.append_entry({"late", "", 20, 2, "", "", ""});
    table.remove_entry(*table.find_by_name("x"));
    EXPECT_EQ(format_account_file(table),
              "early::-1:0::$:$c\n"
              "root:*:0:0:Super User:/root:/bin/sh\n"
              "b::7:2::$c/home/b:$d/bin/sh\n"
              "y::20:1:::\n"
              "late::20:2:::\n"
              "c::30:3:::\n");
    // The table itself stays sorted.
    EXPECT_EQ(table[0].name, "early");
    // And its look-ups follow the new order.
    EXPECT_EQ(index_in(table, table.find_by_name("c")), 5u);
    EXPECT_EQ(index_in(table, table.find_by_uid(20)), 3u);
}

// Every account that the file can hold comes back unchanged from a save and
// a load, garbage around it or not; the loader never crashes on any input.
TEST(account_table, every_account_survives_a_round_trip)
{
    std::mt19937 random(4711);
    const std::string alphabet = "::::$$#  \t\t\r\0-+0123456789abcxyz/\n\n\n"s;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        std::size_t length = random() % 200;
        for (std::size_t i = 0; i < length; ++i)
            text += alphabet[random() % alphabet.size()];
        if (round % 10 == 0)
            text += std::string(random() % 5000, 'q') + ":" + std::to_string(random()) + "99999999999:\n";

        auto first = table_from(text);
        std::string saved = format_account_file(first);
        auto second = table_from(saved);
        SCOPED_TRACE(::testing::PrintToString(text));
        // The save copies the lines that it would write as they are: what
        // it gives is the formatting of every entry all the same.
        std::string formatted;
        for (const account_entry &e : first)
            if (!e.name.empty())
                append_account_line(formatted, e, line_form::file, first.extra_of(e));
        EXPECT_EQ(saved, formatted);
        // An account that shares neither name nor uid with another one is
        // kept whole (two accounts with one name or uid merge on reading).
        for (const account_entry &e : first) {
            if (e.name.empty())
                continue;
            auto same_key = std::count_if(first.begin(), first.end(), [&](const account_entry &o) {
                return o.name == e.name || o.uid == e.uid;
            });
            if (same_key != 1)
                continue;
            const account_entry *back = second.find_by_name(e.name);
            ASSERT_NE(back, nullptr) << row(e);
            // The extra text is each table's own: compared as text.
            account_entry back_fields = *back, fields = e;
            back_fields.extra = fields.extra = 0;
            EXPECT_EQ(back_fields, fields);
            EXPECT_EQ(second.extra_of(*back), first.extra_of(e));
        }
    }
}

// Files of mail and FTP servers' virtual users (Dovecot's passwd-file,
// ProFTPD's AuthUserFile) leave numbers empty and carry fields after the
// seventh: a load and a save give back every byte of such an account line
// that a reader uses. Each text is loaded, then saved; the built-in entry
// is "root:*:0:0:Super User:/root:/bin/sh".
TEST(account_table, saves_every_field_form)
{
    const std::string root = "root:*:0:0:Super User:/root:/bin/sh\n";
    const std::string long_extra = "userdb_mail=maildir:~/" + std::string(200000, 'M');
    struct case_row {
        std::string text;
        std::string saved;
        const char *why;
    };
    const case_row cases[] = {
        {"bob:$y$h:::::\n", "bob:$y$h:::::\n",
         "empty numbers stay empty (never root's 0); read as 0, the line takes the built-in entry's place"},
        {"a:h::5:::\nb:h:7::::\n", "a:h::5:::\n" "b:h:7::::\n", "an empty uid, then an empty gid, each alone"},
        {"joe:pw:5\n", root + "joe:pw:5::::\n", "a missing gid is written empty, not 0"},
        {"joe\n", "joe::::::\n", "a bare name: both numbers missing, both written empty"},
        {"a:h: :\t3:::\n", "a:h:0:3:::\n", "a blank is no empty field: it reads as a number, written as one"},
        {"alice:h:5000:5000::/srv/mail/alice::userdb_quota_rule=*:storage=1G\n",
         root + "alice:h:5000:5000::/srv/mail/alice::userdb_quota_rule=*:storage=1G\n",
         "Dovecot's extra fields, with colons in their values"},
        {"v:h::::::userdb_uid=vmail userdb_home=/srv/v\n", "v:h::::::userdb_uid=vmail userdb_home=/srv/v\n",
         "empty numbers and extra fields together"},
        {"a:h:1:1::::\n", root + "a:h:1:1::::\n", "an empty eighth field keeps its colon"},
        {"a:h:1:1::$c/home:$c/cmd.exe:$d/x:$e\n", root + "a:h:1:1::$c/home:$c/cmd.exe:$d/x:$e\n",
         "drive letters are for home and shell only; the extra text is kept as it is"},
        {"a:h:1:1:c:/h:/s:x=y\r\nb:h:2:::/h:/s\r\n", root + "a:h:1:1:c:/h:/s:x=y\r\nb:h:2:::/h:/s\r\n",
         "CR LF line ends: the carriage return stays with the last field"},
        {"  # Dovecot users\n\na:h:1:1:::x=1\n", root + "a:h:1:1:::x=1\n", "comment and blank lines still go"},
        {"a:h:1:1:::x=1\0tail\n"s, root + "a:h:1:1:::x=1\n", "the line still ends at a NUL byte"},
        {"a:h:1:1:::old=1\na:h:2:2:::\n", root + "a:h:2:2:::\n",
         "a line that takes another's place brings its own extra text, none here"},
        {"a:h:1:1:::" + long_extra + "\n", root + "a:h:1:1:::" + long_extra + "\n", "a very long extra text"},
        {"b:h:9:9:::late\na:h:3::::early\n", root + "a:h:3::::early\n" "b:h:9:9:::late\n",
         "sorting by uid moves each extra text and empty field with its account"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto table = table_from(c.text);
        EXPECT_EQ(format_account_file(table), c.saved);
        // Saved again, nothing changes.
        EXPECT_EQ(format_account_file(table), c.saved);
    }
}

// What commands change goes through the table: an extra text given, taken
// away, or carried by a replaced entry; a number given where it was empty.
TEST(account_table, changes_keep_the_extra_text)
{
    auto table = table_from("a:h::::::x=1\nb:h:2:2:::\n");
    table.set_extra(*table.find_by_name("b"), "userdb_quota_rule=*:storage=1G");
    account_entry changed = *table.find_by_name("a");
    changed.uid = 5;
    changed.uid_empty = false;
    changed.shell = "/bin/false";
    table.replace_entry(*table.find_by_name("a"), changed);
    table.set_password(*table.find_by_name("a"), "!h");
    table.append_entry({"c", "h", 3, 3, "", "", ""});
    table.set_extra(*table.find_by_name("c"), "k=v");
    table.set_extra(*table.find_by_name("c"), std::nullopt);
    EXPECT_EQ(format_account_file(table), "b:h:2:2::::userdb_quota_rule=*:storage=1G\n"
                                          "c:h:3:3:::\n"
                                          "a:!h:5::::/bin/false:x=1\n");
    // The listing shows seven fields, an empty number as the 0 it reads as.
    std::string listing;
    append_account_line(listing, *table.find_by_name("a"), line_form::listing, table.extra_of(*table.find_by_name("a")));
    EXPECT_EQ(listing, "a:!h:5:0:::/bin/false\n");
}

// A missing file gives the system's record for user number 0 alone.
TEST(account_table, load_without_a_file)
{
    scratch_dir dir;
    account_table table;
    std::string error;
    EXPECT_EQ(load_database(dir.file(), table, &error), load_status::missing);
    system_account zero = user_zero_record();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0], (account_entry{zero.name, zero.password, zero.uid, zero.gid, zero.comment, zero.home, zero.shell}));
}

// A file far larger than one read, with a line longer than the read buffer
// and no line end at the end, is read whole.
TEST(account_table, load_reads_a_large_file)
{
    scratch_dir dir;
    std::string text;
    for (int i = 1; i <= 5000; ++i)
        text += "user" + std::to_string(i) + ":pw:" + std::to_string(i) + ":1:comment:/home/u:/bin/sh\n";
    std::string long_name(200000, 'L');
    text += long_name + "::9000:1:::\nlast::9001:1:::";
    write_file(dir.file(), text);

    account_table table;
    EXPECT_EQ(load_database(dir.file(), table), load_status::loaded);
    ASSERT_EQ(table.size(), 5003u);
    EXPECT_EQ(table[2500].name, "user2500");
    EXPECT_EQ(table[5001].name, long_name);
    EXPECT_EQ(table[5002].name, "last");
}

// The load reads a file in pieces and drops the comment and blank lines of
// pieces made mostly of them; the table it gives is the one that reading
// the whole text at once gives, and so are its listing and its saved file:
// lines cut by a piece's end, long lines across several pieces, stretches
// of comments longer than a piece, drive letters, CR LF, NUL bytes, and
// lines that replace earlier ones.
TEST(account_table, load_in_pieces_agrees_with_the_whole_text)
{
    std::mt19937 random(2020);
    auto account = [&](int i) {
        std::string line = "u" + std::to_string(i % 3000) + ":pw:" + std::to_string(random() % 5000) + ":" +
                           std::to_string(i % 50) + ":Some One";
        switch (random() % 6) {
        case 0: return line + ":$c/home/u:$d/os2/cmd.exe";
        case 1: return line + ":/home/u:$";
        case 2: return line + ":$:$$x";
        case 3: return line + ":c:/raw:shell";
        case 4: return line + ":$e/x\r";
        default: return line + ":/home/u:/bin/sh:extra";
        }
    };
    const std::string junk[] = {"", " ", "\t", "\r", "# comment", "  \t# indented:1:2", "\0tail"s};
    struct shape {
        double junk_share;
        std::size_t long_line;
        const char *why;
    } shapes[] = {
        {0.01, 0, "a few comments, the usual file"},
        {0.5, 0, "half the lines comments or blank"},
        {0.98, 0, "almost all comments"},
        {0.3, 3 << 20, "a line longer than three pieces"},
    };
    for (const auto &s : shapes) {
        SCOPED_TRACE(s.why);
        std::string text;
        for (int i = 0; text.size() < (5 << 20); ++i) {
            if (random() % 1000 < s.junk_share * 1000) {
                text += junk[random() % std::size(junk)];
                if (random() % 500 == 0)
                    for (int k = 0; k < 40000; ++k)
                        text += "# a stretch of comments longer than one read\n";
            } else {
                text += account(i);
            }
            if (s.long_line != 0 && i == 20000)
                text += ":" + std::string(s.long_line, 'L');
            text += i % 7 == 0 ? "\r\n" : "\n";
        }
        text += "last::77777:1::$z/no/line/end:$y";

        scratch_dir dir;
        write_file(dir.file(), text);
        account_table loaded;
        ASSERT_EQ(load_database(dir.file(), loaded), load_status::loaded);
        system_account zero = user_zero_record();
        account_table whole;
        whole.reset({zero.name, zero.password, zero.uid, zero.gid, zero.comment, zero.home, zero.shell});
        read_account_lines(text, whole);
        ASSERT_EQ(rows(loaded), rows(whole));
        std::string listing, whole_listing;
        for (const account_entry &e : loaded)
            append_account_line(listing, e, line_form::listing);
        for (const account_entry &e : whole)
            append_account_line(whole_listing, e, line_form::listing);
        EXPECT_EQ(listing, whole_listing);
        EXPECT_EQ(format_account_file(loaded), format_account_file(whole));
    }
}

// A file that is there but cannot be read is told apart from a missing one.
TEST(account_table, load_of_an_unreadable_file)
{
    scratch_dir dir;
    fs::create_directory(dir.file());
    account_table table;
    std::string error;
    EXPECT_EQ(load_database(dir.file(), table, &error), load_status::unreadable);
    EXPECT_NE(error.find(dir.file()), std::string::npos) << error;
    EXPECT_EQ(table.size(), 1u);
}

// Saving replaces the file and leaves nothing else in the directory; its
// mode survives.
TEST(account_table, save_replaces_the_file)
{
    scratch_dir dir;
    write_file(dir.file(), "old contents\n");
    ASSERT_EQ(chmod(dir.file().c_str(), 0640), 0);
    auto table = table_from("b::2:2:::\na::1:1:::\n");
    ASSERT_EQ(save_database(dir.file(), table), 0);
    EXPECT_EQ(read_file(dir.file()), "root:*:0:0:Super User:/root:/bin/sh\na::1:1:::\nb::2:2:::\n");
    struct stat status {};
    ASSERT_EQ(stat(dir.file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"passwd"});
}

// A save that cannot finish leaves the old file whole and no temporary file.
TEST(account_table, failed_save_leaves_everything_as_it_was)
{
    scratch_dir dir;
    auto table = table_from("a::1:1:::\n");

    // No directory to create the temporary file in.
    EXPECT_EQ(save_database(dir.path + "/missing/passwd", table), -1);
    EXPECT_TRUE(directory_names(dir.path).empty());

    // The rename fails: the name belongs to a directory.
    fs::create_directory(dir.file());
    write_file(dir.file() + "/inside", "kept\n");
    EXPECT_EQ(save_database(dir.file(), table), -1);
    EXPECT_EQ(directory_names(dir.path), std::vector<std::string>{"passwd"});
    EXPECT_EQ(read_file(dir.file() + "/inside"), "kept\n");
}

// Hashes of the stronger methods begin with '$', and yescrypt's second
// character is a letter, as a drive letter's is; the '$' encoding is for
// home and shell only, so the password field goes through a load and a
// save byte for byte, and glibc's own reader of passwd files reads it back.
TEST(account_table, method_hashes_survive_load_and_save)
{
    const std::string sha512 =
        "$6$H6ulhaDSbZQv6N5m$38k3ON3P2Qe6TQSpFwrBOjy5P7t3zTWVMqoaCV2jtmJsdurwWOEfWodzgeUj3ff8EsdRWJZrg/i0woZUu8fmy1";
    const std::string yescrypt = "$y$j9T$It9X7Yk2SkXTd3.vRBUIG0$TbYNB3MIQuSTyUI2rsr/tprjn6F/lCN1hs7Uza5nzF2";
    const std::string file = "root:*:0:0:Super User:/root:/bin/sh\n"
                             "six:" + sha512 + ":100:100::/home/six:/bin/sh\n"
                             "yes:" + yescrypt + ":101:101:Yes:$c/home/yes:$c/os2/cmd.exe\n";
    scratch_dir dir;
    write_file(dir.file(), file);
    account_table table;
    ASSERT_EQ(load_database(dir.file(), table), load_status::loaded);
    ASSERT_NE(table.find_by_name("six"), nullptr);
    ASSERT_NE(table.find_by_name("yes"), nullptr);
    EXPECT_EQ(table.find_by_name("six")->password, sha512);
    EXPECT_EQ(table.find_by_name("yes")->password, yescrypt);
    EXPECT_EQ(table.find_by_name("yes")->home, "c:/home/yes") << "home still has its drive letter decoded";
    ASSERT_EQ(save_database(dir.file(), table), 0);
    EXPECT_EQ(read_file(dir.file()), file);

    std::FILE *saved = std::fopen(dir.file().c_str(), "r");
    ASSERT_NE(saved, nullptr);
    std::vector<std::pair<std::string, std::string>> read_back;
    while (const passwd *entry = fgetpwent(saved))
        read_back.emplace_back(entry->pw_name, entry->pw_passwd);
    std::fclose(saved);
    EXPECT_EQ(read_back, (std::vector<std::pair<std::string, std::string>>{
                             {"root", "*"}, {"six", sha512}, {"yes", yescrypt}}));
}

// A file whose lines share no name (and, matched by uid too, no uid) is
// read without the look-ups and listed without a table: the entries, the
// look-ups after it and the listing are those that placing every line gives.
TEST(account_table, load_of_lines_that_replace_nothing_agrees_with_placing)
{
    struct file_case {
        std::string text;
        const char *why;
    } cases[] = {
        {"root:x:0:0:r:/root:/bin/sh\na:p:5:5:c:$c/home/a:$d/os2/cmd.exe\nb::3:::/h:/s:ext:ra\n"s,
         "root first, drive letters, a line out of order with empty numbers and extra text"},
        {"a:p:5:5:::\nz:p:0:1:::\nroot:q:7:0:::\n"s,
         "a later line of uid 0 takes the system's place; root by name after it is appended"},
        {"a:p:5:5:::\nroot:q:7:0:::\nz:p:0:1:::\n"s,
         "root by name takes the system's place; a uid-0 line after it shares root's old uid only"},
        {"  a:p:+5:007:::\n#c:x:1:1:::\n\nb:p: 9x:-0\n\r\nc\nd:p:99999999999:-99999999999:x:$:$$\ne:p:13\0:1\n"
         "g:p:14:\0:1\nlast:x:12:1:c:/h:/s"s,
         "blanks, comments, odd numbers, a short line of uid 0, NULs, no final line end"},
        {"a:p:1:1:c:/h:/s\0x\nb:p:2\0:2:c:/h:/s\n\r:p:3:3:c:/h:/s\nd:p:+4:004:c:$c/h:$d/s\ne:p: 5:-5:c:/h:/s\n"
         "f:p::: c :/h:/s\r\ng:p:1234567890:0000000007:c:/h:/s\nh:p:2147483648:9:c:/h:/s\n"
         "i:"s + std::string(70, 'p') + ":10:10:c:$c/h:/s"s,
         "six colons, but a NUL, a CR first, numbers in other forms or empty, a line across 64 bytes"},
        {"a:p:5:5:" + std::string(70000, 'c') + ":$c/h:$d/s\nb:p:6:6:" + std::string(300000, 'x') +
             ":$e/h:/s\nc:p:7:7::$f/h:$g/s"s,
         "home beyond 64 KiB into its line, a line longer than two pieces, no final line end"},
        {[] {
             // Lines cut by the ends of the pieces the listing reads, the
             // system's line among them.
             std::string text;
             for (int i = 1; i < 6000; ++i) {
                 text += "user" + std::to_string(i) + ":$6$salt$hash:" + std::to_string(1000 + i) + ":100:User " +
                         std::to_string(i) + ":$c/home/u" + std::to_string(i) + ":$d/os2/cmd.exe\n";
                 if (i == 3000)
                     text += "# a comment\nroot:x:0:0::/root:/bin/sh\r\n";
             }
             return text;
         }(),
         "many pieces, the system's line in the middle, CR LF"},
        {[] {
             // Comment and blank lines, many in a row, across the pieces.
             std::string text = "# header\n\n  a:p:5:5::$c/h:$d/s\n";
             for (int i = 0; i < 12000; ++i)
                 text += i % 3 == 0 ? "# a stretch of comments: 1:2:3\n" : i % 3 == 1 ? "\n \t\r\n" : "  \t# indented\n";
             text += "b:p:6:6::/h:$e/s\n\t\n#last, no line end";
             return text;
         }(),
         "comment and blank lines longer than a piece, an account after blanks, a comment last"},
        {[] {
             // Stretches of comment and blank lines that run on over several
             // pieces, between accounts and at the end without a line end.
             std::string comments;
             for (int i = 0; i < 20000; ++i)
                 comments += i % 3 == 0 ? "\n" : i % 3 == 1 ? " \t# a comment\n" : "\r\n";
             return "#" + comments + "a:p:5:5::$c/h:$d/s\n" + comments + "root:x:0:0:::\nb:p:6:6:::" +
                    std::string(300000, 'x') + "\n" + comments + "  # the end";
         }(),
         "comment and blank lines over several pieces"},
        {[] {
             // Listed, the lines come to some 200 KiB more than they
             // stand, formatted one by one.
             std::string text = "a:p:5:5::$c/h:$d/s\n";
             for (int i = 0; i < 40000; ++i)
                 text += "s" + std::to_string(i) + "::" + std::to_string(1000 + i) + "\n";
             return text + "root:x:0:0:::\nb:p:6:6::/h:$e/s";
         }(),
         "lines formatted longer than they stand, over many pieces"},
    };
    system_account zero = user_zero_record();
    account_entry first{zero.name, zero.password, zero.uid, zero.gid, zero.comment, zero.home, zero.shell};
    for (const auto &c : cases) {
        for (line_matching how : {line_matching::name_or_uid, line_matching::name_only}) {
            SCOPED_TRACE(std::string(c.why) + (how == line_matching::name_only ? ", by name only" : ""));
            const std::string &text = c.text;
            scratch_dir dir;
            write_file(dir.file(), text);
            account_table loaded, placed;
            ASSERT_EQ(load_database(dir.file(), loaded, nullptr, how), load_status::loaded);
            placed.reset(first);
            read_account_lines(text, placed, how);
            ASSERT_EQ(rows(loaded), rows(placed));
            std::string listing;
            for (const account_entry &e : placed)
                append_account_line(listing, e, line_form::listing);
            for (int round = 0; round < 12; ++round)  // by a scan at first, then by the indexes
                for (const account_entry &e : placed) {
                    EXPECT_EQ(index_in(loaded, loaded.find_by_name(e.name)), index_in(placed, placed.find_by_name(e.name)));
                    EXPECT_EQ(index_in(loaded, loaded.find_by_uid(e.uid)), index_in(placed, placed.find_by_uid(e.uid)));
                }
            // Sorted by the save's merge of the few lines out of order.
            EXPECT_EQ(format_account_file(loaded), format_account_file(placed));

            account_table unused;
            bool listed = false;
            std::fflush(stdout);
            testing::internal::CaptureStdout();
            load_status status = load_database(dir.file(), unused, nullptr, how, &listed);
            std::fflush(stdout);
            std::string printed = testing::internal::GetCapturedStdout();
            ASSERT_EQ(status, load_status::loaded);
            ASSERT_TRUE(listed);
            EXPECT_EQ(printed, listing);
        }
    }
}

// A load that finds, after it read every line, that some take the place of
// others, places them again one by one: the entries, the count of lines
// that took another name's place and the saved text are those of placing.
TEST(account_table, load_of_lines_that_replace_others_agrees_with_placing)
{
    struct file_case {
        std::string text;
        const char *why;
    } cases[] = {
        {"a:p:5:5:::\nb:p:5:6:::\n"s, "two lines of one uid"},
        {"a:p:5:5:::\na:q:6:6:::\n"s, "two lines of one name"},
        {"a:p:5:5:::\nz:p:0:1:::\nb:p:5:5:::\nroot:q:7:0:::\n"s,
         "the line that took the system's place came after others, a shared uid after it"},
        {"a:p:5:5:::\na:q:0:0:::\n"s, "the line that took the system's place shares its name with an earlier line"},
        {"root:x:0:0:::\nb:p:3:3:::\nroot:y:4:4:::\nc:p:3:3:::\n"s,
         "root twice and a uid twice: later lines take earlier places, and another name's"},
        {"a:p:9:9:::\nb:p:8:8:::\nc:p:9:9:::x=1\nd:p:1:1:::\n"s,
         "the extra text comes with the line that takes the place"},
    };
    system_account zero = user_zero_record();
    account_entry first{zero.name, zero.password, zero.uid, zero.gid, zero.comment, zero.home, zero.shell};
    for (const auto &c : cases) {
        for (line_matching how : {line_matching::name_or_uid, line_matching::name_only}) {
            SCOPED_TRACE(std::string(c.why) + (how == line_matching::name_only ? ", by name only" : ""));
            scratch_dir dir;
            write_file(dir.file(), c.text);
            account_table loaded, placed;
            ASSERT_EQ(load_database(dir.file(), loaded, nullptr, how), load_status::loaded);
            placed.reset(first);
            read_account_lines(c.text, placed, how);
            EXPECT_EQ(rows(loaded), rows(placed));
            EXPECT_EQ(loaded.name_takeovers, placed.name_takeovers);
            for (const account_entry &e : placed) {
                EXPECT_EQ(index_in(loaded, loaded.find_by_name(e.name)), index_in(placed, placed.find_by_name(e.name)));
                EXPECT_EQ(index_in(loaded, loaded.find_by_uid(e.uid)), index_in(placed, placed.find_by_uid(e.uid)));
            }
            EXPECT_EQ(format_account_file(loaded), format_account_file(placed));
        }
    }
}

// A line that takes the place of another sends the load and the listing the
// long way, where the replacement is made.
TEST(account_table, listing_of_lines_that_replace_others_is_left_to_the_table)
{
    for (const char *text : {"a:p:5:5:::\nb:p:5:6:::\n", "a:p:5:5:::\na:p:6:6:::\n"}) {
        scratch_dir dir;
        write_file(dir.file(), text);
        account_table table;
        bool listed = true;
        ASSERT_EQ(load_database(dir.file(), table, nullptr, line_matching::name_or_uid, &listed), load_status::loaded);
        EXPECT_FALSE(listed) << text;
        EXPECT_EQ(table.size(), 2u) << text;
    }
}

// A listing is written once the file is read, if the file is still the
// one that was opened: a rewrite since then that keeps its size and sets
// its old mtime again (as cp -p onto it does) may have been read half old,
// half new, and lists nothing; a file replaced by a rename (as every
// writing run replaces it) was read whole and is listed as it was.
TEST(account_table, listing_of_a_file_changed_since_it_was_opened)
{
    const std::string text = "a:p:1:1:::\nb:p:2:2:::\n";
    struct change_case {
        void (*change)(const std::string &path);
        file_listing expected;
        const char *why;
    } cases[] = {
        {[](const std::string &path) {
             struct stat before {};
             ASSERT_EQ(stat(path.c_str(), &before), 0);
             write_file(path, "a:q:1:1:::\nb:q:2:2:::\n");
             timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         file_listing::changed, "rewritten in place, its size and mtime kept"},
        {[](const std::string &path) {
             write_file(path + ".new", "c:p:3:3:::\n");
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         },
         file_listing::listed, "replaced by a rename"},
    };
    system_account zero = user_zero_record();
    account_entry first{zero.name, zero.password, zero.uid, zero.gid, zero.comment, zero.home, zero.shell};
    std::string listing;
    append_account_line(listing, first, line_form::listing);
    listing += text;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        scratch_dir dir;
        write_file(dir.file(), text);
        unique_fd fd(open(dir.file().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        struct stat opened {};
        ASSERT_EQ(fstat(fd.get(), &opened), 0);
        c.change(dir.file());
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        file_listing result = list_account_file(fd.get(), opened, first, line_matching::name_or_uid);
        std::fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(printed, c.expected == file_listing::listed ? listing : "");
    }
}

// The save's order of a file in uid order but for a few lines (swapped,
// moved far, equal uids), of one with a few added at its end, and of one
// in no order, is the stable sort, entries of equal uid in table order.
TEST(account_table, sort_of_a_nearly_sorted_table_is_stable)
{
    std::mt19937 random(77);
    for (int round = 0; round < 900; ++round) {
        int count = 20 + static_cast<int>(random() % 400);
        std::vector<std::int32_t> uids;
        for (int i = 0; i < count; ++i)
            uids.push_back(i * 2 + static_cast<std::int32_t>(random() % 3));
        if (round % 3 == 0) {
            for (int swaps = static_cast<int>(random() % 12); swaps > 0; --swaps) {
                std::size_t a = random() % uids.size(), b = std::min(uids.size() - 1, a + random() % 60);
                std::swap(uids[a], uids[b]);
            }
            if (random() % 4 == 0)
                uids[random() % uids.size()] = static_cast<std::int32_t>(random() % 1000) - 100;
        } else if (round % 3 == 1) {
            for (auto added = random() % 17; added > 0; --added)
                uids.push_back(static_cast<std::int32_t>(random() % (2 * count + 20)) - 10);
        } else {
            for (auto &uid : uids)
                uid = static_cast<std::int32_t>(random() % (count / 2 + 1));
        }
        account_table table;
        table.reset({"n0", "", uids[0], 0, "", "", ""});
        for (std::size_t i = 1; i < uids.size(); ++i)
            table.append_entry({"n" + std::to_string(i), "", uids[i], 0, "", "", ""});
        std::vector<account_entry> expected(table.begin(), table.end());
        std::stable_sort(expected.begin(), expected.end(),
                         [](const account_entry &a, const account_entry &b) { return a.uid < b.uid; });
        table.sort_by_uid();
        ASSERT_EQ(rows(table), [&] {
            std::vector<std::string> out;
            for (const account_entry &e : expected)
                out.push_back(row(e));
            return out;
        }()) << "round " << round;
    }
}

// The check behind both tables above: keys are parted into groups that are
// looked through one by one, so a key twice must be found wherever the two
// fall, in a list of one group or of many. In the smaller lists each key in
// turn is doubled, in the place half the list away.
TEST(account_table, key_list_finds_a_key_twice_wherever_it_lies)
{
    struct row {
        std::size_t size;
        const char *why;
    } rows[] = {
        {2, "the smallest list"},
        {2047, "one group, all but full"},
        {5000, "a few groups"},
        {300000, "many groups, far beyond the caches"},
    };
    std::mt19937_64 random(7);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        std::vector<std::uint64_t> keys(r.size);
        for (auto &key : keys)
            key = random();
        keys[r.size / 2] = 0;  // 0 is a key as any other
        auto twice = [&keys](std::size_t from, std::size_t to) {
            key_list list(keys.size());
            for (std::size_t i = 0; i < keys.size(); ++i)
                list.add(i == to ? keys[from] : keys[i]);
            return list.any_twice();
        };
        EXPECT_FALSE(twice(0, keys.size()));
        std::size_t step = r.size > 5000 ? r.size / 7 : 1;
        for (std::size_t from = 0; from < r.size; from += step)
            EXPECT_TRUE(twice(from, (from + r.size / 2) % r.size)) << "key " << from;
    }
}

// A formatted line's name is read byte by byte, a usual line's a word at a
// time past its end: two lines of one name must give one key either way.
TEST(account_table, name_key_is_the_same_however_the_name_is_read)
{
    std::string line = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ:x:1:1::/:/";
    for (std::size_t size = 0; size <= 40; ++size) {
        std::string_view name(line.data(), size);
        EXPECT_EQ(key_list::name_key(name), key_list::name_key(name, line.size())) << "size " << size;
        if (size != 0) {
            EXPECT_NE(key_list::name_key(name), key_list::name_key(std::string_view(line.data() + 1, size)))
                << "size " << size;
        }
    }
}
