#pragma once

// Helpers shared by the tests of the asset table and its lookup.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::webapp::testing {

inline std::filesystem::path fixture_dir() { return LENSDECK_ASSETS_FIXTURE_DIR; }

inline std::string read_file(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Output of a shell command, or the empty text when it cannot be started.
inline std::string run(std::string const& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

/// The policy hash source of a file's bytes, computed by openssl rather than by our code.
inline std::string openssl_hash_source(std::filesystem::path const& file) {
  std::string digest = run("openssl dgst -sha256 -binary '" + file.string() + "' | base64 -w0");
  return "'sha256-" + digest + "'";
}

/// The same for a text, written to a scratch file first.
inline std::string openssl_hash_source_of_text(std::string_view text) {
  auto const file = std::filesystem::temp_directory_path() /
                    ("lensdeck_assets_hash_" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << text;
  std::string source = openssl_hash_source(file);
  std::filesystem::remove(file);
  return source;
}

/// A policy text split into its directives, in order: (name, sources text).
inline std::vector<std::pair<std::string, std::string>> directives(std::string_view policy) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!policy.empty()) {
    std::size_t end = policy.find("; ");
    std::string_view d = policy.substr(0, end);
    std::size_t const space = d.find(' ');
    out.emplace_back(std::string(d.substr(0, space)),
                     space == std::string_view::npos ? "" : std::string(d.substr(space + 1)));
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 2);
  }
  return out;
}

inline std::map<std::string, std::string> directive_map(std::string_view policy) {
  std::map<std::string, std::string> out;
  for (auto& [name, sources] : directives(policy)) out.emplace(name, sources);
  return out;
}

}  // namespace platform::webapp::testing
