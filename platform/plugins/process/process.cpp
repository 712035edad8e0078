/*
 * Handles the process plug-in's two commands. Each answers before acting, because acting may end
 * the page. Any other command returns false without an answer.
 */
#include "platform/plugins/process/process.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <limits>

#include "platform/webapp/app.hpp"

namespace platform::process {

bool ProcessPlugin::invoke(webapp::App& app, const webapp::Invocation& call,
                           webapp::Responder respond) {
  if (call.command == "restart") {
    respond(boost::json::value(nullptr));
    app.restart();
    return true;
  }
  if (call.command == "exit") {
    std::int64_t code = 0;
    const auto* args = call.args.if_object();
    const auto* value = args != nullptr ? args->if_contains("code") : nullptr;
    if (value != nullptr && !value->is_null()) {
      // Only a JSON integer in 32-bit range passes: 7 and -2147483648 do, while 2147483648, 7.5
      // and "seven" are refused.
      if (!value->is_int64() || value->get_int64() < std::numeric_limits<std::int32_t>::min() ||
          value->get_int64() > std::numeric_limits<std::int32_t>::max()) {
        respond(
            std::unexpected("plugin:process|exit: the argument \"code\" must be an integer "
                            "of 32 bits"));
        return true;
      }
      code = value->get_int64();
    }
    respond(boost::json::value(nullptr));
    app.exit(static_cast<std::int32_t>(code));
    return true;
  }
  return false;
}

}  // namespace platform::process
