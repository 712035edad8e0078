// bench_url_ada: parse + serialize with platform::url and with ada (url_aggregator), built with
// the same compiler and flags, in one process, over two sets:
//   - 10,000 realistic web addresses from a seeded generator (and, apart, its ASCII ones);
//   - the inputs without a base URL of the web-platform-tests data in platform/url/testdata.
// Samples of the two parsers alternate (ABBA order) round after round. A sample is the calling
// thread's CPU time for one pass over a set, or for as many passes as take about 1 ms, so that
// time spent descheduled on a shared machine counts for neither side. Each figure is a median of
// the samples; the ratio is ours over ada's, beside the target: at most 1.0 x.
//
//   bench_url_ada [rounds]    default 301

#include <ada.h>
#include <stdlib.h>
#include <time.h>

#include <boost/json/src.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/url/realistic_urls.hpp"
#include "platform/url/testing/surrogates.hpp"
#include "platform/url/url.hpp"

namespace {

constexpr std::uint64_t kSeed = 20261215;
constexpr std::size_t kRealistic = 10000;

// Keeps the compiler from dropping a result that nothing reads.
template <class T>
void keep(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

std::size_t ours(const std::vector<std::string>& set) {
  std::size_t bytes = 0;
  for (const std::string& input : set) {
    auto url = platform::url::parse(input);
    if (url) bytes += url->href().size();
    keep(url);
  }
  return bytes;
}

std::size_t theirs(const std::vector<std::string>& set) {
  std::size_t bytes = 0;
  for (const std::string& input : set) {
    auto url = ada::parse<ada::url_aggregator>(input);
    if (url) bytes += url->get_href().size();
    keep(url);
  }
  return bytes;
}

std::vector<std::string> wpt_without_base() {
  const auto path = std::filesystem::path(LENSDECK_URL_TESTDATA) / "urltestdata.json";
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "bench_url_ada: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> inputs;
  const boost::json::value data =
      boost::json::parse(platform::url::testing::paired_surrogates_only(text.str()));
  for (const auto& entry : data.as_array()) {
    if (!entry.is_object()) continue;
    const auto& c = entry.as_object();
    if (c.contains("base") && !c.at("base").is_null()) continue;
    inputs.emplace_back(c.at("input").as_string());
  }
  return inputs;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Set {
  Set(const char* name, std::vector<std::string> inputs) : name(name), inputs(std::move(inputs)) {}
  const char* name;
  std::vector<std::string> inputs;
  std::size_t repeat = 1;               // passes per sample
  std::vector<double> ours_ns, ada_ns;  // per URL, one entry a sample
};

double cpu_now_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double time_pass(const Set& set,
                 const std::function<std::size_t(const std::vector<std::string>&)>& f) {
  const double start = cpu_now_ns();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < set.repeat; ++i) bytes += f(set.inputs);
  const double end = cpu_now_ns();
  keep(bytes);
  return (end - start) / static_cast<double>(set.repeat * set.inputs.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
  }
}

// How many inputs the two parsers answer alike: both fail, or both give the same href.
void print_agreement(const Set& set) {
  std::size_t same = 0;
  std::string first_difference;
  for (const std::string& input : set.inputs) {
    const auto a = platform::url::parse(input);
    const auto b = ada::parse<ada::url_aggregator>(input);
    const bool alike = a.has_value() == b.has_value() && (!a || a->href() == b->get_href());
    same += alike;
    if (!alike && first_difference.empty()) first_difference = input;
  }
  std::printf(
      "  %-22s %zu inputs, %zu ASCII, answered alike by both: %zu", set.name, set.inputs.size(),
      static_cast<std::size_t>(std::count_if(set.inputs.begin(), set.inputs.end(),
                                             [](const std::string& s) { return is_ascii(s); })),
      same);
  if (!first_difference.empty()) {
    std::printf(" (first that differs: \"%s\")", first_difference.c_str());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 301;
  std::vector<Set> sets;
  sets.push_back({"realistic", lensdeck::bench::realistic_urls(kRealistic, kSeed)});
  Set ascii{"realistic, ASCII only", {}};
  for (const std::string& s : sets[0].inputs) {
    if (is_ascii(s)) ascii.inputs.push_back(s);
  }
  sets.push_back(std::move(ascii));
  sets.push_back({"wpt without base", wpt_without_base()});

  std::printf("bench_url_ada: platform::url against ada %s (url_aggregator), %d rounds\n",
              ADA_VERSION, rounds);
  print_load("before");
  for (Set& set : sets) {
    print_agreement(set);
    // Warm both parsers and size the samples.
    const double ns = time_pass(set, ours);
    time_pass(set, theirs);
    set.repeat = std::max<std::size_t>(1, static_cast<std::size_t>(1e6 / (ns * set.inputs.size())));
  }

  for (int r = 0; r < rounds; ++r) {
    for (std::size_t s = 0; s < sets.size(); ++s) {
      Set& set = sets[s];
      if ((r + s) % 2 == 0) {
        set.ours_ns.push_back(time_pass(set, ours));
        set.ada_ns.push_back(time_pass(set, theirs));
      } else {
        set.ada_ns.push_back(time_pass(set, theirs));
        set.ours_ns.push_back(time_pass(set, ours));
      }
    }
  }

  std::printf("\n%-22s %12s %12s %8s %14s  %s\n", "set", "ours ns/url", "ada ns/url", "ratio",
              "pair ratios", "target");
  for (const Set& set : sets) {
    std::vector<double> pairs;
    for (std::size_t i = 0; i < set.ours_ns.size(); ++i) {
      pairs.push_back(set.ours_ns[i] / set.ada_ns[i]);
    }
    const double ratio = median(set.ours_ns) / median(set.ada_ns);
    std::printf("%-22s %12.1f %12.1f %7.3fx %13.3fx  <= 1.0 x: %s\n", set.name, median(set.ours_ns),
                median(set.ada_ns), ratio, median(pairs), ratio <= 1.0 ? "met" : "MISSED");
  }
  std::printf(
      "(ratio: median of ours over median of ada's; pair ratios: median of the per-round "
      "ratios)\n");
  print_load("after");
  return 0;
}
