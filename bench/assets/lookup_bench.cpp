// Lookup costs beside a memcpy of the same bytes into a buffer allocated beforehand, measured
// in the same run as interleaved pairs of batches:
//   - a lookup of the non-HTML entry nearest 1 KB and of the entry chunk: at most 2 x memcpy;
//   - an HTML answer for "/" (the start page and its policy, both owned by the answer): shown
//     beside a memcpy of the page and its policy.
// Each figure is the median over the pairs; the ratio is the median of the pairs' ratios.
//
//   bench_assets_lookup [pairs]     default 41

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webapp/assets/asset_lookup.hpp"
#include "platform/webapp/assets/generated_asset_table.hpp"

namespace {

using platform::webapp::AssetEntry;
using platform::webapp::AssetTable;
using Clock = std::chrono::steady_clock;

AssetTable const& table() { return platform::webapp::generated_asset_table(); }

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

// Nanoseconds per call of `f` over `n` calls.
template <typename F>
double batch_ns(F& f, std::size_t n) {
  auto const start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(n);
}

// Calls per batch so that a batch of `f` lasts about 2 ms, far above the clock's resolution.
template <typename F>
std::size_t calls_per_batch(F& f) {
  std::size_t n = 1;
  while (batch_ns(f, n) * static_cast<double>(n) < 2e6 && n < (std::size_t{1} << 30)) n *= 2;
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double base_ns;
  double subject_ns;
  double ratio;
};

// Interleaved pairs of batches, the order within a pair alternating.
template <typename Base, typename Subject>
Figures measure(Base base, Subject subject, int pairs) {
  std::size_t const nb = calls_per_batch(base);
  std::size_t const ns = calls_per_batch(subject);
  std::vector<double> b, s, r;
  for (int i = 0; i < pairs; ++i) {
    double x = 0, y = 0;
    if (i % 2 == 0) {
      x = batch_ns(base, nb);
      y = batch_ns(subject, ns);
    } else {
      y = batch_ns(subject, ns);
      x = batch_ns(base, nb);
    }
    b.push_back(x);
    s.push_back(y);
    r.push_back(y / x);
  }
  return {median(b), median(s), median(r)};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

void report_entry(char const* what, AssetEntry const* e, int pairs) {
  std::vector<char> buffer(e->size);
  auto copy = [&] {
    std::memcpy(buffer.data(), e->data, e->size);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  };
  std::string const path(e->key);
  auto look = [&] {
    auto answer = platform::webapp::lookup_asset(table(), configured(), true, path);
    benchmark::DoNotOptimize(answer->body().data());
    benchmark::ClobberMemory();
  };
  Figures const f = measure(copy, look, pairs);
  std::printf(
      "lookup of %-11s %-40.*s %9zu bytes: %10.1f ns, memcpy %10.1f ns: %6.3f x; target <= 2 x:"
      " %s\n",
      what, static_cast<int>(e->key.size()), e->key.data(), e->size, f.subject_ns, f.base_ns,
      f.ratio, f.ratio <= 2 ? "met" : "MISSED");
}

void report_html(int pairs) {
  auto const answer = platform::webapp::lookup_asset(table(), configured(), true, "/");
  std::size_t const size = answer->body().size() + answer->csp->size();
  std::vector<char> buffer(size);
  std::string const bytes = std::string(answer->body()) + *answer->csp;
  auto copy = [&] {
    std::memcpy(buffer.data(), bytes.data(), size);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  };
  auto look = [&] {
    auto a = platform::webapp::lookup_asset(table(), configured(), true, "/");
    benchmark::DoNotOptimize(a->body().data());
    benchmark::DoNotOptimize(a->csp->data());
    benchmark::ClobberMemory();
  };
  Figures const f = measure(copy, look, pairs);
  std::printf(
      "HTML answer of \"/\" (page %zu bytes, %zu script hashes, policy %zu characters): %.3f us,"
      " memcpy of page and policy %.3f us: %.2f x\n",
      answer->body().size(), table().global_script_hashes.size(), answer->csp->size(),
      f.subject_ns / 1000, f.base_ns / 1000, f.ratio);
}

}  // namespace

int main(int argc, char** argv) {
  int const pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;
  AssetEntry const* small = kilobyte_entry();
  AssetEntry const* chunk = entry_chunk();
  if (small == nullptr || chunk == nullptr) {
    std::fprintf(stderr, "bench_assets_lookup: the table has no script chunk or no asset\n");
    return 1;
  }
  std::printf("load average before: %s; %d interleaved pairs per figure\n", load_average().c_str(),
              pairs);
  report_entry("1 KB", small, pairs);
  report_entry("entry chunk", chunk, pairs);
  report_html(pairs);
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
