#pragma once
// Runs gptmend-cli as a script would, for the CLI tests.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace gptmend::test {

struct Result {
    int status = -1;  // the exit status, or -1 when a signal ended the program
    int signal = 0;   // the signal that ended it, or 0
    std::string out;
    std::string err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs program with args (no shell), stdin from input, in folder, with env added to its environment.
Result Program(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& folder,
               const std::string& input = {}, const Env& env = {});

// Runs program as Program does, its standard input a pipe that stays open, with nothing written to
// it, until the program has ended (a program that takes the end of its input as "stop").
Result ProgramWithOpenInput(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& folder);

// Runs the CLI so.
Result Cli(const std::vector<std::string>& args, const std::filesystem::path& folder, const std::string& input = {},
           const Env& env = {});

// The environment that preloads the fault shim: op fails with error (see failshim.c for the rest).
Env Failing(const std::string& op, int error, const Env& more = {});

std::string Slurp(const std::string& path);

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace gptmend::test
