#pragma once

#include <string>
#include <vector>

// What to run: a built program with its arguments, environment, standard input
// and working directory. The child runs in a session of its own, so it has no
// controlling terminal and /dev/tty cannot be opened there.
struct program_run {
    std::string path;               // the program to execute
    std::string argv0;              // argv[0]; the path when empty
    std::vector<std::string> args;  // argv[1] onwards
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    std::string input;              // written to standard input, which then closes
    bool keep_input_open = false;   // hold standard input open until the child ends
    std::string cwd;                // working directory; inherited when empty
    int timeout_ms = 20000;         // then the child's process group is killed
};

// How it ended. `exit_code` is the low eight bits of the status (so -1 reads
// as 255); `signal` is the terminating signal, or 0 after a normal exit.
struct program_result {
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// What execve needs to start `run`, built before fork, so that the child
// only does async-signal-safe work.
class exec_request {
public:
    explicit exec_request(const program_run &run);
    exec_request(const exec_request &) = delete;
    exec_request &operator=(const exec_request &) = delete;

    // In a forked child: `in`, `out` and `err` (those that are not -1) become
    // standard input, output and error; the child gets a session of its own
    // (unless it leads one already), an empty signal mask and the default
    // actions, enters run.cwd and executes run.path. Never returns: status
    // 126 when the directory cannot be entered, 127 when the program cannot
    // be executed.
    [[noreturn]] void exec_in_child(int in = -1, int out = -1, int err = -1);

private:
    std::string path;
    std::string cwd;
    std::vector<std::string> argv_texts;
    std::vector<std::string> env_texts;
    std::vector<char *> argv;
    std::vector<char *> envp;
};

// Runs the program to its end and gathers both outputs.
program_result run_program(const program_run &run);

// The environment that tests start from: a PATH of the system directories,
// and the sanitizer settings below.
std::vector<std::string> base_environment();

// ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS as the tests were given them
// (scripts/test sanitize sets them), so that a program that a test runs is
// checked, leaks included, as the test itself is.
std::vector<std::string> sanitizer_environment();
