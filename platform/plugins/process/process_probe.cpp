// Runs an application with the process plug-in and drives its commands as a page would, so that
// a test can watch a restart and an exit from outside.
//
//   process_probe <marker>
//
// The first run writes "first" to <marker> and calls "restart". The run that follows appends
// "second", calls "exit" with a code that is no integer (appending "refused: <error>"), then
// with 7, and appends "exit-requested <code>" for each exit request it sees.

#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <variant>

#include "platform/plugins/process/process.hpp"
#include "platform/webapp/app.hpp"

namespace {

using namespace platform::webapp;

void append(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << '\n';
}

void call(App& app, const char* command, const char* args_json, const std::string& marker) {
  const boost::json::value args = boost::json::parse(args_json);
  const Invocation invocation{"process", command, args, "main", "main", nullptr};
  platform::process::ProcessPlugin plugin;
  plugin.invoke(app, invocation, [&](CommandResult result) {
    if (!result) append(marker, "refused: " + result.error());
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string marker = argv[1];
  const bool second_run = std::ifstream(marker).good();

  Builder builder;
  builder.args(std::vector<std::string>(argv, argv + argc));
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    if (!second_run) {
      append(marker, "first");
      call(app, "restart", "{}", marker);
    } else {
      append(marker, "second");
      call(app, "exit", R"({"code": "seven"})", marker);
      call(app, "exit", R"({"code": 7})", marker);
    }
    return {};
  });
  Context context;
  context.config.product_name = "process probe";
  context.config.identifier = "dev.tidewarden.lensdeck.process-probe";
  auto app = builder.build(std::move(context));
  if (!app) return 100;
  app->run([&](const App&, RunEvent& event) {
    if (const auto* request = std::get_if<ExitRequested>(&event)) {
      append(marker, "exit-requested " + (request->code ? std::to_string(*request->code) : "none"));
    }
  });
}
