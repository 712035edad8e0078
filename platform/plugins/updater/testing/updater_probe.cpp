// A program that updates itself once, through a real application and the "updater" plug-in,
// so that tests can watch from outside what only ends a process: the installer's start.
//
//   updater_probe ENDPOINT PUBKEY [ARG...]
//
// The application's command line is the probe's path followed by the ARGs. Prints
// "finished" when the download is complete, "started" once the installer has been started
// and "error: <text>" on a failure (status 1; a failed installer start also ends with status
// 0); no update gives status 2. An install ends the process with status 0. With
// LENSDECK_PROBE_CLOCK set, first prints "check at <ns>", the system clock (CLOCK_REALTIME) in
// nanoseconds when the check begins, for benchmarks.

#include <time.h>
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <string>

#include "platform/plugins/updater/updater.hpp"
#include "platform/webapp/app.hpp"

namespace {

void say(const std::string& line) { (void)!::write(1, line.data(), line.size()); }

boost::asio::awaitable<int> update_once(platform::webapp::App app) {
  auto updater = platform::updater::updater_for(app);
  if (!updater) {
    say("error: " + updater.error().message + "\n");
    co_return 1;
  }
  if (std::getenv("LENSDECK_PROBE_CLOCK") != nullptr) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    say("check at " + std::to_string(now.tv_sec * 1'000'000'000LL + now.tv_nsec) + "\n");
  }
  auto checked = co_await updater->check();
  if (!checked) {
    say("error: " + checked.error().message + "\n");
    co_return 1;
  }
  if (!*checked) co_return 2;
  // Named first: g++ 12 destroys temporaries of a `co_await` expression twice.
  auto installing = updater->download_and_install(
      std::move(**checked), {}, [] { say("finished\n"); },
      [](const std::expected<void, platform::updater::Error>& started) {
        say(started ? std::string("started\n") : "error: " + started.error().message + "\n");
      });
  auto installed = co_await std::move(installing);
  say("error: " + installed.error().message + "\n");
  co_return 1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" on every system.
  ::_setmode(1, _O_BINARY);
#endif
  if (argc < 3) return 64;
  platform::webapp::Context context;
  context.config.version = "1.1.3";
  context.package.version = *platform::webapp::SemVer::parse("1.1.3");
  context.config.plugins["updater"] = boost::json::object{
      {"endpoints", boost::json::array{boost::json::string(argv[1])}}, {"pubkey", argv[2]}};
  std::vector<std::string> args = {argv[0]};
  for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);

  platform::webapp::Builder builder;
  builder.plugin(std::make_unique<platform::updater::UpdaterPlugin>()).args(std::move(args));
  auto app = builder.build(std::move(context));
  if (!app) {
    say("error: " + app.error().message + "\n");
    return 1;
  }
  auto done =
      boost::asio::co_spawn(app->runtime().io(), update_once(*app), boost::asio::use_future);
  const int status = done.get();
  std::_Exit(status);
}
