#pragma once

#include "platform/webapp/assets/asset_table.hpp"

namespace lensdeck::generated {

/** The asset table of the distribution folder the binary was built with.

    Defined by the translation unit that `lensdeck_asset_table()` generates (the target
    `lensdeck_assets` carries the shipped one); a binary links exactly one such table. The
    reference stays valid for the whole process.
*/
platform::webapp::AssetTable const& asset_table();

}  // namespace lensdeck::generated
