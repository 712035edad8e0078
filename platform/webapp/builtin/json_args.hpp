#pragma once

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webapp/plugin.hpp"

namespace platform::webapp::builtin {

/// The string member `key` of `args`, or nothing when absent or of another type.
inline std::optional<std::string_view> string_arg(const boost::json::value& args,
                                                  std::string_view key) {
  const auto* object = args.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const auto& text = member->get_string();
  return std::string_view(text.data(), text.size());
}

/// The numeric member `key` of `args` as a double, or nothing.
inline std::optional<double> number_arg(const boost::json::value& args, std::string_view key) {
  const auto* object = args.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  return member->to_number<double>();
}

/// The member `key` of `args` as a non-negative integer id, or nothing.
inline std::optional<std::uint64_t> id_arg(const boost::json::value& args, std::string_view key) {
  auto number = number_arg(args, key);
  if (!number || *number < 0 || *number > 9007199254740991.0 || std::floor(*number) != *number) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*number);
}

/// The error of a call whose argument `key` is missing or of the wrong type.
inline std::unexpected<std::string> bad_arg(const Invocation& call, std::string_view key,
                                            std::string_view expected) {
  return std::unexpected("plugin:" + std::string(call.plugin) + "|" + std::string(call.command) +
                         ": the argument \"" + std::string(key) + "\" must be " +
                         std::string(expected));
}

/// "plugin:<plugin>|<command>" of a call.
inline std::string full_name(const Invocation& call) {
  return "plugin:" + std::string(call.plugin) + "|" + std::string(call.command);
}

}  // namespace platform::webapp::builtin
