// url_fuzz_driver [count]: feeds the fuzz target `count` inputs (default 20000) without
// libFuzzer: inputs of the differential grammar and fixed seeds, mutated byte-wise. The same
// count always gives the same inputs. Exits 0 when the target never aborted.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/testing/url_diff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string current;  // the input being run, for the abort report

// Writes the input that broke a property as escaped bytes, then lets the abort proceed.
extern "C" void report_input(int) {
  static const char kHex[] = "0123456789abcdef";
  const char head[] = "url_fuzz_driver: property broken by input \"";
  ::write(2, head, sizeof head - 1);
  for (unsigned char c : current) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      ::write(2, &c, 1);
    } else {
      const char e[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      ::write(2, e, 4);
    }
  }
  ::write(2, "\"\n", 2);
  ::signal(SIGABRT, SIG_DFL);
}

constexpr std::string_view kSeeds[] = {
    "http://user:pass@example.com:8080/a/b/../c?q=1#f",
    "https://[::ffff:192.168.0.1]/",
    "http://0x7f.0.0.1./",
    "file:///C|/dir/../x",
    "file://localhost/etc",
    "foo://h/./..//x?#",
    "foo:/.//p",
    "mailto:a b ?c#d",
    "tidewarden-lensdeck://dash/127.0.0.1/3000",
    "http://xn--nxasmm1c.example/",
    "http://\xce\xb2\xcf\x8c\xce\xbb\xce\xbf\xcf\x82.com/",
    "http://\xd9\x84\xd8\xa7.example/",
    "ws://a%2Eb/%zz",
};

constexpr char kInteresting[] = {'\0', '\t', '\n',   ' ',    '%',    '/',    '\\',
                                 ':',  '@',  '[',    ']',    '.',    '?',    '#',
                                 '0',  'x',  '\x80', '\xc3', '\xe2', '\xf0', '\xff'};

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& pool) {
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::size_t rounds = pick(5);
  for (std::size_t r = 0; r < rounds; ++r) {
    switch (pick(5)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)),
                 kInteresting[pick(sizeof kInteresting)]);
        break;
      case 2:
        if (!s.empty()) {
          const std::size_t at = pick(s.size());
          s.erase(at, pick(s.size() - at) + 1);
        }
        break;
      case 3:
        if (!s.empty()) {
          const std::size_t at = pick(s.size());
          s.insert(pick(s.size() + 1), s.substr(at, pick(8) + 1));
        }
        break;
      default: {
        const std::string& other = pool[pick(pool.size())];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::mt19937_64 rng(0x75726c);
  std::vector<std::string> pool(std::begin(kSeeds), std::end(kSeeds));
  for (int i = 0; i < 200; ++i) pool.push_back(platform::url::testing::generate_input(rng));
  ::signal(SIGABRT, report_input);
  for (unsigned long i = 0; i < count; ++i) {
    current = pool[static_cast<std::size_t>(rng() % pool.size())];
    if (i >= pool.size()) current = mutate(std::move(current), rng, pool);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
  }
  std::printf("url_fuzz_driver: %lu inputs, no property broken\n", count);
  return 0;
}
