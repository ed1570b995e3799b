#include "CliRun.h"

#include <csignal>

#include <fcntl.h>
#include <fstream>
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

Result Program(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& folder,
               const std::string& input, const Env& env) {
    const std::string in = folder / ".stdin", out = folder / ".stdout", err = folder / ".stderr";
    std::ofstream(in, std::ios::binary) << input;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        // The program starts as from a terminal's shell, whatever the test runner inherited: a runner
        // started in the background by a script has SIGINT ignored, which the program would keep.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::dup2(::open(in.c_str(), O_RDONLY), 0);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0, Slurp(out),
             Slurp(err)};
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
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
