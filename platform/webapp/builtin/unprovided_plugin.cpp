/*
 * Answers every command of a plug-in this shell lacks with an error naming the full command, and
 * reports the call handled.
 */
#include "platform/webapp/builtin/unprovided_plugin.hpp"

#include "platform/webapp/builtin/json_args.hpp"

namespace platform::webapp::builtin {

bool UnprovidedPlugin::invoke(App&, const Invocation& call, Responder respond) {
  respond(std::unexpected(full_name(call) + " is not provided by this shell"));
  return true;
}

}  // namespace platform::webapp::builtin
