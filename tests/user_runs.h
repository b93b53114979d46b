#pragma once

// Runs of the built `user`, and the account file as they leave it.

#include "child_process.h"
#include "scratch_files.h"

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

// `user` with `args`, in the tests' environment plus `extra_env`.
inline program_run user_run(std::vector<std::string> args, std::vector<std::string> extra_env = {})
{
    program_run run{.path = USER_BINARY, .env = base_environment()};
    run.args = std::move(args);
    run.env.insert(run.env.end(), extra_env.begin(), extra_env.end());
    return run;
}

// The same on the account file of `dir`, which is also the working directory.
inline program_run user_run(const scratch_dir &dir, std::vector<std::string> args,
                            std::vector<std::string> extra_env = {})
{
    args.insert(args.begin(), {"-d", dir.path});
    program_run run = user_run(std::move(args), std::move(extra_env));
    run.cwd = dir.path;
    return run;
}

// Runs `user` on `dir` to its end with `input` as standard input (no terminal).
inline program_result run_user(const scratch_dir &dir, std::vector<std::string> args, const std::string &input = "",
                               std::vector<std::string> extra_env = {})
{
    program_run run = user_run(dir, std::move(args), std::move(extra_env));
    run.input = input;
    return run_program(run);
}

// The account line for `name` in `text`, split into its seven fields; empty
// when there is none.
inline std::vector<std::string> account_fields(const std::string &text, const std::string &name)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + ":", 0) != 0)
            continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = line.find(':', start);
            fields.push_back(line.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        return fields;
    }
    return {};
}

// The password field of `name`'s line in the account file of `dir`; empty
// when there is no such line.
inline std::string stored_hash(const scratch_dir &dir, const std::string &name)
{
    std::vector<std::string> fields = account_fields(read_file(dir.file()), name);
    return fields.size() > 1 ? fields[1] : "";
}
