// What makes a save of the account file durable, seen from outside the
// program: the system calls of a save in their order (recorded by strace),
// a save whose flush, rename or directory flush fails (failures injected by
// strace), and the lock's real timeout.

#include "child_process.h"
#include "scratch_files.h"
#include "traced_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <utility>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string old_text = "root:*:0:0:System administrator:/root:/bin/sh\n"
                             "# a comment, which any save drops\n"
                             "joe:abcOJ8tO.dfcs:100:100:Joe:/home/joe:/bin/sh\n"
                             "ann:xyRVY/ipB/aX2:101:100:Ann:/home/ann:/bin/sh\n";

// The calls that a save makes to write, flush and replace a file.
const char traced_calls[] =
    "trace=open,openat,creat,write,writev,pwrite64,pwritev,fsync,fdatasync,close,rename,renameat,renameat2,fchmod";

// `user` with `args` under strace, its calls recorded into `trace_file`;
// `inject` ("" for none) is strace's description of a failure to inject.
program_run traced_user(const std::vector<std::string> &args, const std::string &input,
                        const std::string &trace_file, const std::string &inject = "")
{
    program_run run{.path = strace_binary, .env = traced_environment(), .input = input};
    run.args = {"-y", "-o", trace_file, "-e", traced_calls};
    if (!inject.empty())
        run.args.insert(run.args.end(), {"-e", "inject=" + inject});
    run.args.insert(run.args.end(), {"--", USER_BINARY});
    run.args.insert(run.args.end(), args.begin(), args.end());
    return run;
}

// One line of strace -y output, such as
//   write(4</tmp/scratch.aB3/.passwd.x6h0ML>, "root:*:0:0:"..., 47) = 47
//   renameat(AT_FDCWD</tmp>, "/tmp/scratch.aB3/.passwd.x6h0ML", AT_FDCWD</tmp>, "/tmp/scratch.aB3/passwd") = 0
struct system_call {
    std::string name;
    int descriptor = -1;               // a first argument that is a descriptor
    std::string descriptor_file;       // the file it names at the time of the call
    std::vector<std::string> strings;  // the quoted arguments, in order
    long result = -1;
    bool injected = false;
    std::string line;
};

std::vector<system_call> read_trace(const std::string &trace_file)
{
    std::vector<system_call> calls;
    std::istringstream lines(read_file(trace_file));
    for (std::string line; std::getline(lines, line);) {
        // strace pads short calls with blanks up to the " = ".
        auto open_paren = line.find('(');
        auto equals = line.rfind(" = ");
        auto close_paren = equals == std::string::npos ? equals : line.find_last_not_of(' ', equals);
        if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren <= open_paren
            || line[close_paren] != ')')
            continue;
        system_call call;
        call.line = line;
        call.name = line.substr(0, open_paren);
        std::string args = line.substr(open_paren + 1, close_paren - open_paren - 1);
        auto digits_end = args.find_first_not_of("0123456789");
        if (digits_end != std::string::npos && digits_end > 0 && args[digits_end] == '<') {
            call.descriptor = std::stoi(args.substr(0, digits_end));
            call.descriptor_file = args.substr(digits_end + 1, args.find('>', digits_end) - digits_end - 1);
        }
        for (std::size_t at = 0; (at = args.find('"', at)) != std::string::npos;) {
            auto end = args.find('"', at + 1);
            if (end == std::string::npos)
                break;
            call.strings.push_back(args.substr(at + 1, end - at - 1));
            at = end + 1;
        }
        call.result = std::strtol(line.c_str() + equals + 3, nullptr, 10);
        call.injected = line.find("(INJECTED)") != std::string::npos;
        calls.push_back(std::move(call));
    }
    return calls;
}

std::string base_name(const std::string &path)
{
    return fs::path(path).filename().string();
}

// The temporary file by its name, or without one (O_TMPFILE), as strace -y
// shows it: "#12345" (its inode) in its directory.
bool is_temporary(const std::string &path)
{
    std::string base = base_name(path);
    return base.rfind(".passwd.", 0) == 0
           || (base.size() > 1 && base[0] == '#' && std::isdigit(static_cast<unsigned char>(base[1])));
}

bool is_rename(const system_call &call)
{
    return call.name == "rename" || call.name == "renameat" || call.name == "renameat2";
}

bool is_flush(const system_call &call)
{
    return call.name == "fsync" || call.name == "fdatasync";
}

std::string whole_trace(const std::vector<system_call> &calls)
{
    std::string text;
    for (const auto &call : calls)
        text += call.line + "\n";
    return text;
}

// A free lock: another run's lock taken at once, without waiting.
bool lock_is_free(const std::string &lock_path)
{
    int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// The two commands that save: one adds an account (its password twice on
// standard input, the prompts on standard error), one removes one.
struct saving_command {
    std::vector<std::string> args;
    std::string input;
    std::string prompts;
    const char *changed_line;  // in the file after the save, or (removal) gone from it
    bool adds;
} const saving_commands[] = {
    {{"-a", "kim"}, "secret\nsecret\n", "Please enter password for kim: Re-enter for verification: ", "kim:", true},
    {{"-r", "joe"}, "", "", "joe:", false},
};

} // namespace

// The calls of one save, in the order that makes the replacement durable:
// the whole new contents are written to the temporary file, which is
// flushed and closed before it is renamed over the file; the directory is
// flushed after the rename, so that the rename itself survives a crash.
TEST(user_durability, save_flushes_before_the_rename_and_the_directory_after)
{
    if (auto why = strace_unusable(); !why.empty())
        GTEST_SKIP() << why;
    scratch_dir dir, traces;
    write_file(dir.file(), old_text);
    std::string trace_file = traces.path + "/trace";
    auto result = run_program(traced_user({"-d", dir.path, "-r", "joe"}, "", trace_file));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(result.out, "user: success\n");
    std::string saved = read_file(dir.file());
    ASSERT_EQ(saved.find("joe:"), std::string::npos) << saved;

    auto calls = read_trace(trace_file);
    SCOPED_TRACE("the calls:\n" + whole_trace(calls));
    std::size_t renamed = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (is_rename(calls[i]) && calls[i].result == 0 && calls[i].strings.size() == 2
            && base_name(calls[i].strings[1]) == "passwd")
            renamed = i;
    ASSERT_LT(renamed, calls.size()) << "no rename over the file";
    ASSERT_TRUE(is_temporary(calls[renamed].strings[0])) << calls[renamed].line;
    const std::string temporary = base_name(calls[renamed].strings[0]);

    // The temporary file's descriptor, followed from its creation to its
    // close (after the rename it names the file itself).
    std::size_t created = calls.size();
    for (std::size_t i = 0; i < renamed; ++i)
        if (calls[i].name.find("open") != std::string::npos || calls[i].name == "creat")
            if (!calls[i].strings.empty() && calls[i].result >= 0
                && (base_name(calls[i].strings[0]) == temporary || calls[i].line.find("O_TMPFILE") != std::string::npos))
                created = i;
    ASSERT_LT(created, renamed) << "the temporary file was not created before the rename";
    const long descriptor = calls[created].result;
    std::size_t written = 0, last_write = created, flushed = 0, closed = 0;
    bool have_flush = false, have_close = false;
    for (std::size_t i = created + 1; i < calls.size() && !have_close; ++i) {
        if (calls[i].descriptor != descriptor)
            continue;
        if (calls[i].name.find("write") != std::string::npos && calls[i].result > 0) {
            EXPECT_LT(i, renamed) << "written after the rename: " << calls[i].line;
            written += static_cast<std::size_t>(calls[i].result);
            last_write = i;
        } else if (is_flush(calls[i]) && calls[i].result == 0 && !have_flush) {
            flushed = i;
            have_flush = true;
        } else if (calls[i].name == "close") {
            closed = i;
            have_close = true;
        }
    }
    EXPECT_EQ(written, saved.size()) << "the temporary file did not get the whole new contents";
    ASSERT_TRUE(have_flush) << "the temporary file was never flushed";
    ASSERT_TRUE(have_close) << "the temporary file was never closed";
    EXPECT_GT(flushed, last_write) << "flushed before its last write";
    EXPECT_LT(flushed, renamed) << "renamed before it was flushed";
    EXPECT_GT(closed, flushed) << "closed before it was flushed";
    EXPECT_LT(closed, renamed) << "renamed while still open";

    const std::string directory = fs::canonical(dir.path).string();
    bool directory_flushed = false;
    for (std::size_t i = renamed + 1; i < calls.size(); ++i)
        directory_flushed |= is_flush(calls[i]) && calls[i].descriptor_file == directory && calls[i].result == 0;
    EXPECT_TRUE(directory_flushed) << "the directory was not flushed after the rename";
}

// A save whose temporary file cannot be flushed, or cannot be renamed over
// the file, has failed: status 3 and the save's message, no success line,
// the old file the very same file with the same bytes, no temporary file
// left and the lock free, so that the next run saves at once.
TEST(user_durability, failed_flush_or_rename_keeps_the_old_file)
{
    if (auto why = strace_unusable(); !why.empty())
        GTEST_SKIP() << why;
    struct fault_row {
        const char *inject;           // for strace
        const char *failing;          // the call that the injected failure hit
        const char *message_middle;   // the save's message names the cause: up to its error text
    } const faults[] = {
        // The first flush of the save is the temporary file's.
        {"fsync,fdatasync:error=EIO:when=1", "a flush of the temporary file", "cannot flush {dir}/.passwd."},
        // Every rename fails; the save makes one.
        {"rename,renameat,renameat2:error=EIO", "the rename over the file", "cannot replace {file}"},
    };
    for (const auto &fault : faults)
        for (const auto &command : saving_commands) {
            SCOPED_TRACE(std::string(fault.failing) + " failing, user " + command.args[0]);
            scratch_dir dir, traces;
            write_file(dir.file(), old_text);
            ino_t inode = inode_of(dir.file());
            std::vector<std::string> args{"-d", dir.path};
            args.insert(args.end(), command.args.begin(), command.args.end());
            std::string trace_file = traces.path + "/trace";

            auto result = run_program(traced_user(args, command.input, trace_file, fault.inject));
            auto calls = read_trace(trace_file);
            SCOPED_TRACE("the calls:\n" + whole_trace(calls));
            std::vector<const system_call *> hit;
            for (const auto &call : calls)
                if (call.injected)
                    hit.push_back(&call);
            ASSERT_EQ(hit.size(), 1u) << "the failure was not injected once";
            if (is_rename(*hit[0])) {
                ASSERT_EQ(hit[0]->strings.size(), 2u);
                EXPECT_TRUE(is_temporary(hit[0]->strings[0]));
            } else {
                EXPECT_TRUE(is_temporary(hit[0]->descriptor_file)) << "not the temporary file's flush";
            }

            EXPECT_EQ(result.exit_code, 3) << result.err;
            EXPECT_EQ(result.out, "");
            std::string prefix = command.prompts + "user: cannot save {file}: " + std::string(fault.message_middle);
            for (auto [name, value] : {std::pair{"{file}", dir.file()}, std::pair{"{dir}", dir.path}})
                for (std::size_t at; (at = prefix.find(name)) != std::string::npos;)
                    prefix.replace(at, std::string_view(name).size(), value);
            EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
            std::string suffix = ": Input/output error\n";
            EXPECT_TRUE(result.err.size() > suffix.size()
                        && result.err.compare(result.err.size() - suffix.size(), suffix.size(), suffix) == 0)
                << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_EQ(read_file(dir.file()), old_text);
            EXPECT_EQ(inode_of(dir.file()), inode);
            EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
            EXPECT_TRUE(lock_is_free(dir.file() + ".lock"));

            // The same command without the fault saves at once: nothing of
            // the failed save is in its way.
            program_run again{.path = USER_BINARY, .env = base_environment(), .input = command.input};
            again.args = args;
            auto next = run_program(again);
            EXPECT_EQ(next.exit_code, 0) << next.err;
            EXPECT_EQ(next.err, command.prompts);
            EXPECT_EQ(read_file(dir.file()).find(command.changed_line) != std::string::npos, command.adds);
        }
}

// A save killed by SIGKILL, which nothing can catch, after the last write
// of its temporary file or as it flushes it: the old file stays the very
// same file, and nothing is left beside it, since the new file has no name
// until it is complete (where the file system has nameless files).
TEST(user_durability, killed_save_leaves_nothing_behind)
{
    if (auto why = strace_unusable(); !why.empty())
        GTEST_SKIP() << why;
    struct kill_row {
        const char *inject;  // for strace
        const char *when;
    } const kills[] = {
        {"fchmod:signal=SIGKILL", "as the new file takes the old one's mode"},
        {"fsync,fdatasync:signal=SIGKILL:when=1", "as the new file is flushed"},
    };
    for (const auto &kill : kills)
        for (const auto &command : saving_commands) {
            SCOPED_TRACE(std::string("killed ") + kill.when + ", user " + command.args[0]);
            scratch_dir dir, traces;
            write_file(dir.file(), old_text);
            // Made by an earlier run, so that the save's are the only calls hit.
            write_file(dir.file() + ".lock", "");
            ino_t inode = inode_of(dir.file());
            std::vector<std::string> args{"-d", dir.path};
            args.insert(args.end(), command.args.begin(), command.args.end());
            auto result = run_program(traced_user(args, command.input, traces.path + "/trace", kill.inject));
            EXPECT_TRUE(result.signal == SIGKILL || result.exit_code == 128 + SIGKILL)
                << "not killed: " << result.exit_code << " " << result.err;
            EXPECT_EQ(read_file(dir.file()), old_text);
            EXPECT_EQ(inode_of(dir.file()), inode);
            EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
        }
}

// The directory cannot be flushed after the rename. The new file is in place
// by then: the save has happened and cannot be taken back, and a failure
// would make a caller believe that nothing changed (its retry of an add
// would fail with "already exists"). So the run succeeds: status 0, the
// success line, the new contents, nothing left behind; only a crash before
// the directory reaches the disk could still bring back the old file.
TEST(user_durability, failed_directory_flush_after_the_rename_is_still_a_save)
{
    if (auto why = strace_unusable(); !why.empty())
        GTEST_SKIP() << why;
    for (const auto &command : saving_commands) {
        SCOPED_TRACE("user " + command.args[0]);
        scratch_dir dir, traces;
        write_file(dir.file(), old_text);
        std::vector<std::string> args{"-d", dir.path};
        args.insert(args.end(), command.args.begin(), command.args.end());
        std::string trace_file = traces.path + "/trace";

        // The second flush of the save is the directory's.
        auto result =
            run_program(traced_user(args, command.input, trace_file, "fsync,fdatasync:error=EIO:when=2"));
        auto calls = read_trace(trace_file);
        SCOPED_TRACE("the calls:\n" + whole_trace(calls));
        std::size_t renamed = calls.size(), hit = calls.size();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (is_rename(calls[i]) && calls[i].result == 0)
                renamed = i;
            if (calls[i].injected)
                hit = i;
        }
        ASSERT_LT(hit, calls.size()) << "no failure injected";
        EXPECT_EQ(calls[hit].descriptor_file, fs::canonical(dir.path).string()) << "not the directory's flush";
        EXPECT_LT(renamed, hit) << "the directory's flush came before the rename";

        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "user: success\n");
        EXPECT_EQ(result.err, command.prompts);
        std::string saved = read_file(dir.file());
        EXPECT_NE(saved, old_text);
        EXPECT_EQ(saved.find(command.changed_line) != std::string::npos, command.adds) << saved;
        EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
        EXPECT_TRUE(lock_is_free(dir.file() + ".lock"));
    }
}

// Another process holds the lock for longer than a run waits: the run says
// that it waits, gives up after the full ten seconds (no upper bound is
// asserted beyond a generous one) with status 3 and its message, and
// leaves the file and the other process's lock alone.
TEST(user_lock_timeout, gives_up_after_ten_seconds)
{
    scratch_dir dir;
    write_file(dir.file(), old_text);
    const std::string lock_path = dir.file() + ".lock";
    held_lock other(lock_path);
    program_run run{.path = USER_BINARY, .env = base_environment(), .timeout_ms = 60000};
    run.args = {"-d", dir.path, "-r", "joe"};

    auto started = std::chrono::steady_clock::now();
    auto result = run_program(run);
    auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "user: waiting for another run to release " + lock_path +
                              "\nuser: the account file is locked by another run (" + lock_path +
                              "); gave up after 10 seconds\n");
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_LT(waited, std::chrono::milliseconds(failure_bound(40000)));
    EXPECT_EQ(read_file(dir.file()), old_text);
    EXPECT_EQ(directory_names(dir.path), (std::vector<std::string>{"passwd", "passwd.lock"}));
    EXPECT_FALSE(lock_is_free(lock_path)) << "the other process's lock was broken";
}
