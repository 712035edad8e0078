#pragma once

#include <string_view>

#include "platform/webapp/plugin.hpp"

namespace platform::webapp::builtin {

/// The version of this framework layer, as "plugin:app|tauri_version" reports it.
inline constexpr std::string_view kFrameworkVersion = "1.0.0";

/** The "app" plug-in: what the application says about itself.

    | command            | arguments                            | answer                          |
    |--------------------|--------------------------------------|---------------------------------|
    | `version`          | none                                 | the configured version text     |
    | `name`             | none                                 | the package name                |
    | `identifier`       | none                                 | the configured identifier       |
    | `tauri_version`    | none                                 | `kFrameworkVersion`             |
    | `bundle_type`      | none                                 | null: the shell does not record |
    |                    |                                      | how it was packaged             |
    | `register_listener`| `{event: string, handler: number}`   | null                            |
    | `remove_listener`  | `{event: string, channelId: number}` | null                            |

    The listener commands exist for application events of mobile platforms; on the desktop no
    such event is ever sent, so they only check their arguments.
*/
class AppPlugin : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool invoke(App& app, const Invocation& call, Responder respond) override;
};

}  // namespace platform::webapp::builtin
