#pragma once

// Programs run under strace, which records their system calls and can fail
// one or send a signal as the program enters it: a moment in a program's
// run that a test can hit every time, however busy the machine.

#include "child_process.h"

#include <string>
#include <unistd.h>
#include <vector>

inline constexpr char strace_binary[] = "/usr/bin/strace";

// Why strace cannot trace here ("" when it can): not installed, or ptrace
// refused (a container without the capability, a seccomp filter).
inline std::string strace_unusable()
{
    if (access(strace_binary, X_OK) != 0)
        return "strace is not installed (scripts/install-deps installs it)";
    program_run probe{.path = strace_binary, .env = base_environment()};
    probe.args = {"-o", "/dev/null", "--", "/bin/true"};
    auto result = run_program(probe);
    if (result.exit_code != 0)
        return "strace cannot trace here: " + result.err;
    return "";
}

// The test's environment for a program run under strace. LeakSanitizer
// stops the process's threads with ptrace at exit, which a traced process
// cannot allow, so leak checking is off for it (scripts/test sanitize); the
// rest of the sanitizers' checks stay on.
inline std::vector<std::string> traced_environment()
{
    auto env = base_environment();
    bool asan_set = false;
    for (auto &entry : env)
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            entry += ":detect_leaks=0";
            asan_set = true;
        }
    if (!asan_set)
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
}
