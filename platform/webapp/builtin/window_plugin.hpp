#pragma once

#include <string_view>

#include "platform/webapp/plugin.hpp"

namespace platform::webapp::builtin {

/** The "window" plug-in: queries of windows, answered from the toolkit.

    Every command takes `{label?: string}`, the window to ask about; without it, the calling
    window. Positions are `{x, y}`, sizes `{width, height}`, both in physical pixels. A monitor
    is `{name: string|null, position, size, workArea: {position, size}, scaleFactor}`.

    | command                    | answer                                               |
    |----------------------------|------------------------------------------------------|
    | `title`                    | string                                               |
    | `inner_size`, `outer_size` | size                                                 |
    | `inner_position`, `outer_position` | position                                     |
    | `scale_factor`             | number                                               |
    | `theme`                    | "light" or "dark"                                    |
    | `is_visible`, `is_focused`, `is_maximized`, `is_minimized`, `is_fullscreen`,      |
    | `is_decorated`, `is_resizable`, `is_always_on_top`, `is_closable`, `is_enabled`   |
    |                            | boolean                                              |
    | `is_maximizable`, `is_minimizable` | error: GTK cannot tell                       |
    | `internal_toggle_maximize` | null; maximizes or restores a resizable window       |
    | `current_monitor`, `primary_monitor` | monitor or null                            |
    | `available_monitors`       | array of monitors                                    |
    | `monitor_from_point`       | `{x, y}` physical; monitor or null                   |
    | `cursor_position`          | position on the screen                               |
    | `get_all_windows`          | array of labels                                      |
*/
class WindowPlugin : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool invoke(App& app, const Invocation& call, Responder respond) override;
};

/** The "webview" plug-in: queries of webviews. Commands take `{label?: string}`, the webview;
    without it, the calling one.

    | command                                | answer                                    |
    |----------------------------------------|-------------------------------------------|
    | `get_all_webviews`                     | array of `{label, windowLabel}`           |
    | `webview_position`                     | `{x, y}` inside its window, physical      |
    | `webview_size`                         | `{width, height}`, physical               |
    | `internal_toggle_devtools`             | null; opens or closes the developer tools |
    |                                        | (an error in builds with NDEBUG)          |
*/
class WebviewPlugin : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool invoke(App& app, const Invocation& call, Responder respond) override;
};

}  // namespace platform::webapp::builtin
