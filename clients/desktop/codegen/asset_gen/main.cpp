// Generates the embedded asset table of a distribution folder.
//
//   lensdeck_asset_gen --dist DIR --list FILE --symbol PREFIX --cpp OUT.cpp --asm OUT.S
//
// FILE names the files of DIR to embed, one path relative to DIR per line, "/" between the
// components. OUT.S carries every file's bytes by `.incbin`, so the assembler copies them and
// no compiler ever parses them; OUT.cpp defines `platform::webapp::generated_asset_table()` over
// the symbols of OUT.S. Exits with status 1 and a message on standard error when an input cannot be
// read or the table cannot be built.

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "clients/desktop/codegen/asset_gen/html_hashes.hpp"
#include "clients/desktop/codegen/asset_gen/perfect_hash_builder.hpp"
#include "platform/webapp/assets/mime.hpp"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path dist;
  fs::path list;
  std::string symbol;
  fs::path cpp;
  fs::path asm_out;
};

struct File {
  std::string key;
  fs::path path;
  std::size_t size = 0;
  std::string mime;  // of a request of the key itself; empty when the key is not its own request
  std::string script_hash;                        // for keys ending in ".js"
  lensdeck::codegen::InlineHashes inline_hashes;  // for keys ending in ".html"
};

[[noreturn]] void fail(std::string const& message) {
  std::fprintf(stderr, "lensdeck_asset_gen: %s\n", message.c_str());
  std::exit(1);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string read_file(fs::path const& path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(size)) ||
      in.peek() != std::ifstream::traits_type::eof()) {
    fail("cannot read " + path.string());
  }
  return bytes;
}

// Whether the lookup answers a request of `key` with the entry of that key as it stands: no
// "%" to decode, no "\\" to separate, no byte above 0x7F to check as UTF-8, no empty or "."
// component to drop.
bool is_own_request(std::string_view key) {
  std::size_t start = 1;
  for (std::size_t i = 1; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '/') {
      if (i == start || (i == start + 1 && key[start] == '.')) return false;
      start = i + 1;
    } else if (key[i] == '%' || key[i] == '\\' || static_cast<unsigned char>(key[i]) >= 0x80) {
      return false;
    }
  }
  return key.size() > 1 && key[0] == '/';
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view const name = argv[i];
    char const* value = argv[i + 1];
    if (name == "--dist") {
      o.dist = value;
    } else if (name == "--list") {
      o.list = value;
    } else if (name == "--symbol") {
      o.symbol = value;
    } else if (name == "--cpp") {
      o.cpp = value;
    } else if (name == "--asm") {
      o.asm_out = value;
    } else {
      fail("unknown option " + std::string(name));
    }
  }
  if (argc % 2 == 0 || o.dist.empty() || o.list.empty() || o.symbol.empty() || o.cpp.empty() ||
      o.asm_out.empty()) {
    fail("usage: lensdeck_asset_gen --dist DIR --list FILE --symbol PREFIX --cpp OUT --asm OUT");
  }
  return o;
}

// A C++ string literal of arbitrary bytes; octal escapes never swallow a following digit
// because they always have three digits.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// An assembler string: only the quote and the backslash need escaping in a path.
std::string asm_literal(std::string const& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool less_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return lower(a[i]) < lower(b[i]);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // keys that differ only in case keep a fixed order
}

std::vector<File> read_inputs(Options const& o) {
  std::ifstream list(o.list);
  if (!list) fail("cannot read " + o.list.string());
  std::vector<File> files;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    File f;
    f.key = "/" + line;
    f.path = o.dist / fs::path(line);
    std::error_code ec;
    f.size = static_cast<std::size_t>(fs::file_size(f.path, ec));
    if (ec) fail("cannot read " + f.path.string() + ": " + ec.message());
    std::string const bytes = read_file(f.path, f.size);
    if (is_own_request(f.key))
      f.mime = platform::webapp::mime_type(bytes, std::string_view(f.key).substr(1));
    if (ends_with(f.key, ".js")) f.script_hash = lensdeck::codegen::csp_hash_source(bytes);
    if (ends_with(f.key, ".html")) f.inline_hashes = lensdeck::codegen::inline_hashes(bytes);
    files.push_back(std::move(f));
  }
  return files;
}

void write_file(fs::path const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) fail("cannot write " + path.string());
}

std::string symbol_of(Options const& o, std::size_t i) {
  return o.symbol + "_" + std::to_string(i);
}

std::string assembly(Options const& o, std::vector<File> const& files) {
  std::ostringstream s;
  s << "/* Generated by lensdeck_asset_gen from " << o.dist.string() << "; do not edit. */\n"
    << "#if defined(__ELF__)\n"
    << "  .section .rodata.lensdeck_assets,\"a\",%progbits\n"
    << "#define ASSET_BEGIN(sym) .globl sym; .hidden sym; .type sym, %object; sym:\n"
    << "#define ASSET_END(sym) .size sym, . - sym\n"
    << "#else\n"
    << "  .section .rdata,\"dr\"\n"
    << "#define ASSET_BEGIN(sym) .globl sym; sym:\n"
    << "#define ASSET_END(sym)\n"
    << "#endif\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string const sym = symbol_of(o, i);
    // The size check fails the build when a file changed after the table was generated, so the
    // recorded size always matches the embedded bytes.
    s << "  .balign 16\nASSET_BEGIN(" << sym << ")\n"
      << "  .incbin " << asm_literal(fs::absolute(files[i].path).string()) << "\n"
      << "  .if . - " << sym << " - " << files[i].size << "\n"
      << "  .error \""
      << "asset changed while the table was built\"\n"
      << "  .endif\n"
      << "ASSET_END(" << sym << ")\n";
  }
  s << "#if defined(__ELF__)\n  .section .note.GNU-stack,\"\",%progbits\n#endif\n";
  return s.str();
}

std::string source(Options const& o, std::vector<File> const& files,
                   lensdeck::codegen::PerfectHash const& table) {
  std::ostringstream s;
  s << "// Generated by lensdeck_asset_gen from " << o.dist.string() << "; do not edit.\n"
    << "#include \"platform/webapp/assets/generated_asset_table.hpp\"\n\n";
  if (!files.empty()) {
    s << "extern \"C\" {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      s << "extern unsigned char const " << symbol_of(o, i) << "[];\n";
    }
    s << "}\n\n";
  }
  s << "namespace {\n\n"
    << "using namespace std::string_view_literals;\n"
    << "namespace webapp = platform::webapp;\n\n";

  std::size_t max_key = 0;
  for (File const& f : files) max_key = std::max(max_key, f.key.size());

  if (!files.empty()) {
    s << "constexpr webapp::AssetEntry kEntries[] = {\n";
    for (std::size_t slot : table.slots) {
      File const& f = files[slot];
      s << "    {" << cpp_literal(f.key) << "sv, " << symbol_of(o, slot) << ", " << f.size << "u, "
        << cpp_literal(f.mime) << "sv},\n";
    }
    s << "};\n\nconstexpr webapp::AssetDisplacement kDisplacements[] = {\n";
    for (auto const& d : table.displacements) s << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    s << "};\n\n";
  }

  std::vector<File const*> scripts;
  for (File const& f : files) {
    if (!f.script_hash.empty()) scripts.push_back(&f);
  }
  std::sort(scripts.begin(), scripts.end(),
            [](File const* a, File const* b) { return less_ignoring_case(a->key, b->key); });
  if (!scripts.empty()) {
    s << "constexpr std::string_view kGlobalScriptHashes[] = {\n";
    for (File const* f : scripts) s << "    " << cpp_literal(f->script_hash) << "sv,\n";
    s << "};\n\n";
  }

  std::vector<File const*> pages;
  for (File const& f : files) {
    if (ends_with(f.key, ".html")) pages.push_back(&f);
  }
  std::sort(pages.begin(), pages.end(),
            [](File const* a, File const* b) { return a->key < b->key; });
  for (std::size_t p = 0; p < pages.size(); ++p) {
    auto const& h = pages[p]->inline_hashes;
    if (h.scripts.empty() && h.styles.empty()) continue;
    s << "constexpr std::string_view kPage" << p << "[] = {\n";
    for (std::string const& x : h.scripts) s << "    " << cpp_literal(x) << "sv,\n";
    for (std::string const& x : h.styles) s << "    " << cpp_literal(x) << "sv,\n";
    s << "};\n";
  }
  if (!pages.empty()) {
    s << "\nconstexpr webapp::PageHashes kPages[] = {\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
      auto const& h = pages[p]->inline_hashes;
      bool const empty = h.scripts.empty() && h.styles.empty();
      s << "    {" << cpp_literal(pages[p]->key) << "sv, "
        << (empty ? std::string("{}") : "kPage" + std::to_string(p)) << ", " << h.scripts.size()
        << "u},\n";
    }
    s << "};\n\n";
  }

  s << "constexpr webapp::AssetTable kTable{\n"
    << "    .seed = " << table.seed << "ull,\n"
    << "    .displacements = " << (files.empty() ? "{}" : "kDisplacements") << ",\n"
    << "    .entries = " << (files.empty() ? "{}" : "kEntries") << ",\n"
    << "    .max_key_size = " << max_key << "u,\n"
    << "    .global_script_hashes = " << (scripts.empty() ? "{}" : "kGlobalScriptHashes") << ",\n"
    << "    .page_hashes = " << (pages.empty() ? "{}" : "kPages") << ",\n"
    << "};\n\n"
    << "}  // namespace\n\n"
    << "namespace platform::webapp {\n\n"
    << "AssetTable const& generated_asset_table() { return kTable; }\n\n"
    << "}  // namespace platform::webapp\n";
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  Options const o = parse_options(argc, argv);
  std::vector<File> const files = read_inputs(o);
  std::vector<std::string_view> keys;
  keys.reserve(files.size());
  for (File const& f : files) keys.push_back(f.key);
  auto const table = lensdeck::codegen::build_perfect_hash(keys);
  if (!table) fail("no perfect hash over the keys of " + o.dist.string() + " (duplicate key?)");
  write_file(o.asm_out, assembly(o, files));
  write_file(o.cpp, source(o, files, *table));
  return 0;
}
