#pragma once

#include "child_process.h"
#include "scratch_files.h"

#include <filesystem>
#include <string>
#include <vector>

// A fresh directory tree for one run of the built bridge:
//   bin/   first on PATH (an empty directory unless a test puts a program there)
//   etc/   ETC, with an empty morvex_config unless a test writes one
//   work/  the working directory
class morvex_fixture {
public:
    morvex_fixture()
    {
        std::filesystem::create_directory(bin());
        std::filesystem::create_directory(etc());
        std::filesystem::create_directory(work());
        write_file(etc() / "morvex_config", "");
    }

    std::filesystem::path bin() const { return root / "bin"; }
    std::filesystem::path etc() const { return root / "etc"; }
    std::filesystem::path work() const { return root / "work"; }

    // The environment of a deterministic session: `first_on_path` (the bin
    // directory unless given) before the system directories, /bin/sh as the
    // shell with a fixed prompt, and ETC, HOME in the tree.
    std::vector<std::string> environment(const std::filesystem::path &first_on_path = {}) const
    {
        auto first = first_on_path.empty() ? bin() : first_on_path;
        std::vector<std::string> env{"PATH=" + first.string() + ":/usr/bin:/bin", "SHELL=/bin/sh", "PS1=$ ",
                                     "ETC=" + etc().string(), "HOME=" + work().string()};
        auto sanitizer = sanitizer_environment();
        env.insert(env.end(), sanitizer.begin(), sanitizer.end());
        return env;
    }

    // The directory of the built telnetdc, to put first on PATH.
    static std::filesystem::path telnetdc_directory()
    {
        return std::filesystem::path(TELNETDC_BINARY).parent_path();
    }

    // The built bridge in work/, with the built telnetdc first on PATH.
    program_run bridge_run() const
    {
        return {.path = MORVEX_BINARY, .env = environment(telnetdc_directory()), .cwd = work().string()};
    }

    // The same bridge started by /bin/sh once `shell_commands` (ending in
    // ";" or "&&") ran: it takes the shell's place, under the shell's id.
    program_run bridge_after(const std::string &shell_commands) const
    {
        program_run run = bridge_run();
        run.path = "/bin/sh";
        run.args = {"-c", shell_commands + " exec \"$0\"", MORVEX_BINARY};
        return run;
    }

    scratch_dir scratch;
    std::filesystem::path root = scratch.path;
};
