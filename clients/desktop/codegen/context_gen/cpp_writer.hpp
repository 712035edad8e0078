#pragma once

#include <string>
#include <string_view>

#include "clients/desktop/codegen/context_gen/app_config.hpp"
#include "clients/desktop/codegen/context_gen/capability_resolver.hpp"
#include "clients/desktop/codegen/context_gen/ico.hpp"

namespace lensdeck::codegen {

/// A C++ string literal that denotes exactly `bytes`: printable ASCII as itself, everything
/// else, and a '?' followed by another, as three-digit octal escapes (which never swallow a
/// following character).
std::string cpp_string_literal(std::string_view bytes);

/// The translation unit that defines what generated_config.hpp declares.
std::string write_generated_config(const AppConfigData& config, const ResolvedTable& table,
                                   const RgbaImage& icon);

}  // namespace lensdeck::codegen
