// Lookup costs against their targets:
//   - a lookup of a 1 KB asset and of the entry chunk: at most 1.5 x a plain copy of the same
//     bytes + 100 ns;
//   - an HTML answer (the start page with its policy): at most 20 us.
// Google Benchmark prints the runs; the lines after them set each figure beside its target.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "clients/desktop/codegen/asset_gen/generated_asset_table.hpp"
#include "platform/webapp/assets/asset_lookup.hpp"

namespace {

using platform::webapp::AssetEntry;
using platform::webapp::AssetTable;

AssetTable const& table() { return lensdeck::generated::asset_table(); }

platform::webapp::CspMap const& configured() {
  static auto const map = platform::webapp::default_csp_map(
      "https://o0.ingest.reports.invalid/api/4500000000000000/security/"
      "?sentry_key=0123456789abcdef0123456789abcdef");
  return map;
}

// The non-HTML entry whose size is nearest 1 KB.
AssetEntry const* kilobyte_entry() {
  AssetEntry const* best = nullptr;
  auto distance = [](AssetEntry const* e) {
    return e->size > 1024 ? e->size - 1024 : 1024 - e->size;
  };
  for (AssetEntry const& e : table().entries) {
    if (e.key.ends_with(".html")) continue;
    if (best == nullptr || distance(&e) < distance(best)) best = &e;
  }
  return best;
}

// The largest "/assets/index-*.js": the entry chunk.
AssetEntry const* entry_chunk() {
  AssetEntry const* best = nullptr;
  for (AssetEntry const& e : table().entries) {
    if (!e.key.starts_with("/assets/index-") || !e.key.ends_with(".js")) continue;
    if (best == nullptr || e.size > best->size) best = &e;
  }
  return best;
}

void copy_bytes(benchmark::State& state, AssetEntry const* e) {
  for (auto _ : state) {
    std::string copy(reinterpret_cast<char const*>(e->data), e->size);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

void lookup(benchmark::State& state, std::string_view path) {
  for (auto _ : state) {
    auto answer = platform::webapp::lookup_asset(table(), configured(), true, path);
    benchmark::DoNotOptimize(answer->bytes.data());
    benchmark::ClobberMemory();
  }
}

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (Run const& r : runs) {
      if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
};

void report_copy_target(Collector const& c, char const* what, AssetEntry const* e) {
  double const copy = c.ns.at(std::string("copy/") + what);
  double const look = c.ns.at(std::string("lookup/") + what);
  double const target = 1.5 * copy + 100;
  std::printf(
      "lookup of %-11s %-46.*s %9zu bytes: %10.1f ns; target <= 1.5 x copy %.1f ns + 100 ns"
      " = %.1f ns: %s\n",
      what, static_cast<int>(e->key.size()), e->key.data(), e->size, look, copy, target,
      look <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  AssetEntry const* small = kilobyte_entry();
  AssetEntry const* chunk = entry_chunk();
  if (small == nullptr || chunk == nullptr) {
    std::fprintf(stderr, "bench_assets_lookup: the table has no script chunk or no asset\n");
    return 1;
  }
  std::string const small_path(small->key);
  std::string const chunk_path(chunk->key);
  benchmark::RegisterBenchmark("copy/1 KB", copy_bytes, small)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("lookup/1 KB", lookup, small_path)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("copy/entry chunk", copy_bytes, chunk)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("lookup/entry chunk", lookup, chunk_path)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("lookup/html answer", lookup, std::string_view("/"))
      ->Unit(benchmark::kNanosecond);

  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  if (collector.ns.size() < 5) return 0;  // a filter left some out

  auto const answer = platform::webapp::lookup_asset(table(), configured(), true, "/");
  std::printf("\n");
  report_copy_target(collector, "1 KB", small);
  report_copy_target(collector, "entry chunk", chunk);
  double const html = collector.ns.at("lookup/html answer") / 1000;
  std::printf(
      "HTML answer of \"/\" (%zu script hashes, policy %zu characters): %.2f us; target <= 20 us:"
      " %s\n",
      table().global_script_hashes.size(), answer->csp->size(), html,
      html <= 20 ? "met" : "MISSED");
  return 0;
}
