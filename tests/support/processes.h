#pragma once

// Processes seen from outside, through /proc, waits on a condition with a
// failure bound instead of fixed sleeps, and the tool that runs one as another
// user.

#include "failure_bounds.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Checks `done` until it holds or failure_bound(timeout_ms) has passed;
// whether it holds. The checks come further apart as the wait goes on, so
// that a costly one (a walk through /proc) does not take the machine from
// the process it waits for.
template <typename condition> bool wait_until(condition done, int timeout_ms = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(failure_bound(timeout_ms));
    auto pause = std::chrono::milliseconds(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

// Field `index` of /proc/PID/stat (1 = the process id, 2 = the command
// name, 3 = the state, 4 = the parent's id); "" once the process is gone.
inline std::string stat_field(pid_t pid, int index)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The name may hold blanks and parentheses: it ends at the last ')'.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return "";
    if (index == 1)
        return stat.substr(0, open - 1);
    if (index == 2)
        return stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= index && rest >> field; ++i) {
    }
    return field;
}

// Gone, or a zombie: nothing of it runs any more.
inline bool process_gone(pid_t pid)
{
    std::string state = stat_field(pid, 3);
    return state.empty() || state == "Z";
}

// Whether `pid` is gone within ten seconds (stretched by failure_bound).
inline bool ends_soon(pid_t pid)
{
    return wait_until([&] { return process_gone(pid); });
}

// The children of `parent`, from /proc.
inline std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    const std::string parent_id = std::to_string(parent);
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid > 0 && stat_field(pid, 4) == parent_id)
            children.push_back(pid);
    }
    return children;
}

// The first child of `parent` whose command name is `name`, waited for up
// to ten seconds (stretched by failure_bound); -1 when none came.
inline pid_t child_named(pid_t parent, const std::string &name)
{
    pid_t found = -1;
    wait_until([&] {
        for (pid_t pid : children_of(parent))
            if (stat_field(pid, 2) == name) {
                found = pid;
                return true;
            }
        return false;
    });
    return found;
}

// setpriv, which runs a program as another user; "" when it is not installed.
inline std::string setpriv_path()
{
    for (const char *path : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}
