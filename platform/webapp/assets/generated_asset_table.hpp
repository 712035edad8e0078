#pragma once

#include "platform/webapp/assets/asset_table.hpp"

namespace platform::webapp {

/** The asset table of the distribution folder the binary was built with.

    Declared here, beside the layout it returns, and defined by the translation unit that the
    asset table generator writes; a binary links exactly one such table. The reference stays
    valid for the whole process.
*/
AssetTable const& generated_asset_table();

}  // namespace platform::webapp
