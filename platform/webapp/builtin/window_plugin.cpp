/*
 * Answers page queries about windows, webviews, monitors and the cursor by running a backend call
 * on the main thread and turning its result into JSON. Most window and webview commands are looked
 * up by name in two static tables of queries that take a target label. The rest are matched by
 * name in `WindowPlugin::invoke` or `WebviewPlugin::invoke`. Each query's `std::expected` passes
 * through `answer`, which maps an error to its message, a void success to null and any other value
 * to the matching `to_json` overload. An unknown command makes `invoke` return false without
 * responding.
 */
#include "platform/webapp/builtin/window_plugin.hpp"

#include <functional>
#include <map>

#include "platform/webapp/app.hpp"
#include "platform/webapp/builtin/json_args.hpp"
#include "platform/webapp/core/app_inner.hpp"
#include "platform/webapp/core/backend.hpp"
#include "platform/webapp/core/main_thread.hpp"

namespace platform::webapp::builtin {

namespace {

using detail::Backend;
using detail::MonitorInfo;
using detail::WindowFlag;

boost::json::value to_json(const Size& size) {
  return boost::json::object{{"width", size.width}, {"height", size.height}};
}

boost::json::value to_json(const Position& position) {
  return boost::json::object{{"x", position.x}, {"y", position.y}};
}

boost::json::value to_json(const MonitorInfo& monitor) {
  boost::json::object object;
  // A monitor without a name gives JSON null rather than an empty string.
  object["name"] = monitor.name ? boost::json::value(*monitor.name) : boost::json::value(nullptr);
  object["position"] = to_json(monitor.position);
  object["size"] = to_json(monitor.size);
  // The work area is nested as its own position and size, unlike the monitor's own flat "position"
  // and "size" keys.
  object["workArea"] = boost::json::object{{"position", to_json(monitor.work_area_position)},
                                           {"size", to_json(monitor.work_area_size)}};
  object["scaleFactor"] = monitor.scale_factor;
  return object;
}

boost::json::value to_json(const std::optional<MonitorInfo>& monitor) {
  return monitor ? to_json(*monitor) : boost::json::value(nullptr);
}

boost::json::value to_json(const std::vector<MonitorInfo>& monitors) {
  boost::json::array array;
  for (const auto& monitor : monitors) array.push_back(to_json(monitor));
  return array;
}

boost::json::value to_json(bool flag) { return flag; }
boost::json::value to_json(double number) { return number; }
boost::json::value to_json(const std::string& text) { return boost::json::value(text); }

/// Turns a backend answer into a command answer.
template <class T>
CommandResult answer(std::expected<T, Error> result) {
  // Only the error's message reaches the page, moved out of the backend error.
  if (!result) return std::unexpected(std::move(result.error().message));
  if constexpr (std::is_void_v<T>) {
    // Actions such as toggle_maximize and toggle_devtools succeed with no value, so the page
    // receives null.
    return boost::json::value(nullptr);
  } else {
    // The overload is chosen by T: a `bool` from `b.flag` goes through `to_json(bool)`, and an
    // optional monitor goes through the overload that yields null when empty.
    return to_json(*result);
  }
}

using Query = std::function<CommandResult(Backend&, std::string_view label)>;

Query flag_query(WindowFlag flag) {
  // The flag is captured by value, so one lambda per table entry carries its own WindowFlag.
  return [flag](Backend& b, std::string_view label) { return answer(b.flag(label, flag)); };
}

const std::map<std::string_view, Query>& window_queries() {
  // Built once on first use; the string_view keys refer to string literals, so they stay valid for
  // the life of the program.
  static const std::map<std::string_view, Query> queries = {
      {"title", [](Backend& b, std::string_view l) { return answer(b.title(l)); }},
      {"inner_size", [](Backend& b, std::string_view l) { return answer(b.inner_size(l)); }},
      {"outer_size", [](Backend& b, std::string_view l) { return answer(b.outer_size(l)); }},
      {"inner_position",
       [](Backend& b, std::string_view l) { return answer(b.inner_position(l)); }},
      {"outer_position",
       [](Backend& b, std::string_view l) { return answer(b.outer_position(l)); }},
      {"scale_factor", [](Backend& b, std::string_view l) { return answer(b.scale_factor(l)); }},
      {"theme", [](Backend& b, std::string_view l) { return answer(b.theme(l)); }},
      {"current_monitor",
       [](Backend& b, std::string_view l) { return answer(b.current_monitor(l)); }},
      {"internal_toggle_maximize",
       [](Backend& b, std::string_view l) { return answer(b.toggle_maximize(l)); }},
      {"is_visible", flag_query(WindowFlag::Visible)},
      {"is_focused", flag_query(WindowFlag::Focused)},
      {"is_maximized", flag_query(WindowFlag::Maximized)},
      {"is_minimized", flag_query(WindowFlag::Minimized)},
      {"is_fullscreen", flag_query(WindowFlag::Fullscreen)},
      {"is_decorated", flag_query(WindowFlag::Decorated)},
      {"is_resizable", flag_query(WindowFlag::Resizable)},
      {"is_always_on_top", flag_query(WindowFlag::AlwaysOnTop)},
      {"is_closable", flag_query(WindowFlag::Closable)},
      {"is_enabled", flag_query(WindowFlag::Enabled)},
  };
  return queries;
}

const std::map<std::string_view, Query>& webview_queries() {
  static const std::map<std::string_view, Query> queries = {
      {"webview_position",
       [](Backend& b, std::string_view l) { return answer(b.webview_position(l)); }},
      {"webview_size", [](Backend& b, std::string_view l) { return answer(b.webview_size(l)); }},
      {"internal_toggle_devtools",
       [](Backend& b, std::string_view l) { return answer(b.toggle_devtools(l)); }},
  };
  return queries;
}

/// The label a call asks about: its "label" argument, else the caller's own.
std::string target_label(const Invocation& call, std::string_view own) {
  // A "label" argument, when present, wins over the caller's own label.
  if (auto label = string_arg(call.args, "label")) return std::string(*label);
  return std::string(own);
}

template <class F>
CommandResult on_main(App& app, F query) {
  auto& inner = *app.inner();
  // The backend is reached only inside the callback handed to run_on_main, and the callback
  // captures `inner` and `query` by reference.
  return detail::run_on_main(inner, [&] { return query(*inner.backend); });
}

}  // namespace

bool WindowPlugin::invoke(App& app, const Invocation& call, Responder respond) {
  const std::string_view command = call.command;
  // The iterator points into the static table, so it stays valid inside the main-thread lambda
  // below.
  if (auto it = window_queries().find(command); it != window_queries().end()) {
    // The label is copied out of the call so the query does not hold a view into the call's
    // arguments.
    const std::string label = target_label(call, call.window_label);
    respond(on_main(app, [&](Backend& b) { return it->second(b, label); }));
  } else if (command == "is_maximizable" || command == "is_minimizable") {
    // Answered at once with an error, without reaching the backend or the main thread.
    respond(std::unexpected(full_name(call) + ": GTK cannot tell whether a window is " +
                            (command == "is_maximizable" ? "maximizable" : "minimizable")));
  } else if (command == "available_monitors") {
    respond(on_main(app, [](Backend& b) { return answer(b.available_monitors()); }));
  } else if (command == "primary_monitor") {
    respond(on_main(app, [](Backend& b) { return answer(b.primary_monitor()); }));
  } else if (command == "cursor_position") {
    respond(on_main(app, [](Backend& b) { return answer(b.cursor_position()); }));
  } else if (command == "monitor_from_point") {
    const auto x = number_arg(call.args, "x");
    const auto y = number_arg(call.args, "y");
    if (!x || !y) {
      // When both are missing, "x" is reported; when only y is missing, for example `{x: 3}`, "y"
      // is reported.
      respond(bad_arg(call, x ? "y" : "x", "a number"));
    } else {
      // x and y were checked above, so dereferencing them inside the lambda is always valid here.
      respond(on_main(app, [&](Backend& b) { return answer(b.monitor_from_point(*x, *y)); }));
    }
  } else if (command == "get_all_windows") {
    respond(on_main(app, [](Backend& b) -> CommandResult {
      boost::json::array labels;
      // Labels keep the order in which `window_labels` returns them.
      for (const auto& label : b.window_labels()) labels.emplace_back(label);
      return labels;
    }));
  } else {
    // False tells the caller this plug-in does not know the command; `respond` is not called.
    return false;
  }
  return true;
}

bool WebviewPlugin::invoke(App& app, const Invocation& call, Responder respond) {
  const std::string_view command = call.command;
  if (auto it = webview_queries().find(command); it != webview_queries().end()) {
    // Defaults to the calling webview's label, not the window's, unlike the window plug-in.
    const std::string label = target_label(call, call.webview_label);
    respond(on_main(app, [&](Backend& b) { return it->second(b, label); }));
  } else if (command == "get_all_webviews") {
    respond(on_main(app, [](Backend& b) -> CommandResult {
      // Every window holds one webview with the window's label.
      boost::json::array webviews;
      for (const auto& label : b.window_labels()) {
        // The entries keep the order in which `window_labels` returns them.
        webviews.push_back(boost::json::object{{"label", label}, {"windowLabel", label}});
      }
      return webviews;
    }));
  } else {
    return false;
  }
  return true;
}

}  // namespace platform::webapp::builtin
