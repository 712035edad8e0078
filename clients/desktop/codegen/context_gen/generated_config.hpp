#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/webapp/capability/capability.hpp"

/// The application configuration, the capability table and the default window icon, as the
/// build generated them from clients/desktop/app.conf.json, capabilities/, permissions/ and
/// icons/icon.ico. Every object is constant-initialised data of the executable: usable from any
/// thread at any time, also during static initialisation, and never read from disk.
namespace lensdeck::generated {

/// How a policy directive's sources were written: one text of space-separated sources, or a
/// list of sources. A text directive has exactly one element in `sources`.
enum class CspForm { Text, List };

struct CspDirective {
  std::string_view name;  // "connect-src"
  CspForm form;
  std::span<const std::string_view> sources;
};

/// One entry of the configuration's "plugins" map: the plug-in's name and its section as
/// compact JSON text, to be parsed once and handed to the plug-in unchanged.
struct PluginSection {
  std::string_view plugin;
  std::string_view json;
};

extern const std::string_view product_name;  // "productName"
extern const std::string_view version;       // "version", a valid semantic version
extern const std::string_view identifier;    // "identifier"

/// "app.security.csp", in the order of the configuration file.
extern const std::span<const CspDirective> csp;
/// "app.security.freezePrototype"
extern const bool freeze_prototype;
/// "app.security.dangerousDisableAssetCspModification"
extern const bool dangerous_disable_asset_csp_modification;

extern const std::string_view dev_url;                        // "build.devUrl"
extern const std::span<const std::string_view> bundle_icons;  // "bundle.icon", in order

/// "plugins", sorted by plug-in name. The updater's endpoints and key and the policy's
/// "report-uri" are the build's settings (CMake cache variables LENSDECK_UPDATE_ENDPOINT,
/// LENSDECK_UPDATE_PUBKEY, LENSDECK_CSP_REPORT_URI), by default the shipped values.
extern const std::span<const PluginSection> plugins;

/// The commands pages may call, resolved from the capability declarations and the permission
/// sets: names in byte order, refused names in byte order, plug-in scopes by plug-in name.
extern const platform::webapp::CapabilityTable capability_table;

/// The first image of icons/icon.ico, decoded at build time: rows top to bottom, four bytes
/// per pixel (red, green, blue, straight alpha).
extern const std::uint32_t default_window_icon_width;
extern const std::uint32_t default_window_icon_height;
extern const std::span<const std::uint8_t> default_window_icon_rgba;

}  // namespace lensdeck::generated
