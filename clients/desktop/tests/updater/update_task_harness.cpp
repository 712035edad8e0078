// The update task in a small application of its own: the "updater" plug-in over a context
// like the shell's, so that tests can watch the task's lines and the process's end from
// outside before the whole program is involved.
//
//   update_task_harness [ARG...]
//
// The application's command line is the harness's path followed by the ARGs. Environment:
// LENSDECK_TEST_UPDATER_CONFIG, the "updater" section as JSON (none when unset);
// LENSDECK_TEST_LOG_DIR, where the log file "updater.log" is written; on Windows
// LENSDECK_TEST_TMP, the temporary folder that receives the installer (Wine sets TMP from its
// prefix for every process). When the task ends the harness exits with status 3; a successful
// install ends it with status 0 first.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clients/desktop/src/lib/update.hpp"
#include "platform/plugins/log/log.hpp"
#include "platform/plugins/updater/updater.hpp"
#include "platform/webapp/app.hpp"

int main(int argc, char** argv) {
#ifdef _WIN32
  if (const char* folder = std::getenv("LENSDECK_TEST_TMP")) ::_putenv_s("TMP", folder);
#endif
  if (const char* folder = std::getenv("LENSDECK_TEST_LOG_DIR")) {
    if (!platform::log::install({folder, "updater.log"})) return 70;
  }
  platform::webapp::Context context;
  context.config.product_name = "Tidewarden LensDeck Desktop";
  context.config.version = "1.1.3";
  context.package.name = context.config.product_name;
  context.package.version = *platform::webapp::SemVer::parse("1.1.3");
  if (const char* section = std::getenv("LENSDECK_TEST_UPDATER_CONFIG")) {
    context.config.plugins["updater"] = boost::json::parse(section);
  }
  std::vector<std::string> args(argv, argv + argc);

  platform::webapp::Builder builder;
  builder.plugin(std::make_unique<platform::updater::UpdaterPlugin>()).args(std::move(args));
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "harness: %s\n", app.error().message.c_str());
    return 71;
  }
  auto done = boost::asio::co_spawn(app->runtime().io(), lensdeck::check_for_update(*app),
                                    boost::asio::use_future);
  done.get();
  // Worker threads still run: no static destructor may meet them.
  std::fflush(nullptr);
  std::_Exit(3);
}
