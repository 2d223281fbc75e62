// tarvel check of one bundle (ZamComp unless named), as a person runs it:
// the whole command, scan and helpers included, with no display so that the
// editor step is skipped. Prints each run's time, the median, and the median
// of each step, which says where the time goes.
//
//     bench_check [bundle] [runs]
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs tarvel check --json on the bundle; its standard output, or nothing
// when it did not exit with 0.
bool runCheck(const std::string& bundle, std::string& out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string tarvel = TV3_TARVEL_PATH, check = "check", json = "--json", path = bundle;
    char* argv[] = {tarvel.data(), check.data(), json.data(), path.data(), nullptr};
    // No display: the editor step is skipped, as it is on a server.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, tarvel.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return false;
    }
    out.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string bundle = argc > 1 ? argv[1] : "/usr/lib/vst3/ZamComp.vst3";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    std::vector<double> times;
    std::map<std::string, std::vector<double>> steps;
    std::vector<std::string> order;
    for (int i = 0; i < runs; ++i) {
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = runCheck(bundle, out);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            std::fprintf(stderr, "bench_check: tarvel check %s did not pass\n%s", bundle.c_str(), out.c_str());
            return 1;
        }
        times.push_back(seconds);
        std::printf("run %d: %.3f s\n", i + 1, seconds);
        const nlohmann::ordered_json report = nlohmann::ordered_json::parse(out);
        for (const auto& c : report["classes"]) {
            for (const auto& [name, step] : c["steps"].items()) {
                if (steps.find(name) == steps.end()) order.push_back(name);
                steps[name].push_back(step["seconds"].get<double>());
            }
        }
    }
    std::printf("tarvel check %s, no editor step, %d runs: median %.3f s (min %.3f, max %.3f)\n", bundle.c_str(), runs,
                median(times), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()));
    std::printf("median per step:");
    for (const std::string& name : order) std::printf(" %s %.3f", name.c_str(), median(steps[name]));
    std::printf(" s\n");
    return 0;
}
