#pragma once

#include "platform/webapp/context.hpp"

namespace lensdeck {

/// The web user interface, carried in the executable's constant data.
const platform::webapp::AssetTable& embedded_asset_table();

/// Assembles the generated context from the build's constant data: the policy map (hashing
/// seeded for this process), the parsed development address and version, the plug-in
/// settings, the capability table, the asset table and the default window icon, referenced in
/// place. Has no failure of its own.
platform::webapp::Context build_generated_context(const platform::webapp::AssetTable& assets);

}  // namespace lensdeck
