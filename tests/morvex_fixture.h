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

    scratch_dir scratch;
    std::filesystem::path root = scratch.path;
};
