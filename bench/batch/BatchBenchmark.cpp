// How much a batch gains from jobs: `tarvel render --batch` of the same files
// through the same plug-in with --jobs 1 and --jobs 2, start to end (the
// scan, a helper per file and channel, reading and writing every file),
// timed in turns so that a busy spell of the machine falls on both alike.
//
//   bench_batch [--files N] [--seconds S] [--rounds R] [--bundle PATH] [--jobs J]
//
// Prints each round's times and their ratio (J jobs over one), then the
// medians and the spread of the ratio, which should be at most 0.6 for two
// jobs on a machine with two free processors.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Settings {
    int files = 100;
    double seconds = 1;
    int rounds = 5;
    int jobs = 2;
    std::string bundle = "/usr/lib/vst3/ZamComp.vst3";
};

// Runs a shell command; false unless it exited with 0.
bool run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--files") settings.files = std::atoi(value.c_str());
        else if (option == "--seconds") settings.seconds = std::atof(value.c_str());
        else if (option == "--rounds") settings.rounds = std::atoi(value.c_str());
        else if (option == "--jobs") settings.jobs = std::atoi(value.c_str());
        else if (option == "--bundle") settings.bundle = value;
        else {
            std::fprintf(stderr, "usage: bench_batch [--files N] [--seconds S] [--rounds R] [--bundle PATH] [--jobs J]\n");
            return 64;
        }
    }
    if (settings.files < 1 || settings.seconds <= 0 || settings.rounds < 1 || settings.jobs < 1) {
        std::fprintf(stderr, "bench_batch: files, seconds, rounds and jobs must be above 0\n");
        return 64;
    }
    const std::string tarvel = TV3_TARVEL_PATH;
    char pattern[] = "/tmp/bench_batch.XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("bench_batch: mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    fs::create_directories(dir / "in");
    std::string inputs;
    for (int i = 0; i < settings.files; ++i) {
        const std::string in = (dir / "in" / ("take" + std::to_string(i) + ".wav")).string();
        if (!run(tarvel + " tone " + in + " --seconds " + std::to_string(settings.seconds))) {
            std::fprintf(stderr, "bench_batch: tarvel tone failed\n");
            fs::remove_all(dir);
            return 1;
        }
        inputs += " " + in;
    }
    std::printf("%d files of %.3g s (48 kHz stereo, float) through %s\n", settings.files, settings.seconds,
                settings.bundle.c_str());

    // The time of one batch with `jobs` jobs, or a negative number when it failed.
    auto batch = [&](int jobs) {
        const fs::path out = dir / ("out" + std::to_string(jobs));
        fs::remove_all(out);
        fs::create_directories(out);
        const std::string command = tarvel + " render " + settings.bundle + " --batch" + inputs + " --out-dir " +
                                    out.string() + " --jobs " + std::to_string(jobs) + " 2>/dev/null";
        const auto start = std::chrono::steady_clock::now();
        const bool ok = run(command);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        return ok ? spent.count() : -1.0;
    };
    std::vector<double> one, many;
    int status = 0;
    for (int round = 1; round <= settings.rounds && status == 0; ++round) {
        // Alternating which goes first, so that neither always runs second.
        const bool oneFirst = round % 2 == 1;
        const double a = batch(oneFirst ? 1 : settings.jobs);
        const double b = batch(oneFirst ? settings.jobs : 1);
        const double t1 = oneFirst ? a : b, tn = oneFirst ? b : a;
        if (t1 < 0 || tn < 0) {
            std::fprintf(stderr, "bench_batch: a batch failed\n");
            status = 1;
            break;
        }
        one.push_back(t1);
        many.push_back(tn);
        std::printf("round %d: --jobs 1 %.3f s, --jobs %d %.3f s, ratio %.3f\n", round, t1, settings.jobs, tn, tn / t1);
        std::fflush(stdout);
    }
    if (status == 0) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < one.size(); ++i) ratios.push_back(many[i] / one[i]);
        std::printf("median: --jobs 1 %.3f s, --jobs %d %.3f s; ratio per round: median %.3f, from %.3f to %.3f\n",
                    median(one), settings.jobs, median(many), median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    }
    fs::remove_all(dir);
    return status;
}
