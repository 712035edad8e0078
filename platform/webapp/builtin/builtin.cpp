/*
 * Builds the built-in plug-in list in a fixed order. Only the path plug-in takes anything from the
 * context: the configured identifier.
 */
#include "platform/webapp/builtin/builtin.hpp"

#include "platform/webapp/builtin/app_plugin.hpp"
#include "platform/webapp/builtin/event_plugin.hpp"
#include "platform/webapp/builtin/path_plugin.hpp"
#include "platform/webapp/builtin/unprovided_plugin.hpp"
#include "platform/webapp/builtin/window_plugin.hpp"

namespace platform::webapp::builtin {

std::vector<std::unique_ptr<Plugin>> make_builtin_plugins(const Context& context) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<AppPlugin>());
  plugins.push_back(std::make_unique<EventPlugin>());
  plugins.push_back(std::make_unique<PathPlugin>(context.config.identifier));
  plugins.push_back(std::make_unique<WindowPlugin>());
  plugins.push_back(std::make_unique<WebviewPlugin>());
  // Each of these three names gets an UnprovidedPlugin built with that name.
  for (const char* name : {"menu", "image", "resources"}) {
    plugins.push_back(std::make_unique<UnprovidedPlugin>(name));
  }
  return plugins;
}

}  // namespace platform::webapp::builtin
