#pragma once

// The tests' one way to run a child process: a built program or a routine
// of the test's own, on pipes or on a real pseudo-terminal, optionally held
// before it starts. Every wait ends as soon as what it waits for is there;
// its timeout is only the bound after which the test fails, given as an
// idle machine needs it and stretched by failure_bound (failure_bounds.h).

#include "failure_bounds.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

// What to run: a built program with its arguments, environment, standard input
// and working directory.
struct program_run {
    std::string path;               // the program to execute
    std::string argv0;              // argv[0]; the path when empty
    std::vector<std::string> args;  // argv[1] onwards
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    std::string input;              // run_program: written to standard input, which then closes
    bool keep_input_open = false;   // run_program: hold standard input open until the child ends
    std::string cwd;                // working directory; inherited when empty
    int timeout_ms = 20000;         // run_program: then (stretched) the child's process group is killed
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

// Where the child's standard handles lead.
enum class child_io {
    // Three pipes. The child has a session of its own and no controlling
    // terminal, so /dev/tty cannot be opened there.
    pipes,
    // A pseudo-terminal (forkpty), the way a person at a terminal runs a
    // program: its controlling terminal, its three handles and /dev/tty.
    terminal,
    // Standard input and the controlling terminal are a pseudo-terminal;
    // standard output and error are pipes, read apart from what is typed.
    terminal_input,
};

struct child_options {
    child_io io = child_io::pipes;
    // The child waits, its process id known, until release(); what the test
    // must set up around that id comes first.
    bool held = false;
    // A descriptor of the test's that stays open in the child under its own
    // number (every other one the test opened close-on-exec stays closed).
    int passed_descriptor = -1;
    // The terminal's size at the start.
    unsigned short rows = 24, columns = 80;
};

inline constexpr child_options on_terminal{.io = child_io::terminal};

// One child process. Output that is read is kept (output(), errors()) unless
// a sink takes it. The destructor kills the child's process group and the
// child itself, and reaps it.
class child_process {
public:
    child_process() = default;
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;
    ~child_process();

    // Starts run.path with run.args, run.env and run.cwd (run.input and the
    // other fields for run_program are not used here). The child has an
    // empty signal mask, every signal at its default action and a session of
    // its own; it ends with status 126 when run.cwd cannot be entered, 127
    // when the program cannot be executed. False (and the reason added as a
    // test failure) when it could not be started.
    [[nodiscard]] bool start(const program_run &run, const child_options &options = {});

    // The same for a routine of the test's own, run in the forked child
    // with the same handles, mask and signal actions; the child ends with
    // the status that the routine returns.
    [[nodiscard]] bool start_routine(const std::function<int()> &routine, const child_options &options = {});

    // Lets a held child go on.
    void release();

    // Writes all of `bytes` to standard input (the terminal: types them),
    // reading the outputs meanwhile so that neither side blocks the other.
    // False when they could not all be written by the deadline.
    bool write(std::string_view bytes, int timeout_ms = 10000);

    // Closes standard input; on a terminal that hangs it up.
    void close_input();

    // Closes every descriptor that leads to the child, which runs on until
    // the destructor ends it: for a test that counts its own descriptors.
    void close_all();

    // Reads until `text` shows up in the output after offset `from`, or
    // until the deadline. True when it showed up.
    bool wait_for(std::string_view text, int timeout_ms = 10000, std::size_t from = 0);

    // Reads standard error only, leaving the output unread, until `text`
    // shows up there or the deadline.
    bool wait_for_error(std::string_view text, int timeout_ms = 10000);

    // Reads until `done` holds, or both outputs ended, or the deadline;
    // whether `done` holds.
    bool read_until(const std::function<bool()> &done, int timeout_ms = 10000);

    // Reads until the child ends and reaps it. On pipes the outputs are read
    // to their end (a grandchild may hold them after the child ended) and
    // standard input closes once the child has ended; on a terminal, what is
    // left once the child ended (EIO on the terminal is its end: background
    // jobs may hold it open). At the deadline the child's process group and
    // the child are killed and timed_out is set.
    program_result wait_exit(int timeout_ms = 10000);

    // From now on the output goes to `sink` as it is read, instead of being
    // kept: for streams too large to hold.
    void stream_output(std::function<void(const char *, std::size_t)> sink) { output_sink = std::move(sink); }

    // A resize as a person makes one, which the kernel tells the terminal's
    // foreground process group by SIGWINCH. False when it could not be set.
    bool set_window_size(unsigned short rows, unsigned short columns);

    // The terminal's current settings, as the child set them.
    termios attributes() const;

    const std::string &output() const { return output_text; }
    const std::string &errors() const { return error_text; }
    // The terminal's master side; -1 on pipes.
    int terminal() const { return master_fd; }
    pid_t pid() const { return child_pid; }

private:
    friend program_result run_program(const program_run &run);
    bool write_by(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    program_result wait_exit_by(std::chrono::steady_clock::time_point deadline);
    bool fork_child(const child_options &options, const std::function<void()> &in_child);
    // One poll of the outputs (standard error alone with `errors_only`) of
    // at most `timeout_ms`; reads what is ready. False when nothing was.
    bool pump(int timeout_ms, bool errors_only = false);
    void read_from(int &fd, std::string &into, bool is_output);
    bool reap(bool block);

    int input_fd = -1, output_fd = -1, error_fd = -1, master_fd = -1, go_fd = -1;
    pid_t child_pid = -1;
    bool reaped = false;
    int status = 0;
    child_io io = child_io::pipes;
    std::string output_text, error_text;
    std::function<void(const char *, std::size_t)> output_sink;
};

// Runs the program to its end (run.input written to it, run.timeout_ms at
// most) and gathers both outputs. The child has no controlling terminal.
program_result run_program(const program_run &run);

// The environment that tests start from: a PATH of the system directories,
// and the sanitizer settings below.
std::vector<std::string> base_environment();

// ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS as the tests were given them
// (scripts/test sanitize sets them), so that a program that a test runs is
// checked, leaks included, as the test itself is.
std::vector<std::string> sanitizer_environment();
