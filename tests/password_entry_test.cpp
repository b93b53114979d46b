#include "child_process.h"
#include "terminal_settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <pty.h>
#include <unistd.h>

namespace {

program_run probe(std::vector<std::string> args = {})
{
    return {.path = PASSWORD_ENTRY_PROBE, .args = std::move(args), .env = base_environment()};
}

void expect_settings_restored(const child_process &session)
{
    EXPECT_TRUE(session.attributes().c_lflag & ECHO) << "echo is back on";
    expect_terminal_as_it_was(session);
}

} // namespace

// At a terminal: the prompt shows, echo is off while the operator types,
// nothing typed appears, and the terminal is exactly as before afterwards.
// Two entries in a row each get their prompt; an empty line is an empty
// password.
TEST(password_entry, terminal_entry_without_echo)
{
    child_process session;
    ASSERT_TRUE(session.start(probe({"3"}), on_terminal));
    ASSERT_TRUE(session.wait_for("Password: "));
    EXPECT_FALSE(session.attributes().c_lflag & ECHO) << "echo is off at the prompt";
    ASSERT_TRUE(session.write("s3cr3t\r"));
    ASSERT_TRUE(session.wait_for("[ok:6:733363723374]"));
    std::size_t second = session.output().find("[ok:6:");
    ASSERT_TRUE(session.wait_for("Password: ", 10000, second));
    ASSERT_TRUE(session.write("\r"));
    ASSERT_TRUE(session.wait_for("[ok:0:]", 10000, second));
    std::size_t third = session.output().find("[ok:0:]");
    ASSERT_TRUE(session.wait_for("Password: ", 10000, third));
    ASSERT_TRUE(session.write("pass word\tX\r"));
    auto result = session.wait_exit();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("[ok:11:7061737320776f72640958]"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("s3cr3t"), std::string::npos) << "echoed: " << result.out;
    EXPECT_EQ(result.out.find("pass word"), std::string::npos) << "echoed: " << result.out;
    // The unechoed Enter is made up for: the report starts on a line of its own.
    EXPECT_NE(result.out.find("Password: \r\n[ok:6:"), std::string::npos) << result.out;
    expect_settings_restored(session);
}

// Ctrl+D is the end of input, not an entry: at an empty prompt, and after
// some characters (the first Ctrl+D only hands those over).
TEST(password_entry, terminal_end_of_input)
{
    for (const char *keys : {"\x04", "abc\x04\x04"}) {
        SCOPED_TRACE(keys);
        child_process session;
        ASSERT_TRUE(session.start(probe(), on_terminal));
        ASSERT_TRUE(session.wait_for("Password: "));
        ASSERT_TRUE(session.write(keys));
        auto result = session.wait_exit();
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.out.find("[end:0:]"), std::string::npos) << result.out;
        expect_settings_restored(session);
    }
}

// The ways a run can end at the prompt all give the echo back: the
// program's own interrupt handler (Ctrl+C), and a hang-up or SIGTERM, after
// which the program ends by that signal as it would have without us.
TEST(password_entry, terminal_restored_when_a_signal_ends_the_entry)
{
    {
        child_process session;
        ASSERT_TRUE(session.start(probe(), on_terminal));
        ASSERT_TRUE(session.wait_for("Password: "));
        ASSERT_TRUE(session.write("half\x03"));
        auto result = session.wait_exit();
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.out.find("interrupted"), std::string::npos) << result.out;
        expect_settings_restored(session);
    }
    for (int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        child_process session;
        ASSERT_TRUE(session.start(probe(), on_terminal));
        ASSERT_TRUE(session.wait_for("Password: "));
        ASSERT_TRUE(session.write("half"));
        ASSERT_EQ(kill(session.pid(), signal_number), 0);
        auto result = session.wait_exit();
        EXPECT_EQ(result.signal, signal_number);
        expect_settings_restored(session);
    }
}

// Without a terminal the entry comes from standard input and the prompt goes
// to standard error. Each entry takes exactly its own line, of any length;
// input that ends before a line end is no entry.
TEST(password_entry, standard_input_without_terminal)
{
    std::string long_line(100000, 'x');
    auto result = run_program({.path = PASSWORD_ENTRY_PROBE,
                               .args = {"3"},
                               .env = base_environment(),
                               .input = "ab\n\n" + long_line + "\n"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "Password: Password: Password: ");
    std::string hex_long;
    for (int i = 0; i < 100000; ++i)
        hex_long += "78";
    EXPECT_EQ(result.out, "[ok:2:6162]\n[ok:0:]\n[ok:100000:" + hex_long + "]\n");

    struct row {
        const char *why;
        const char *input;
        const char *out;
    } rows[] = {
        {"closed standard input", "", "[end:0:]\n"},
        {"a last line without its end", "abc", "[end:0:]\n"},
        {"one line, then nothing", "abc\n", "[ok:3:616263]\n[end:0:]\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        auto run = probe({"2"});
        run.input = r.input;
        auto ended = run_program(run);
        EXPECT_EQ(ended.exit_code, 1);
        EXPECT_EQ(ended.out, r.out);
    }
}
