/*
 * Implements the "event" plug-in's four commands. Every call first has its event name read and
 * validated. Then emit and emit_to pass the payload to the application core's emit, while listen
 * and unlisten add or remove a page listener under the calling webview's label. Argument errors
 * are answered with a message that names the plug-in and command, and the call still counts as
 * handled.
 */
#include "platform/webapp/builtin/event_plugin.hpp"

#include "platform/webapp/app.hpp"
#include "platform/webapp/builtin/json_args.hpp"
#include "platform/webapp/core/app_inner.hpp"

namespace platform::webapp::builtin {

namespace {

// Returns a reference to the payload member or to a function-static null, so an absent payload is
// emitted as null with no temporary to dangle. as_object is reached only after string_arg has
// found "event", which proves that args is an object.
const boost::json::value& payload_of(const boost::json::value& args) {
  static const boost::json::value none = nullptr;
  const auto* payload = args.as_object().if_contains("payload");
  return payload != nullptr ? *payload : none;
}

/// The target of `emit_to`, or an error text.
std::expected<detail::EmitTarget, std::string> parse_target(const Invocation& call) {
  // This is called only from emit_to, after the event check, so args is an object here.
  const auto* target = call.args.as_object().if_contains("target");
  if (target == nullptr) return std::unexpected("the argument \"target\" is missing");
  if (target->is_string()) {
    // A bare string is taken as a label, just like the labelled kinds below.
    return detail::EmitTarget{false, false, std::string(target->get_string())};
  }
  const auto kind = target->is_object() ? string_arg(*target, "kind") : std::nullopt;
  if (!kind) return std::unexpected("the argument \"target\" must be a label or {kind, label}");
  // Any and App carry no label; each of the other listed kinds needs a string label, and any other
  // kind is refused.
  if (*kind == "Any") return detail::EmitTarget{true, true, {}};
  if (*kind == "App") return detail::EmitTarget{true, false, {}};
  if (*kind == "AnyLabel" || *kind == "Window" || *kind == "Webview" || *kind == "WebviewWindow") {
    auto label = string_arg(*target, "label");
    if (!label)
      return std::unexpected("the target of kind " + std::string(*kind) + " needs a label");
    return detail::EmitTarget{false, false, std::string(*label)};
  }
  return std::unexpected("unknown target kind \"" + std::string(*kind) + "\"");
}

}  // namespace

bool EventPlugin::invoke(App& app, const Invocation& call, Responder respond) {
  const std::string_view command = call.command;
  // Returns false before reading any argument, so commands outside these four are left unanswered
  // here.
  if (command != "emit" && command != "emit_to" && command != "listen" && command != "unlisten") {
    return false;
  }
  const auto event = string_arg(call.args, "event");
  if (!event) {
    respond(bad_arg(call, "event", "a string"));
    return true;
  }
  // The name is validated before any command runs, so unlisten with an invalid name is refused as
  // well.
  if (!detail::is_valid_event_name(*event)) {
    respond(std::unexpected(full_name(call) + ": \"" + std::string(*event) +
                            "\" is not a valid event name"));
    return true;
  }
  auto& inner = *app.inner();

  if (command == "emit") {
    inner.emit(detail::EmitTarget{}, *event, payload_of(call.args));
    respond(boost::json::value(nullptr));
  } else if (command == "emit_to") {
    auto target = parse_target(call);
    if (!target) {
      respond(std::unexpected(full_name(call) + ": " + target.error()));
      return true;
    }
    inner.emit(*target, *event, payload_of(call.args));
    respond(boost::json::value(nullptr));
  } else if (command == "listen") {
    const auto handler = id_arg(call.args, "handler");
    if (!handler) {
      respond(bad_arg(call, "handler", "a callback id"));
      return true;
    }
    // The listener is stored under the calling page's webview label; the id it returns is what
    // unlisten later takes as eventId.
    const auto id = inner.add_page_listener(
        detail::PageListener{std::string(call.webview_label), std::string(*event), *handler});
    respond(boost::json::value(id));
  } else {
    const auto id = id_arg(call.args, "eventId");
    if (!id) {
      respond(bad_arg(call, "eventId", "a listener id"));
      return true;
    }
    // Unknown ids are no error: the page may unlisten twice, or after a navigation.
    (void)inner.remove_page_listener(call.webview_label, *id);
    respond(boost::json::value(nullptr));
  }
  return true;
}

}  // namespace platform::webapp::builtin
