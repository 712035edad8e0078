#pragma once

#include <string>

namespace platform::webapp {

/// A failure that a caller of the framework handles; `message` is meant for people.
struct Error {
  std::string message;
};

}  // namespace platform::webapp
