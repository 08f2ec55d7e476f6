// Reader and writer throughput on generated replies, against the first
// (std::map based) reader and writer kept in tests/support/json_reference.*.
// MB/s is over the reply's own size throughout (Google Benchmark's CPU
// time: the machines are shared), so the per-MB cost of 1x, 4x and 16x the
// base listing can be compared directly.
#include <benchmark/benchmark.h>

#include <string>

#include "base/reply_buffer.hpp"
#include "documents.hpp"
#include "json/json.hpp"
#include "support/json_reference.hpp"

namespace {

// The base listing: 15,625 projects (about 3.6 MB); 16x is the 57 MB reply.
constexpr size_t kBaseProjects = 15625;

const std::string& document(int which) {
    static const std::string whoami = qm::bench::whoamiReply();
    static const std::string detail = qm::bench::projectDetailReply();
    static std::string listings[17];
    if (which == -1) return whoami;
    if (which == -2) return detail;
    std::string& l = listings[which];
    if (l.empty()) l = qm::bench::projectsReply(kBaseProjects * static_cast<size_t>(which));
    return l;
}

void setLabel(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

// The program decodes a reply in the buffer it arrived in; a large copy
// of it is made outside the timing (small ones are copied within it).
void read(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    bool large = text.size() > (1 << 20);
    for (auto _ : state) {
        if (large) {
            state.PauseTiming();
            std::string buffer;
            qm::reserveReply(buffer, text.size());
            buffer.assign(text);
            state.ResumeTiming();
            auto v = qm::parseJSON(std::move(buffer));
            benchmark::DoNotOptimize(v);
            state.PauseTiming();
            v.reset();
            state.ResumeTiming();
        } else {
            auto v = qm::parseJSON(text);
            benchmark::DoNotOptimize(v);
        }
    }
    setLabel(state, text);
}

void writeIndented(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    auto v = qm::parseJSON(text);
    // As JSON output does: into one buffer, handed on every 128 KiB.
    static size_t written;
    std::string out;
    for (auto _ : state) {
        written = 0;
        out.clear();
        qm::writeIndented(
            v->root(), out, [](std::string_view piece) { written += piece.size(); }, 128 << 10);
        written += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    setLabel(state, text);
    state.counters["out_bytes"] = static_cast<double>(written);
}

void writeCompact(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    auto v = qm::parseJSON(text);
    for (auto _ : state) benchmark::DoNotOptimize(qm::writeCompact(v->root()));
    setLabel(state, text);
}

void referenceRead(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto v = qm::reference::parseJSON(text);
        benchmark::DoNotOptimize(v);
    }
    setLabel(state, text);
}

void referenceWriteIndented(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    auto v = qm::reference::parseJSON(text);
    for (auto _ : state) benchmark::DoNotOptimize(qm::reference::writeIndented(*v));
    setLabel(state, text);
}

// Arguments: -1 whoami (200 B), -2 project detail (5 KB), 1/4/16 the listing.
void documents(benchmark::internal::Benchmark* b) {
    for (int which : {-1, -2, 1, 4, 16}) b->Arg(which);
    b->Unit(benchmark::kMicrosecond);
}
void listingsOnly(benchmark::internal::Benchmark* b) {
    for (int which : {-1, -2, 16}) b->Arg(which);
    b->Unit(benchmark::kMicrosecond);
}
void smallOnly(benchmark::internal::Benchmark* b) {
    for (int which : {-1, -2}) b->Arg(which);
    b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(read)->Apply(documents);
BENCHMARK(writeIndented)->Apply(documents);
BENCHMARK(writeCompact)->Apply(smallOnly);
BENCHMARK(referenceRead)->Apply(listingsOnly);
BENCHMARK(referenceWriteIndented)->Apply(listingsOnly);

BENCHMARK_MAIN();
