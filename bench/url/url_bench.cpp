// Parse + serialize throughput of platform::url over the inputs without a base URL in
// urltestdata.json, split into ASCII inputs (the target: at most 250 ns per URL, and no heap
// allocation besides the result's own buffer) and inputs outside ASCII (domain to ASCII).
// Heap allocations are counted by a replaced operator new.

#include <benchmark/benchmark.h>

#include <boost/json/src.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "platform/url/url.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

// GCC pairs the replaced operator new with its own and warns about free(); the pair below is
// consistent (malloc and free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Inputs {
  std::vector<std::string> ascii, other;
};

const Inputs& inputs() {
  static const Inputs loaded = [] {
    Inputs in;
    const auto path = std::filesystem::path(LENSDECK_URL_TESTDATA) / "urltestdata.json";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "bench_url: cannot read %s\n", path.c_str());
      std::exit(1);
    }
    std::stringstream text;
    text << file.rdbuf();
    const boost::json::value data = boost::json::parse(text.str());
    for (const auto& entry : data.as_array()) {
      if (!entry.is_object()) continue;
      const auto& c = entry.as_object();
      if (c.contains("base") && !c.at("base").is_null()) continue;
      std::string input(c.at("input").as_string());
      bool ascii = true;
      for (char ch : input) ascii &= static_cast<unsigned char>(ch) < 0x80;
      (ascii ? in.ascii : in.other).push_back(std::move(input));
    }
    return in;
  }();
  return loaded;
}

// The allocations a pass must make: one for each result whose text (href or error message)
// does not fit the string's inline buffer.
std::uint64_t own_buffers(const std::vector<std::string>& set) {
  std::uint64_t n = 0;
  for (const auto& input : set) {
    const auto url = platform::url::parse(input);
    const std::size_t size = url ? url->href().size() : url.error().message.size();
    n += size > std::string().capacity();
  }
  return n;
}

void run(benchmark::State& state, const std::vector<std::string>& set) {
  const std::uint64_t own = own_buffers(set);  // also warms the per-thread scratch buffers
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    for (const auto& input : set) {
      auto url = platform::url::parse(input);
      benchmark::DoNotOptimize(url);
      if (url) benchmark::DoNotOptimize(url->href().data());
    }
  }
  const double urls = static_cast<double>(set.size()) * static_cast<double>(state.iterations());
  const double allocs = static_cast<double>(allocations.load() - before);
  state.counters["urls"] = static_cast<double>(set.size());
  state.counters["ns/url"] = benchmark::Counter(
      static_cast<double>(set.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs/url"] = allocs / urls;
  state.counters["extra_allocs/url"] =
      (allocs - static_cast<double>(own) * static_cast<double>(state.iterations())) / urls;
}

void BM_ParseSerializeAscii(benchmark::State& state) { run(state, inputs().ascii); }
void BM_ParseSerializeNonAscii(benchmark::State& state) { run(state, inputs().other); }

// The deep-link navigation: the pathname setter on the window's current URL.
void BM_SetPathname(benchmark::State& state) {
  const auto base = platform::url::parse("app://localhost/index.html?mode=standalone#top");
  for (auto _ : state) {
    auto url = *base;
    benchmark::DoNotOptimize(url.set_pathname("dash//127.0.0.1/3000/calls"));
    benchmark::DoNotOptimize(url.href().data());
  }
}

}  // namespace

BENCHMARK(BM_ParseSerializeAscii);
BENCHMARK(BM_ParseSerializeNonAscii);
BENCHMARK(BM_SetPathname);
BENCHMARK_MAIN();
