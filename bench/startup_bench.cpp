// Whole-process timings of quillmast runs that never reach the network and
// of one that fails to connect (which loads the HTTP stack). Run on demand:
//   cmake -S . -B build -DQM_BENCH=ON && cmake --build build --target startup_bench
//   build/bench/startup_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

void runOnce(benchmark::State& state, std::vector<std::string> args) {
    args.insert(args.begin(), QM_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, QM_BINARY, &fa, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        int status;
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
}

void BM_Version(benchmark::State& s) { runOnce(s, {"version"}); }
void BM_Help(benchmark::State& s) { runOnce(s, {"help"}); }
void BM_WhoamiRefused(benchmark::State& s) {
    runOnce(s, {"--server", "http://127.0.0.1:1", "--api-key", "k", "whoami"});
}

BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Help)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhoamiRefused)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
