#pragma once

#include <string>
#include <string_view>

#include "platform/webapp/plugin.hpp"

namespace platform::webapp::builtin {

/** A plug-in whose commands pages may be permitted to call but that this shell does not
    provide ("menu", "image", "resources"). Every command answers the error
    "plugin:<name>|<command> is not provided by this shell".
*/
class UnprovidedPlugin : public Plugin {
 public:
  explicit UnprovidedPlugin(std::string name) : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  bool invoke(App& app, const Invocation& call, Responder respond) override;

 private:
  std::string name_;
};

}  // namespace platform::webapp::builtin
