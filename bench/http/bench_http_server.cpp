// Serves the files of a folder through platform::http as the embedded server loop does: one
// request at a time on one thread, every answer looked up and copied anew, HTML pages sent with
// a Content-Security-Policy header.
//
//   bench_http_server --root DIR [--csp-file FILE] [--address 127.0.0.1:0]
//
// Prints "listening on ADDRESS:PORT" once bound, then serves until killed.

#include "platform/http/server.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

struct Asset {
  std::string bytes;
  std::string mime;
  bool html = false;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string mime_of(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

// The key fall-backs of the asset lookup: the target, then with ".html", then with
// "/index.html", then the start page. The query stays part of the key.
const Asset* lookup(const std::unordered_map<std::string, Asset>& table, std::string target) {
  if (target.size() > 1 && target.ends_with('/')) target.pop_back();
  if (target == "/") target.clear();
  for (const std::string& key :
       {target, target + ".html", target + "/index.html", std::string("/index.html")}) {
    if (auto it = table.find(key); it != table.end()) return &it->second;
  }
  return nullptr;
}

int usage() {
  std::cerr << "usage: bench_http_server --root DIR [--csp-file FILE] [--address HOST:PORT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> root;
  std::string csp;
  std::string address = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--root") {
      root = argv[++i];
    } else if (arg == "--csp-file") {
      csp = read_file(argv[++i]);
      while (!csp.empty() && (csp.back() == '\n' || csp.back() == '\r')) csp.pop_back();
    } else if (arg == "--address") {
      address = argv[++i];
    } else {
      return usage();
    }
  }
  if (!root) return usage();

  std::unordered_map<std::string, Asset> table;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(*root)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = std::filesystem::relative(entry.path(), *root).generic_string();
    table["/" + relative] =
        Asset{read_file(entry.path()), mime_of(entry.path()), entry.path().extension() == ".html"};
  }

  auto server = platform::http::Server::start(address);
  if (!server) {
    std::cerr << "bench_http_server: " << server.error().message << "\n";
    return 1;
  }
  const auto bound = server->local_address();
  std::cout << "listening on " << bound.address().to_string() << ":" << bound.port() << std::endl;

  while (auto request = server->next_request()) {
    const Asset* asset = lookup(table, std::string(request->target()));
    platform::http::Response response;
    if (asset) {
      response = platform::http::Response::from_bytes(asset->bytes);
      response.add_header("Content-Type", asset->mime);
      if (asset->html && !csp.empty()) response.add_header("Content-Security-Policy", csp);
    } else {
      response.set_status(404);
    }
    (void)request->respond(std::move(response));
  }
  if (auto failure = server->failure()) {
    std::cerr << "bench_http_server: " << failure->message << "\n";
    return 1;
  }
  return 0;
}
