#include "platform/plugins/opener/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::opener {

namespace {

// Runs in every page at document start, after the bridge. It listens in the bubbling phase on
// the window, the last stop of a click, so that a handler of the page that cancels the click
// has run before it.
constexpr std::string_view kPageScript = R"js((function () {
  'use strict';
  var protocols = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] instanceof HTMLAnchorElement) {
        link = path[i];
        break;
      }
    }
    if (link === null || !link.hasAttribute('href') || link.href === '') return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var protocol;
    try {
      protocol = new URL(link.href).protocol;
    } catch (e) {
      return;
    }
    if (protocols.indexOf(protocol) < 0) return;
    var internals = window.__LENSDECK_INTERNALS__;
    if (!internals || typeof internals.invoke !== 'function') return;
    event.preventDefault();
    internals.invoke('plugin:opener|open_url', { url: link.href }).catch(function (error) {
      console.error('opener: could not open ' + link.href + ': ' + error);
    });
  });
})();
)js";

/// The text member `key` of an object text, when there is one.
std::optional<std::string> text_member(std::string_view object_text, std::string_view key) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(object_text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* member = v.get_object().if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

bool any_url_match(std::span<const std::string_view> values, std::string_view url) {
  return std::any_of(values.begin(), values.end(), [&](std::string_view value) {
    const auto pattern = text_member(value, "url");
    return pattern && webapp::glob_match(*pattern, url);
  });
}

bool has_space_or_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

webapp::CommandResult to_result(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return boost::json::value(nullptr);
}

}  // namespace

bool url_allowed(const webapp::PluginScope* scope, std::string_view url) {
  if (scope == nullptr) return false;
  if (any_url_match(scope->deny, url)) return false;
  return any_url_match(scope->allow, url);
}

std::expected<void, std::string> spawn_detached(std::span<const std::string> argv) {
  if (argv.empty()) return std::unexpected("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));

  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until this process ends; it has started, so the
    // call has still done what it was asked.
  }
  return {};
}

std::expected<void, std::string> open_url(const webapp::PluginScope* scope, std::string_view url) {
  if (url.empty()) return std::unexpected("the address is empty");
  if (has_space_or_control(url)) {
    return std::unexpected("the address holds a space or a control character");
  }
  if (!url_allowed(scope, url)) {
    return std::unexpected("the opener's scope does not allow the address " + std::string(url));
  }
  const std::string argv[] = {"xdg-open", std::string(url)};
  return spawn_detached(argv);
}

std::expected<void, std::string> reveal_item_in_dir(std::string_view path) {
  namespace fs = std::filesystem;
  const fs::path item(path);
  if (!item.is_absolute()) return std::unexpected("the path is not absolute: " + item.string());
  std::error_code ec;
  const fs::path resolved = fs::canonical(item, ec);
  if (ec) return std::unexpected("cannot reveal " + item.string() + ": " + ec.message());
  const std::string argv[] = {"xdg-open", resolved.parent_path().string()};
  return spawn_detached(argv);
}

std::string OpenerPlugin::page_script() const { return std::string(kPageScript); }

bool OpenerPlugin::invoke(webapp::App& app, const webapp::Invocation& call,
                          webapp::Responder respond) {
  (void)app;
  const boost::json::object* args = call.args.if_object();
  const auto text_arg = [&](std::string_view key) -> const boost::json::string* {
    if (args == nullptr) return nullptr;
    const auto* v = args->if_contains(key);
    return v != nullptr ? v->if_string() : nullptr;
  };
  if (call.command == "open_url") {
    const auto* url = text_arg("url");
    if (url == nullptr) {
      respond(std::unexpected("open_url: \"url\" must be a text"));
    } else if (const auto* with = args->if_contains("with"); with != nullptr && !with->is_null()) {
      respond(
          std::unexpected("open_url: the opener's scope allows no program of the caller's "
                          "choice (\"with\")"));
    } else {
      respond(to_result(open_url(call.scope, *url)));
    }
    return true;
  }
  if (call.command == "reveal_item_in_dir") {
    const auto* path = text_arg("path");
    if (path == nullptr) {
      respond(std::unexpected("reveal_item_in_dir: \"path\" must be a text"));
    } else {
      respond(to_result(reveal_item_in_dir(*path)));
    }
    return true;
  }
  return false;
}

}  // namespace platform::opener
