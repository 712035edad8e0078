/*
 * Connects the updater to the web application's page commands. initialize parses the plug-in's
 * settings and stores them as application state together with a shared registry, and invoke starts
 * one coroutine task per command. A "check" that finds an update files it in the registry under a
 * fresh resource id, which the page sends back to "download", "install" or "download_and_install".
 * Bytes fetched by "download" wait in that entry until "install" takes them. Every command builds
 * a new Updater through updater_for from the stored settings and the process environment of that
 * moment.
 */
#include <boost/json.hpp>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/plugins/updater/updater.hpp"
#include "platform/webapp/app.hpp"

namespace platform::updater {

namespace {

using webapp::App;
using webapp::CommandResult;
using webapp::Responder;

// An update that "check" handed to a page, with its file once "download" has received it.
struct PendingUpdate {
  // The update as "check" reported it, kept so that later commands given the same id download
  // exactly that release.
  Update update;
  // Empty until "download" stores the file. "install" moves it out and empties it again, so each
  // download feeds at most one install. It is read and written only under the registry's mutex,
  // because these tasks can run concurrently.
  std::optional<std::vector<std::uint8_t>> bytes;
};

// Held through a shared_ptr so every copy of UpdaterState reaches the same map. Entries are
// shared_ptrs too, so a task keeps its entry alive after it releases the lock.
struct Registry {
  std::mutex mutex;
  // Starts at 1 and only grows under the mutex, so 0 is never handed out and no id is given twice
  // in one run.
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, std::shared_ptr<PendingUpdate>> updates;
};

// The plug-in's state in the application's registry: the settings read at start-up, from
// which every updater is made, and the updates handed to pages.
struct UpdaterState {
  Settings settings;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

// An empty variable counts as unset: SSL_CERT_FILE set to an empty value yields no CA file rather
// than an empty path.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::expected<std::shared_ptr<PendingUpdate>, std::string> find_update(
    const App& app, const boost::json::value& args) {
  const auto* state = app.try_state<UpdaterState>();
  if (state == nullptr) return std::unexpected(std::string("the updater is not set up"));
  // A missing `rid`, or non-object args, leaves `rid` null and ends in the "invalid args" error
  // below.
  const boost::json::value* rid = args.is_object() ? args.get_object().if_contains("rid") : nullptr;
  std::optional<std::uint64_t> id;
  if (rid != nullptr && rid->is_uint64()) id = rid->get_uint64();
  // A parsed number such as 3 may be stored as either a signed or an unsigned JSON integer, so
  // both are accepted. -1, 2.0 and "3" all leave `id` empty.
  if (rid != nullptr && rid->is_int64() && rid->get_int64() >= 0) {
    id = static_cast<std::uint64_t>(rid->get_int64());
  }
  if (!id) return std::unexpected(std::string("invalid args `rid`: expected a resource id"));
  // The lock covers only the lookup. The shared_ptr returned below stays valid after unlocking,
  // even if the map changes.
  std::lock_guard lock(state->registry->mutex);
  auto found = state->registry->updates.find(*id);
  if (found == state->registry->updates.end()) {
    return std::unexpected(std::string("no update with this resource id"));
  }
  return found->second;
}

// App and Responder are taken by value, so the spawned task owns its copies after invoke has
// returned.
boost::asio::awaitable<void> run_check(App app, Responder respond) {
  auto updater = updater_for(app);
  if (!updater) {
    respond(std::unexpected(updater.error().message));
    co_return;
  }
  auto checked = co_await updater->check();
  if (!checked) {
    respond(std::unexpected(checked.error().message));
    co_return;
  }
  // `checked` holds an optional update; an empty one means there is nothing newer, and the page
  // gets null.
  if (!*checked) {
    respond(boost::json::value(nullptr));
    co_return;
  }
  const Update& update = **checked;
  boost::json::object answer;
  answer["currentVersion"] = update.current_version.to_string();
  answer["version"] = update.version.to_string();
  answer["date"] = update.date ? boost::json::value(*update.date) : boost::json::value(nullptr);
  answer["body"] = update.body ? boost::json::value(*update.body) : boost::json::value(nullptr);
  auto& registry = *app.state<UpdaterState>().registry;
  {
    // The id is drawn and the entry inserted under one lock, so two concurrent checks can never
    // share an id.
    std::lock_guard lock(registry.mutex);
    const std::uint64_t rid = registry.next_rid++;
    registry.updates.emplace(rid, std::make_shared<PendingUpdate>(PendingUpdate{**checked, {}}));
    answer["rid"] = rid;
  }
  respond(boost::json::value(std::move(answer)));
}

boost::asio::awaitable<void> run_download(App app, boost::json::value args, Responder respond,
                                          bool and_install) {
  auto pending = find_update(app, args);
  if (!pending) {
    respond(std::unexpected(std::move(pending.error())));
    co_return;
  }
  auto updater = updater_for(app);
  if (!updater) {
    respond(std::unexpected(updater.error().message));
    co_return;
  }
  auto downloading = updater->download((*pending)->update, {}, {});
  auto bytes = co_await std::move(downloading);
  if (!bytes) {
    respond(std::unexpected(bytes.error().message));
    co_return;
  }
  if (!and_install) {
    // Locked because an "install" task may be taking this entry's bytes at the same moment.
    auto& registry = *app.state<UpdaterState>().registry;
    std::lock_guard lock(registry.mutex);
    (*pending)->bytes = std::move(*bytes);
    respond(boost::json::value(nullptr));
    co_return;
  }
  auto installing = updater->install(std::move(*bytes));
  auto installed = co_await std::move(installing);
  // Answers with install's error without testing for success, so this path treats any return from
  // install as a failure.
  respond(std::unexpected(installed.error().message));
}

boost::asio::awaitable<void> run_install(App app, boost::json::value args, Responder respond) {
  auto pending = find_update(app, args);
  if (!pending) {
    respond(std::unexpected(std::move(pending.error())));
    co_return;
  }
  auto updater = updater_for(app);
  if (!updater) {
    respond(std::unexpected(updater.error().message));
    co_return;
  }
  std::optional<std::vector<std::uint8_t>> bytes;
  {
    auto& registry = *app.state<UpdaterState>().registry;
    std::lock_guard lock(registry.mutex);
    // Moving out of the optional leaves it engaged but holding an emptied vector. The reset below
    // makes a second "install" report "not downloaded" instead of installing nothing.
    bytes = std::move((*pending)->bytes);
    (*pending)->bytes.reset();
  }
  if (!bytes) {
    respond(std::unexpected(std::string("the update has not been downloaded")));
    co_return;
  }
  auto installing = updater->install(std::move(*bytes));
  auto installed = co_await std::move(installing);
  // As in run_download, any return from install is answered as its error.
  respond(std::unexpected(installed.error().message));
}

}  // namespace

std::expected<Updater, Error> updater_for(const App& app) {
  const auto* state = app.try_state<UpdaterState>();
  if (state == nullptr) return std::unexpected(Error{"the updater plug-in is not registered"});
  Environment environment;
  environment.current_version = app.context().package.version;
  const auto& args = app.args();
  // Drops the first argument and passes the rest on.
  if (!args.empty()) environment.args.assign(args.begin() + 1, args.end());
  environment.ca_file = environment_text("SSL_CERT_FILE");
  environment.system_root = environment_text("SYSTEMROOT");
  // A fresh Updater on every call, so a changed environment variable takes effect at the next
  // command.
  return Updater::create(state->settings, std::move(environment), app.runtime());
}

std::expected<void, std::string> UpdaterPlugin::initialize(App& app,
                                                           const boost::json::value* config) {
  auto settings = parse_settings(config);
  if (!settings) return std::unexpected(std::move(settings.error().message));
  // find_update and updater_for fail with "not set up" or "not registered" until this state
  // exists.
  app.manage(UpdaterState{std::move(*settings)});
  return {};
}

// For an unknown command it returns false and leaves `respond` unused. Otherwise `respond` is
// moved into a task and called once that task ends.
bool UpdaterPlugin::invoke(App& app, const webapp::Invocation& call, Responder respond) {
  // Each command runs as a task; the page's answer comes when it ends.
  if (call.command == "check") {
    app.runtime().spawn(run_check(app, std::move(respond)));
  } else if (call.command == "download") {
    app.runtime().spawn(run_download(app, call.args, std::move(respond), false));
  } else if (call.command == "download_and_install") {
    app.runtime().spawn(run_download(app, call.args, std::move(respond), true));
  } else if (call.command == "install") {
    app.runtime().spawn(run_install(app, call.args, std::move(respond)));
  } else {
    return false;
  }
  return true;
}

}  // namespace platform::updater
