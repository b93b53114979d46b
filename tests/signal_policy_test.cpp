#include "child_process.h"
#include "signal_policy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The write end of the pipe on which a child's cleanup reports each call.
int report_fd = -1;

void report_cleanup(int signal_number) noexcept
{
    unsigned char byte = static_cast<unsigned char>(signal_number);
    (void)!write(report_fd, &byte, 1);
    // A second ending signal while cleaning up must wait: the first one ends
    // the process.
    raise(SIGUSR2);
}

void cleanup_with_own_status(int) noexcept
{
    _exit(2);
}

// A child that sets itself up with `prepare`, then raises `signal`. What the
// cleanup reported is its output.
template <typename prepare_routine> program_result run_child(int signal_number, prepare_routine prepare)
{
    child_process child;
    bool started = child.start_routine([&] {
        report_fd = STDOUT_FILENO;
        // A core dump of the child would only litter the directory.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        prepare();
        raise(signal_number);
        return 0;
    });
    return started ? child.wait_exit() : program_result{};
}

std::string one_report(int signal_number)
{
    return std::string(1, static_cast<char>(signal_number));
}

} // namespace

// Each kind of ending signal runs the cleanup once, and the process then
// ends by that very signal, so that its parent sees what it would have seen
// without the policy.
TEST(signal_policy, cleanup_runs_once_then_the_signal_ends_the_process)
{
    const int signals[] = {
        SIGTERM,       // the usual request to end
        SIGHUP,        // the terminal went away
        SIGUSR1,       // ends by default, though rarely thought of
        SIGALRM,       // a timer left by a library
        SIGPIPE,       // a reader gone
        SIGQUIT,       // its default action dumps core
        SIGRTMIN + 3,  // the real-time signals end the process as well
    };
    for (int signal_number : signals) {
        SCOPED_TRACE(signal_number);
        program_result outcome = run_child(signal_number, [] {
            if (!install_ending_signal_policy(report_cleanup))
                _exit(90);
        });
        ASSERT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.out, one_report(signal_number));
        EXPECT_EQ(outcome.signal, signal_number);
    }
}

// A run started with a signal ignored (SIGHUP under nohup) keeps ignoring
// it, and the policy does not claim it.
TEST(signal_policy, a_signal_ignored_at_start_stays_ignored)
{
    program_result outcome = run_child(SIGHUP, [] {
        std::signal(SIGHUP, SIG_IGN);
        if (!install_ending_signal_policy(report_cleanup))
            _exit(90);
        sigset_t installed = ending_signal_set();
        if (sigismember(&installed, SIGHUP) || !sigismember(&installed, SIGTERM))
            _exit(91);
    });
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_code, 0);
}

// A signal the caller excludes keeps its default action: no cleanup.
TEST(signal_policy, an_excluded_signal_is_left_alone)
{
    program_result outcome = run_child(SIGUSR1, [] {
        sigset_t excluded;
        sigemptyset(&excluded);
        sigaddset(&excluded, SIGUSR1);
        if (!install_ending_signal_policy(report_cleanup, &excluded))
            _exit(90);
    });
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.signal, SIGUSR1);
}

// A cleanup that ends the run with its own status has the last word.
TEST(signal_policy, a_cleanup_may_end_the_process_itself)
{
    program_result outcome = run_child(SIGINT, [] {
        if (!install_ending_signal_policy(cleanup_with_own_status))
            _exit(90);
    });
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_code, 2);
}

// end_as_signal on a signal whose default is to be ignored still ends the
// process, with the status a shell shows for that signal.
TEST(signal_policy, ending_as_a_harmless_signal_still_ends)
{
    program_result outcome = run_child(SIGUSR1, [] { end_as_signal(SIGCHLD); });
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_code, 128 + SIGCHLD);
}
