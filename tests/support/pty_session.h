#pragma once

#include "run_program.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>

// A built program running on a real pseudo-terminal (forkpty), the way a
// person at a terminal runs it: the terminal is its controlling terminal,
// its standard handles and /dev/tty. The destructor kills what is left.
class pty_session {
public:
    pty_session() = default;
    pty_session(const pty_session &) = delete;
    pty_session &operator=(const pty_session &) = delete;
    ~pty_session();

    // Starts run.path with run.args, run.env and run.cwd (run.input is not
    // used: type with `write`). False when forkpty failed.
    bool start(const program_run &run);

    // Types the bytes; false when they could not all be written.
    bool write(std::string_view keys);

    // Reads the terminal until `text` shows up in everything read so far
    // after `from` (an offset into output()), or until the deadline. True
    // when it showed up.
    bool wait_for(std::string_view text, int timeout_ms = 10000, std::size_t from = 0);

    // Reads until the program ends (EIO on the master counts as the end of
    // output) and reaps it. On a timeout the process group is killed and
    // timed_out is set. `out` holds everything read, `err` stays empty.
    program_result wait_exit(int timeout_ms = 10000);

    // The terminal's window size. Before start: the size it starts with
    // (24 rows of 80 columns unless set). After: a resize as a person makes
    // one, which the kernel tells the terminal's foreground process group by
    // SIGWINCH. False when it could not be set.
    bool set_window_size(unsigned short rows, unsigned short columns);

    // The terminal's current settings, as the program set them.
    termios attributes() const;

    const std::string &output() const { return output_; }
    int master() const { return master_; }
    pid_t pid() const { return pid_; }

private:
    // One read with a timeout; false at the end of output.
    bool read_some(int timeout_ms);

    unsigned short rows_ = 24, columns_ = 80;
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool eof_ = false;
    std::string output_;
};
