#pragma once

#include <string_view>

#include "platform/webapp/plugin.hpp"

namespace platform::process {

/// The "process" plug-in. Commands (arguments and results as JSON):
///
/// - "restart" {} -> null. Answers, then asks the application to restart (`App::restart`): the
///   exit request carries the restart code, which cannot be prevented, and after the exit event
///   the program starts again with its own arguments. The answer may not reach the page before
///   the page goes away.
/// - "exit" {"code": integer?} -> null. Answers, then asks the application to exit with the
///   code (0 when absent), an exit request that may be prevented. Fails on a code that is not
///   an integer of 32 bits.
class ProcessPlugin : public webapp::Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool invoke(webapp::App& app, const webapp::Invocation& call, webapp::Responder respond) override;
};

}  // namespace platform::process
