#include "CliRun.h"

#include <csignal>

#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace gptmend::test {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Result Cli(const std::vector<std::string>& args, const std::filesystem::path& folder, const std::string& input,
           const Env& env) {
    return Program(GPTMEND_CLI, args, folder, input, env);
}

namespace {

// input: the standard input's bytes, or nothing for a pipe held open until the program ends.
Result Run(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& folder,
           const std::optional<std::string>& input, const Env& env) {
    const std::string in = folder / ".stdin", out = folder / ".stdout", err = folder / ".stderr";
    if (input) std::ofstream(in, std::ios::binary) << *input;
    int pipeEnds[2] = {-1, -1};
    if (!input && ::pipe2(pipeEnds, O_CLOEXEC) != 0) return Result{-1, 0, "", "pipe failed"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        // The program starts as from a terminal's shell, whatever the test runner inherited: a runner
        // started in the background by a script has SIGINT ignored, which the program would keep.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::dup2(input ? ::open(in.c_str(), O_RDONLY) : pipeEnds[0], 0);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (!input) ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!input) ::close(pipeEnds[1]);
    Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0, Slurp(out),
             Slurp(err)};
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

}  // namespace

Result Program(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& folder,
               const std::string& input, const Env& env) {
    return Run(program, args, folder, input, env);
}

Result ProgramWithOpenInput(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& folder) {
    return Run(program, args, folder, std::nullopt, {});
}

Env Failing(const std::string& op, int error, const Env& more) {
    Env env{{"LD_PRELOAD", GPTMEND_FAILSHIM},
            {"FAILSHIM_OP", op},
            {"FAILSHIM_ERRNO", std::to_string(error)},
            // Sanitizer builds: the shim is loaded ahead of the sanitizer's runtime.
            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

}  // namespace gptmend::test
