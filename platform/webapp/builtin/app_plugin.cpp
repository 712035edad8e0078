/*
 * Answers the "app" plug-in's commands from the application's context and fixed values, responding
 * once for each command it handles.
 */
#include "platform/webapp/builtin/app_plugin.hpp"

#include "platform/webapp/app.hpp"
#include "platform/webapp/builtin/json_args.hpp"

namespace platform::webapp::builtin {

bool AppPlugin::invoke(App& app, const Invocation& call, Responder respond) {
  const Context& context = app.context();
  const std::string_view command = call.command;
  // Unrecognised commands fall through to the final branch and return false without responding.
  if (command == "version") {
    respond(boost::json::value(context.config.version));
  } else if (command == "name") {
    respond(boost::json::value(context.package.name));
  } else if (command == "identifier") {
    respond(boost::json::value(context.config.identifier));
  } else if (command == "tauri_version") {
    respond(boost::json::value(kFrameworkVersion));
  } else if (command == "bundle_type") {
    respond(boost::json::value(nullptr));
  } else if (command == "register_listener" || command == "remove_listener") {
    // Both listener commands check "event" and then the id under a key that depends on the
    // command; on success they answer null and store nothing.
    const std::string_view id_key = command == "register_listener" ? "handler" : "channelId";
    if (!string_arg(call.args, "event")) {
      respond(bad_arg(call, "event", "a string"));
    } else if (!id_arg(call.args, id_key)) {
      respond(bad_arg(call, id_key, "a callback id"));
    } else {
      respond(boost::json::value(nullptr));
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace platform::webapp::builtin
