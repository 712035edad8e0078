#include "clients/desktop/codegen/context_gen/cpp_writer.hpp"

#include <map>
#include <vector>

namespace lensdeck::codegen {

namespace {

/// Emits constant arrays, shares equal ones, and names an empty one "{}" (a span of nothing),
/// since C++ has no arrays of length zero.
class ArrayPool {
 public:
  std::string strings(const std::vector<std::string>& items) {
    if (items.empty()) return "{}";
    std::string body;
    for (const auto& s : items) body += "    " + cpp_string_literal(s) + ",\n";
    return array("std::string_view", body);
  }

  std::string array(const std::string& type, const std::string& body) {
    const std::string key = type + '\n' + body;
    if (const auto it = names_.find(key); it != names_.end()) return it->second;
    const std::string name = "kArray" + std::to_string(names_.size());
    out_ += "constexpr " + type + " " + name + "[] = {\n" + body + "};\n";
    names_.emplace(key, name);
    return name;
  }

  const std::string& text() const { return out_; }

 private:
  std::map<std::string, std::string> names_;
  std::string out_;
};

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string cpp_string_literal(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char ch = bytes[i];
    const auto c = static_cast<unsigned char>(ch);
    // A '?' before another one is escaped, so the text never holds a trigraph-like pair.
    const bool question_pair = c == '?' && i + 1 < bytes.size() && bytes[i + 1] == '?';
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F && !question_pair) {
      out += ch;
    } else {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  return out + "\"";
}

std::string write_generated_config(const AppConfigData& config, const ResolvedTable& table,
                                   const RgbaImage& icon) {
  ArrayPool pool;

  std::string csp;
  for (const auto& d : config.csp) {
    csp += "    {" + cpp_string_literal(d.name) + ", CspForm::" + (d.is_list ? "List" : "Text") +
           ", " + pool.strings(d.sources) + "},\n";
  }
  const std::string csp_array = config.csp.empty() ? "{}" : pool.array("CspDirective", csp);
  const std::string icons_array = pool.strings(config.bundle_icons);

  std::string plugins;
  for (const auto& [name, text] : config.plugins) {
    plugins += "    {" + cpp_string_literal(name) + ", " + cpp_string_literal(text) + "},\n";
  }
  const std::string plugins_array =
      config.plugins.empty() ? "{}" : pool.array("PluginSection", plugins);

  std::string commands;
  for (const auto& [name, grants] : table.commands) {
    std::string grant_body;
    for (const auto& g : grants) {
      grant_body += std::string("    {ExecutionContext::") + (g.local ? "Local" : "Remote") + ", " +
                    pool.strings(g.windows) + ", " + pool.strings(g.webviews) + "},\n";
    }
    commands +=
        "    {" + cpp_string_literal(name) + ", " + pool.array("Grant", grant_body) + "},\n";
  }
  const std::string commands_array =
      table.commands.empty() ? "{}" : pool.array("PermittedCommand", commands);

  std::string scopes;
  for (const auto& [plugin, scope] : table.plugin_scopes) {
    scopes += "    {" + cpp_string_literal(plugin) + ", " + pool.strings(scope.allow) + ", " +
              pool.strings(scope.deny) + "},\n";
  }
  const std::string scopes_array =
      table.plugin_scopes.empty() ? "{}" : pool.array("PluginScope", scopes);

  std::string pixels;
  for (std::size_t i = 0; i < icon.rgba.size(); ++i) {
    pixels += (i % 16 == 0 ? "    " : " ") + std::to_string(icon.rgba[i]) + ',';
    if (i % 16 == 15 || i + 1 == icon.rgba.size()) pixels += '\n';
  }
  const std::string icon_array = icon.rgba.empty() ? "{}" : pool.array("std::uint8_t", pixels);

  std::string out;
  out +=
      "// Generated at build time by lensdeck_context_gen from clients/desktop/app.conf.json,\n"
      "// clients/desktop/capabilities/, clients/desktop/permissions/ and the first image of the\n"
      "// bundle's .ico file. Do not edit.\n"
      "#include \"clients/desktop/codegen/context_gen/generated_config.hpp\"\n\n"
      "#include <cstdint>\n\n"
      "namespace lensdeck::generated {\n\n"
      "namespace {\n\n"
      "using platform::webapp::ExecutionContext;\n"
      "using platform::webapp::Grant;\n"
      "using platform::webapp::PermittedCommand;\n"
      "using platform::webapp::PluginScope;\n\n";
  out += pool.text();
  out += "\n}  // namespace\n\n";
  out +=
      "constinit const std::string_view product_name = " + cpp_string_literal(config.product_name) +
      ";\n";
  out += "constinit const std::string_view version = " + cpp_string_literal(config.version) + ";\n";
  out += "constinit const std::string_view identifier = " + cpp_string_literal(config.identifier) +
         ";\n";
  out += "constinit const std::span<const CspDirective> csp = " + csp_array + ";\n";
  out += "constinit const bool freeze_prototype = " + flag(config.freeze_prototype) + ";\n";
  out += "constinit const bool dangerous_disable_asset_csp_modification = " +
         flag(config.dangerous_disable_asset_csp_modification) + ";\n";
  out += "constinit const std::string_view dev_url = " + cpp_string_literal(config.dev_url) + ";\n";
  out += "constinit const std::span<const std::string_view> bundle_icons = " + icons_array + ";\n";
  out += "constinit const std::span<const PluginSection> plugins = " + plugins_array + ";\n";
  out += "constinit const platform::webapp::CapabilityTable capability_table{" + commands_array +
         ", {}, " + scopes_array + "};\n";
  out += "constinit const std::uint32_t default_window_icon_width = " + std::to_string(icon.width) +
         ";\n";
  out +=
      "constinit const std::uint32_t default_window_icon_height = " + std::to_string(icon.height) +
      ";\n";
  out += "constinit const std::span<const std::uint8_t> default_window_icon_rgba = " + icon_array +
         ";\n";
  out += "\n}  // namespace lensdeck::generated\n";
  return out;
}

}  // namespace lensdeck::codegen
