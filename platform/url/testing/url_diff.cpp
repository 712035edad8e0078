#include "platform/url/testing/url_diff.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <thread>

#include "platform/url/url.hpp"

extern char** environ;

namespace platform::url::testing {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }
bool chance(Rng& rng, unsigned percent) { return pick(rng, 100) < percent; }

template <std::size_t N>
std::string_view one_of(Rng& rng, const std::array<std::string_view, N>& items) {
  return items[pick(rng, N)];
}

// Text outside ASCII whose UTS #46 status is the same in every Unicode version since 6.0:
// letters mapped or kept, a deviation (ß), ignored (soft hyphen), joiners, right-to-left
// letters, a symbol, a compatibility form, a combining mark and a full stop that maps to ".".
constexpr std::array<std::string_view, 18> kUnicode = {
    "\u00e9", "\u00df", "\u00dc", "\u03a9", "\u044f", "\u4e2d", "\uff21", "\u3002", "\u00ad",
    "\u2665", "\u2460", "\ufb01", "\u0301", "\u200c", "\u200d", "\u0627", "\u0644", "\u05d0"};

constexpr std::array<std::string_view, 14> kSchemes = {"http",
                                                       "https",
                                                       "HTTP",
                                                       "ws",
                                                       "wss",
                                                       "ftp",
                                                       "file",
                                                       "foo",
                                                       "a+b-c.d",
                                                       "mailto",
                                                       "tidewarden-lensdeck",
                                                       "javascript",
                                                       "1x",
                                                       "h t"};

constexpr std::array<std::string_view, 9> kSlashes = {"",    "/",  "//",  "//",  "//",
                                                      "///", "\\", "/\\", "\\\\"};

// Right-to-left letters are kept out of hosts: node 20 does not apply CheckBidi.
constexpr std::size_t kUnicodeLeftToRight = 15;
static_assert(kUnicode[kUnicodeLeftToRight] == "\u0627");

std::string text(Rng& rng, std::initializer_list<std::string_view> extra, std::size_t max_len,
                 bool in_host = false) {
  static constexpr std::array<std::string_view, 16> kCommon = {
      "a", "Z", "0", "9", "-", ".", "_", "~", "%41", "%2e", "%zz", "%", " ", "\"", "'", "<"};
  std::string s;
  const std::size_t len = pick(rng, max_len + 1);
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t k = pick(rng, 10);
    if (k < 5) {
      s += kCommon[pick(rng, kCommon.size())];
    } else if (k < 7 && extra.size() > 0) {
      s += *(extra.begin() + static_cast<std::ptrdiff_t>(pick(rng, extra.size())));
    } else if (k < 8) {
      s +=
          in_host ? kUnicode[pick(rng, kUnicodeLeftToRight)] : kUnicode[pick(rng, kUnicode.size())];
    } else {
      s.push_back(static_cast<char>('a' + pick(rng, 26)));
    }
  }
  return s;
}

std::string number(Rng& rng) {
  const unsigned v = static_cast<unsigned>(pick(rng, 10) < 7 ? pick(rng, 300) : rng() % 5000000000);
  char buf[32];
  switch (pick(rng, 4)) {
    case 0:
      std::snprintf(buf, sizeof buf, "0x%x", v);
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "0%o", v);
      break;
    default:
      std::snprintf(buf, sizeof buf, "%u", v);
  }
  return buf;
}

std::string ipv6(Rng& rng) {
  std::string s = "[";
  const std::size_t pieces = 1 + pick(rng, 8);
  const std::size_t compress = chance(rng, 60) ? pick(rng, pieces + 1) : pieces + 1;
  for (std::size_t i = 0; i < pieces; ++i) {
    if (i == compress)
      s += "::";
    else if (i > 0)
      s += ":";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x",
                  static_cast<unsigned>(pick(rng, 10) < 4 ? 0 : rng() % 0x10000));
    s += buf;
  }
  if (compress == pieces) s += "::";
  if (chance(rng, 15)) s += ":1.2.3." + std::to_string(pick(rng, 300));
  if (chance(rng, 5)) s += one_of<4>(rng, {":::", "g", "%31", " "});
  return s + (chance(rng, 97) ? "]" : "");
}

std::string host(Rng& rng) {
  switch (pick(rng, 10)) {
    case 0:
      return "";
    case 1:
    case 2: {
      std::string s;
      const std::size_t parts = 1 + pick(rng, 5);
      for (std::size_t i = 0; i < parts; ++i) s += (i ? "." : "") + number(rng);
      return chance(rng, 20) ? s + "." : s;
    }
    case 3:
      return ipv6(rng);
    default: {
      std::string s;
      const std::size_t labels = 1 + pick(rng, 3);
      for (std::size_t i = 0; i < labels; ++i) {
        if (i) s += ".";
        s += text(rng, {"A", "b", "-", "%C3%A9", "%00", "^", "|", "@", "%2F", "xn"}, 6, true);
      }
      return s;
    }
  }
}

std::string path(Rng& rng) {
  static constexpr std::array<std::string_view, 14> kSegments = {
      "",    ".",  "..", "%2e", ".%2E",   "%2e%2e", "a",
      "A b", "C|", "c:", "%41", "\u00e9", "x?y",    "{`}"};
  std::string s;
  const std::size_t n = pick(rng, 5);
  for (std::size_t i = 0; i < n; ++i) {
    s += chance(rng, 80) ? "/" : "\\";
    s += chance(rng, 50) ? std::string(kSegments[pick(rng, kSegments.size())])
                         : text(rng, {"/", "\\", ";", "=", "|", "[", "]"}, 4);
  }
  return s;
}

std::string noise(Rng& rng) {
  static constexpr std::array<std::string_view, 6> kNoise = {" ", "\t", "\n", "\r", "\x01", "\x1f"};
  std::string s;
  while (chance(rng, 20)) s += kNoise[pick(rng, kNoise.size())];
  return s;
}

std::string candidate(Rng& rng) {
  std::string s = noise(rng);
  s += kSchemes[pick(rng, kSchemes.size())];
  s += ":";
  const std::string_view slashes = kSlashes[pick(rng, kSlashes.size())];
  s += slashes;
  if (!slashes.empty() || chance(rng, 20)) {
    if (chance(rng, 15)) {
      s += text(rng, {":", "@", "/"}, 5);
      if (chance(rng, 50)) s += ":" + text(rng, {":", "@"}, 5);
      s += "@";
    }
    s += host(rng);
    if (chance(rng, 20)) {
      s += ":";
      s += chance(rng, 90) ? std::to_string(pick(rng, 10) < 8 ? pick(rng, 1000) : rng() % 100000)
                           : text(rng, {}, 2);
    }
  } else {
    s += text(rng, {"/", ":"}, 6, true);  // the host of a special URL
  }
  s += path(rng);
  if (chance(rng, 30)) s += "?" + text(rng, {"#", "?", "&", "=", "`", "{"}, 6);
  if (chance(rng, 20)) s += "#" + text(rng, {"#", "?", "`", "{"}, 6);
  // Tabs and newlines inside, controls and spaces around.
  if (chance(rng, 10)) {
    std::size_t at = pick(rng, s.size() + 1);
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    s.insert(at, one_of<3>(rng, {"\t", "\n", "\r"}));
  }
  return s + noise(rng);
}

// Rules where node 20 (its URL parser is ada 2.9) departs from the current URL Standard, which
// this parser and the web-platform-tests data follow. Inputs that touch them are left out:
// - "^" is escaped in paths now;
// - a space just before the query or fragment of an opaque path is escaped now;
// - an ASCII domain is only lowercased now, so labels such as "xn--a" are no longer checked;
// - in a non-special URL, a ".." segment that empties the path leaves the path "/" (node
//   drops it: "foo://h/.." gives "foo://h");
// - a path segment that begins like a drive letter ("a:b") is removed by ".." like any other
//   (node keeps it: "file:///a:b/.." gives "file:///a:b/");
// - "." and ".." segments after a segment that begins with "." are resolved (node keeps them:
//   "http://h/a/.b/." gives "http://h/a/.b/.");
// - CheckBidi (node accepts "nZ\u0644"): no right-to-left letters in hosts.
bool touches_changed_rules(std::string_view input) {
  std::string s;
  for (char c : input) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (s.find("xn--") != std::string::npos || s.find('^') != std::string::npos) return true;
  const std::size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  const bool dot_segments = s.find("/.") != std::string::npos ||
                            s.find("\\.") != std::string::npos ||
                            s.find("%2e") != std::string::npos;
  for (std::size_t i = 0; dot_segments && i + 2 < s.size(); ++i) {
    if ((s[i] == '/' || s[i] == '\\') && s[i + 1] == '.' &&
        std::string_view("./\\?#").find(s[i + 2]) == std::string_view::npos) {
      return true;  // a segment such as ".a" beside dot segments
    }
  }
  for (std::size_t i = 1; dot_segments && i + 1 < s.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(s[i])) && (s[i + 1] == ':' || s[i + 1] == '|') &&
        (s[i - 1] == '/' || s[i - 1] == '\\' || s[i - 1] == ':')) {
      return true;  // a drive-letter-like segment
    }
  }
  std::string_view scheme = std::string_view(s).substr(0, colon);
  while (!scheme.empty() && static_cast<unsigned char>(scheme.front()) <= 0x20) {
    scheme.remove_prefix(1);
  }
  for (std::string_view special : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (scheme != special) continue;
    // The stretch that becomes the host: right-to-left letters (lead bytes 0xD6 to 0xDB).
    std::size_t begin = colon + 1, slashes = 0;
    while (begin < s.size() && (s[begin] == '/' || s[begin] == '\\')) ++begin, ++slashes;
    if (special == "file" && slashes < 2) return false;
    const std::size_t end = s.find_first_of("/\\?#", begin);
    for (std::size_t i = begin; i < std::min(end, s.size()); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0xD6 && b <= 0xDB) return true;
    }
    return false;
  }
  for (std::string_view dots : {"/..", "/.%2e", "/%2e.", "/%2e%2e"}) {
    for (std::size_t at = s.find(dots); at != std::string::npos; at = s.find(dots, at + 1)) {
      const std::size_t end = at + dots.size();
      if (end == s.size() || s[end] == '?' || s[end] == '#' ||
          static_cast<unsigned char>(s[end]) <= 0x20) {
        return true;  // a ".." that may empty the path
      }
    }
  }
  if (s.compare(colon + 1, 1, "/") == 0) return false;
  const std::size_t end = s.find_first_of("?#", colon);
  return end != std::string::npos && s[end - 1] == ' ';  // a space that ends an opaque path
}

// Minimal JSON string coding for the pipe: inputs are UTF-8, answers are ASCII.
void append_json(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::optional<std::string> parse_json_answer(std::string_view line) {
  if (line == "null") return std::string("failure");
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      if (i + 2 >= line.size()) return std::nullopt;
      c = line[++i];
      if (c == 'u') {
        if (i + 4 >= line.size()) return std::nullopt;
        const unsigned v =
            static_cast<unsigned>(std::stoul(std::string(line.substr(i + 1, 4)), nullptr, 16));
        if (v >= 0x80) return std::nullopt;
        out.push_back(static_cast<char>(v));
        i += 4;
        continue;
      }
      if (c == 'n') c = '\n';
      if (c == 't') c = '\t';
      if (c == 'r') c = '\r';
    }
    out.push_back(c);
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string generate_input(std::mt19937_64& rng) {
  while (true) {
    std::string s = candidate(rng);
    if (!touches_changed_rules(s)) return s;
  }
}

DiffResult run_differential(
    std::uint64_t count, std::uint64_t seed, const std::string& oracle_script,
    const std::function<void(std::string_view, std::string_view, std::string_view)>& on_mismatch) {
  DiffResult result;
  ::signal(SIGPIPE, SIG_IGN);  // a node that dies shows as a short answer, not a signal here
  int to_node[2], from_node[2];
  if (::pipe(to_node) != 0 || ::pipe(from_node) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_node[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_node[1], 1);
  for (int fd : {to_node[0], to_node[1], from_node[0], from_node[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::string script = oracle_script;
  char node_name[] = "node";
  char* argv[] = {node_name, script.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_node[0]);
  ::close(from_node[1]);
  if (rc != 0) {
    ::close(to_node[1]);
    ::close(from_node[0]);
    result.error = std::string("cannot start node: ") + std::strerror(rc);
    return result;
  }

  // The writer and the reader run the same generator from the same seed, so the reader knows
  // each input without a queue between them.
  std::thread writer([&, fd = to_node[1]] {
    Rng rng(seed);
    std::string batch;
    for (std::uint64_t i = 0; i < count; ++i) {
      append_json(batch, generate_input(rng));
      batch.push_back('\n');
      if (batch.size() > 1 << 16 || i + 1 == count) {
        if (!write_all(fd, batch)) break;
        batch.clear();
      }
    }
    ::close(fd);
  });

  FILE* answers = ::fdopen(from_node[0], "r");
  Rng rng(seed);
  char* line = nullptr;
  std::size_t capacity = 0;
  for (; result.compared < count; ++result.compared) {
    const ssize_t n = ::getline(&line, &capacity, answers);
    if (n <= 0) {
      result.error = "node stopped answering after " + std::to_string(result.compared) + " inputs";
      break;
    }
    const std::string input = generate_input(rng);
    std::string_view text(line, static_cast<std::size_t>(n));
    if (text.ends_with('\n')) text.remove_suffix(1);
    const auto theirs = parse_json_answer(text);
    if (!theirs) {
      result.error = "unreadable answer from node: " + std::string(text);
      break;
    }
    const auto url = parse(input);
    const std::string ours = url ? std::string(url->href()) : std::string("failure");
    if (ours != *theirs) {
      ++result.mismatches;
      on_mismatch(input, ours, *theirs);
    }
  }
  std::free(line);
  if (!result.error.empty()) ::kill(pid, SIGKILL);  // unblocks a writer stuck on a full pipe
  writer.join();
  std::fclose(answers);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

}  // namespace platform::url::testing
