// The code-page conversion end to end through real terminals, judged against
// luit, which does the same job: a program that writes CP437 bytes, and one
// that reads typed keys, run once under `luit -encoding CP437` and once as
// the session of a bridge with `charset CP437`, both in C.UTF-8; the bytes
// that reach the terminal (and the program) are compared.

#include "morvex_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char *luit_path = "/usr/bin/luit";

bool luit_has_code_pages()
{
    return access(luit_path, X_OK) == 0;
}

// A sh script that writes `bytes` between the markers "<<" and ">>", in
// writes cut at every position in `cuts` (octal escapes: dash's printf
// takes no \x).
std::string writer_script(const std::string &bytes, const std::vector<std::size_t> &cuts = {})
{
    std::string script = "#!/bin/sh\nprintf '<<'\n";
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (std::size_t end : ends) {
        script += "printf '";
        for (std::size_t i = from; i < end; ++i) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(bytes[i]));
            script += octal;
        }
        script += "'\n";
        from = end;
    }
    script += "printf '>>'\n";
    return script;
}

// A sh script that takes the terminal raw, says READY, and prints each byte
// typed in hex up to a 'Z', then DONE.
const char *reader_script = "#!/bin/sh\n"
                            "stty raw -echo\n"
                            "printf 'READY\\n'\n"
                            "while :; do\n"
                            "  b=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
                            "  [ \"$b\" = 5a ] && break\n"
                            "  printf '%s ' \"$b\"\n"
                            "done\n"
                            "printf 'DONE\\n'\n";

class code_page_run {
public:
    explicit code_page_run(const std::string &script)
    {
        program = fixture.work() / "program";
        write_file(program, script);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        write_file(fixture.etc() / "morvex_config", "charset CP437\n");
    }

    // The bridge with the program as the session's shell.
    program_run bridge() const
    {
        program_run run = fixture.bridge_run();
        std::erase_if(run.env, [](const std::string &v) { return v.starts_with("SHELL="); });
        run.env.push_back("SHELL=" + program.string());
        run.env.push_back("LC_ALL=C.UTF-8");
        return run;
    }

    program_run luit() const
    {
        program_run run{.path = luit_path, .env = fixture.environment(), .cwd = fixture.work().string()};
        run.args = {"-encoding", "CP437", "--", program.string()};
        run.env.push_back("LC_ALL=C.UTF-8");
        return run;
    }

    morvex_fixture fixture;
    std::filesystem::path program;
};

// What the terminal got between the markers.
std::string shown(const program_run &run)
{
    child_process terminal;
    if (!terminal.start(run, on_terminal) || !terminal.wait_for(">>"))
        return "(no output: " + terminal.output() + ")";
    const std::string &out = terminal.output();
    std::size_t begin = out.find("<<");
    std::size_t end = out.find(">>", begin);
    (void)terminal.wait_exit();
    return begin == std::string::npos ? out : out.substr(begin + 2, end - begin - 2);
}

// The hex of what the reader got when `typed` was typed (then 'Z').
std::string received(const program_run &run, const std::string &typed)
{
    child_process terminal;
    if (!terminal.start(run, on_terminal) || !terminal.wait_for("READY"))
        return "(no reader: " + terminal.output() + ")";
    std::size_t from = terminal.output().find("READY") + 6;
    terminal.write(typed + "Z");
    if (!terminal.wait_for("DONE", 10000, from))
        return "(no end: " + terminal.output() + ")";
    const std::string &out = terminal.output();
    return out.substr(from, out.find("DONE", from) - from);
}

// Waits until process `pid` is stopped; false at the deadline.
bool wait_until_stopped(pid_t pid)
{
    for (int i = 0; i < 2000; ++i) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t after_name = stat.rfind(')');
        if (after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] == 'T')
            return true;
        usleep(10000);
    }
    return false;
}

} // namespace

// Every CP437 byte from 0x20 to 0xFF shows as luit shows it.
TEST(code_page_pty, every_byte_shows_as_under_luit)
{
    if (!luit_has_code_pages())
        GTEST_SKIP() << "luit is not installed (scripts/install-deps installs it)";
    std::string bytes;
    for (int b = 0x20; b <= 0xff; ++b)
        bytes += static_cast<char>(b);
    code_page_run run(writer_script(bytes));
    std::string bridge = shown(run.bridge());
    EXPECT_EQ(bridge, shown(run.luit()));
    EXPECT_NE(bridge.find("╔"), std::string::npos);
}

// A frame written in two writes, cut at every offset, shows whole, as under
// luit: a single-byte code page has no character to cut.
TEST(code_page_pty, frames_cut_at_every_offset_show_as_under_luit)
{
    if (!luit_has_code_pages())
        GTEST_SKIP() << "luit is not installed (scripts/install-deps installs it)";
    // The session's terminal makes each line feed CR LF.
    const std::string frame = "\xc9\xcd\xcd\xbb\n\xba\x84\x94\xba\n\xc8\xcd\xcd\xbc";
    const std::string expected = "╔══╗\r\n║äö║\r\n╚══╝";
    for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        code_page_run run(writer_script(frame, {cut}));
        std::string bridge = shown(run.bridge());
        EXPECT_EQ(bridge, expected);
        EXPECT_EQ(bridge, shown(run.luit()));
    }
}

// Escape sequences: where luit and the bridge agree, and where they differ
// by design.
TEST(code_page_pty, sequences_against_luit)
{
    if (!luit_has_code_pages())
        GTEST_SKIP() << "luit is not installed (scripts/install-deps installs it)";
    struct row {
        std::string sent;
        std::string shown;
        const char *differs; // why luit shows something else, or nullptr
    } rows[] = {
        {"\x1b[1;31m\x84\x1b[0m", "\x1b[1;31mä\x1b[0m", nullptr},
        {"\x1b]0;\x84\x07", "\x1b]0;ä\x07", nullptr},                    // a title's text is converted
        {std::string("\x01\x1f\x7f\x0e\x0f", 5), std::string("\x01\x1f\x7f\x0e\x0f", 5), nullptr}, // controls
        {"\x1b[\x84", "\x1b[ä",                                          // luit: ESC [ 0x84, invalid UTF-8
         "luit passes a byte that cannot belong to the sequence raw; the bridge never sends a cut character"},
        {"\x1b\x84", "\x1bä", "luit passes the byte after ESC raw: invalid UTF-8"},
        {"\x1b(0q\x1b(B", "\x1b(0q\x1b(B",                              // luit: "─", designations eaten
         "luit interprets ISO 2022 designations itself; the bridge leaves them to the terminal, which draws DEC "
         "line graphics as well"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.shown);
        code_page_run run(writer_script(r.sent));
        std::string bridge = shown(run.bridge());
        EXPECT_EQ(bridge, r.shown);
        if (r.differs == nullptr)
            EXPECT_EQ(bridge, shown(run.luit()));
        else
            EXPECT_NE(bridge, shown(run.luit())) << "luit now agrees: " << r.differs;
    }
}

// Typed UTF-8 reaches the program as CP437 bytes, as under luit; where luit
// drops or passes what cannot be converted, the bridge sends '?'.
TEST(code_page_pty, typed_keys_against_luit)
{
    if (!luit_has_code_pages())
        GTEST_SKIP() << "luit is not installed (scripts/install-deps installs it)";
    struct row {
        std::string typed;
        std::string received;
        const char *differs; // why luit gives something else, or nullptr
    } rows[] = {
        {"äöüß╔", "84 94 81 e1 c9 ", nullptr},
        {"\x1b[A\x1bOP\x1b[15~", "1b 5b 41 1b 4f 50 1b 5b 31 35 7e ", nullptr}, // arrow, F1, F5
        {std::string("\x00\x03\r", 3), "00 03 0d ", nullptr},                  // NUL, ^C, Enter
        {"€", "3f ", "CP437 lacks it: '?' as morvex_config(5) says; luit drops it"},
        {"\xff", "3f ", "never UTF-8: '?'; luit drops it"},
        {"\xc3" "A", "3f 41 ", "a broken character: '?'; luit drops it"},
        {"\xc0\xaf", "3f 3f ", "an overlong '/' is no character; luit decodes it to '/'"},
        {"\x1b" "ä", "1b 84 ", "Alt-ä: luit passes the byte after ESC raw and loses the rest"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.received);
        code_page_run run(reader_script);
        std::string bridge = received(run.bridge(), r.typed);
        EXPECT_EQ(bridge, r.received);
        if (r.differs == nullptr)
            EXPECT_EQ(bridge, received(run.luit(), r.typed));
        else
            EXPECT_NE(bridge, received(run.luit(), r.typed)) << "luit now agrees: " << r.differs;
    }
}

// A character whose first byte is typed before the bridge is stopped and the
// rest after it is continued reaches the program whole. (SIGSTOP: the
// bridge's own process group is orphaned here, where a SIGTSTP would be
// discarded; tmux showed Ctrl-Z and fg under bash by hand.)
TEST(code_page_pty, character_split_by_a_stop_arrives_whole)
{
    code_page_run run(reader_script);
    child_process terminal;
    ASSERT_TRUE(terminal.start(run.bridge(), on_terminal));
    ASSERT_TRUE(terminal.wait_for("READY"));
    std::size_t from = terminal.output().find("READY") + 6;
    ASSERT_TRUE(terminal.write("\xc3"));
    ASSERT_EQ(kill(terminal.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_until_stopped(terminal.pid()));
    ASSERT_EQ(kill(terminal.pid(), SIGCONT), 0);
    ASSERT_TRUE(terminal.write("\xa4Z"));
    ASSERT_TRUE(terminal.wait_for("DONE", 10000, from)) << terminal.output();
    const std::string &out = terminal.output();
    EXPECT_EQ(out.substr(from, out.find("DONE", from) - from), "84 ");
}

// Without the keyword, nothing is converted: the bytes go through as they are.
TEST(code_page_pty, without_charset_bytes_pass_as_they_are)
{
    code_page_run run(writer_script("\xc9\xcd\xbb"));
    write_file(run.fixture.etc() / "morvex_config", "");
    EXPECT_EQ(shown(run.bridge()), "\xc9\xcd\xbb");
}
