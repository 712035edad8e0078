// lensdeck_context_gen: turns the application configuration, the capability declarations, the
// permission sets and the bundle's .ico file into generated_config.cpp.
//
//   lensdeck_context_gen --config <app.conf.json> --capabilities <dir> --permissions <dir>
//                        --output <file.cpp> [--update-endpoint <url>]... [--update-pubkey <key>]
//                        [--csp-report-uri <url>]
//
// The icon is the entry of "bundle.icon" that ends in ".ico", relative to the configuration
// file. Exits with status 1 and a message on standard error on any fault, so the build stops.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "clients/desktop/codegen/context_gen/app_config.hpp"
#include "clients/desktop/codegen/context_gen/capability_resolver.hpp"
#include "clients/desktop/codegen/context_gen/cpp_writer.hpp"
#include "clients/desktop/codegen/context_gen/ico.hpp"

namespace fs = std::filesystem;
using namespace lensdeck::codegen;

namespace {

int fail(const std::string& message) {
  std::cerr << "lensdeck_context_gen: " << message << '\n';
  return 1;
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

/// The .json files of `dir`, sorted by name so that the output does not depend on the order in
/// which the file system lists them.
bool read_json_files(const fs::path& dir, std::vector<SourceFile>& out, std::string& error) {
  std::error_code ec;
  std::vector<fs::path> paths;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") paths.push_back(it->path());
  }
  if (ec) {
    error = dir.string() + ": " + ec.message();
    return false;
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    SourceFile file{p.filename().string(), {}};
    if (!read_file(p, file.text)) {
      error = p.string() + ": cannot be read";
      return false;
    }
    out.push_back(std::move(file));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path config_path, capabilities_dir, permissions_dir, output_path;
  Overrides overrides;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return fail("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--config") {
      config_path = value;
    } else if (arg == "--capabilities") {
      capabilities_dir = value;
    } else if (arg == "--permissions") {
      permissions_dir = value;
    } else if (arg == "--output") {
      output_path = value;
    } else if (arg == "--update-endpoint") {
      if (!overrides.update_endpoints) overrides.update_endpoints.emplace();
      overrides.update_endpoints->push_back(value);
    } else if (arg == "--update-pubkey") {
      overrides.update_pubkey = value;
    } else if (arg == "--csp-report-uri") {
      overrides.csp_report_uri = value;
    } else {
      return fail("unknown option " + std::string(arg));
    }
  }
  if (config_path.empty() || capabilities_dir.empty() || permissions_dir.empty() ||
      output_path.empty()) {
    return fail("--config, --capabilities, --permissions and --output are required");
  }

  std::string config_text;
  if (!read_file(config_path, config_text)) return fail(config_path.string() + ": cannot be read");
  auto config = read_app_config(config_text, overrides);
  if (!config) return fail(config_path.string() + ": " + config.error());

  std::vector<SourceFile> capabilities, permissions;
  std::string error;
  if (!read_json_files(capabilities_dir, capabilities, error) ||
      !read_json_files(permissions_dir, permissions, error)) {
    return fail(error);
  }
  if (capabilities.empty()) return fail(capabilities_dir.string() + ": no capability file");
  auto table = resolve_capabilities(capabilities, permissions);
  if (!table) return fail(table.error());

  const auto ico = std::find_if(config->bundle_icons.begin(), config->bundle_icons.end(),
                                [](const std::string& p) { return p.ends_with(".ico"); });
  if (ico == config->bundle_icons.end()) return fail("\"bundle.icon\" lists no .ico file");
  const fs::path ico_path = config_path.parent_path() / *ico;
  std::string ico_bytes;
  if (!read_file(ico_path, ico_bytes)) return fail(ico_path.string() + ": cannot be read");
  auto icon = decode_first_ico_image(
      std::span(reinterpret_cast<const std::uint8_t*>(ico_bytes.data()), ico_bytes.size()));
  if (!icon) return fail(ico_path.string() + ": " + icon.error());

  const std::string source = write_generated_config(*config, *table, *icon);
  // Written beside the target and renamed over it, so that an interrupted run never leaves a
  // half-written file that the build would take for current.
  fs::path partial = output_path;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.flush()) return fail(partial.string() + ": cannot be written");
  }
  std::error_code ec;
  fs::rename(partial, output_path, ec);
  if (ec) return fail(output_path.string() + ": " + ec.message());
  return 0;
}
