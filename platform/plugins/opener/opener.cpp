/*
 * Opens addresses and reveals folders for pages. The page script turns qualifying link clicks into
 * "open_url" calls, and `invoke` reads each command's text argument. `open_url` checks the text
 * and the scope's deny and then allow globs; `reveal_item_in_dir` canonicalises the path and takes
 * its parent. Both end in `open_with_system`, and errors come back as texts, not exceptions.
 */
#include "platform/plugins/opener/opener.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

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
  // A parse error or a non-object text yields nullopt, so a malformed scope value matches nothing
  // rather than failing the check.
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(object_text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* member = v.get_object().if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

bool any_url_match(std::span<const std::string_view> values, std::string_view url) {
  // Each scope value is parsed anew on every call; the result is true as soon as one value's "url"
  // glob matches the whole address.
  return std::any_of(values.begin(), values.end(), [&](std::string_view value) {
    const auto pattern = text_member(value, "url");
    return pattern && webapp::glob_match(*pattern, url);
  });
}

bool has_space_or_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x20 (space included) and 0x7F are refused; bytes of 0x80 and above, as in
    // UTF-8 sequences, pass.
    return u <= 0x20 || u == 0x7F;
  });
}

// Paths cross this module as UTF-8 text on every system, while std::filesystem's narrow form
// is the system's code page on Windows.
std::filesystem::path path_of_utf8(std::string_view text) {
  // Reinterpreting the bytes as char8_t makes the path read them as UTF-8 on every system.
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_of_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

webapp::CommandResult to_result(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  // A successful command answers JSON null.
  return boost::json::value(nullptr);
}

}  // namespace

bool url_allowed(const webapp::PluginScope* scope, std::string_view url) {
  if (scope == nullptr) return false;
  // Deny is checked first, so a deny match wins even when an allow value also matches; an empty
  // allow list refuses every address.
  if (any_url_match(scope->deny, url)) return false;
  return any_url_match(scope->allow, url);
}

std::expected<void, std::string> open_url(const webapp::PluginScope* scope, std::string_view url) {
  if (url.empty()) return std::unexpected("the address is empty");
  if (has_space_or_control(url)) {
    return std::unexpected("the address holds a space or a control character");
  }
  if (!url_allowed(scope, url)) {
    return std::unexpected("the opener's scope does not allow the address " + std::string(url));
  }
  return open_with_system(url);
}

std::expected<void, std::string> reveal_item_in_dir(std::string_view path) {
  namespace fs = std::filesystem;
  const fs::path item = path_of_utf8(path);
  // Checked before `canonical`, so a relative path never resolves against the process's current
  // folder.
  if (!item.is_absolute()) return std::unexpected("the path is not absolute: " + std::string(path));
  std::error_code ec;
  // `canonical` fails on a missing item and resolves links and dot segments. For "/a/b/../c.txt",
  // with /a/b a real folder and /a/c.txt present, the folder opened is "/a".
  const fs::path resolved = fs::canonical(item, ec);
  if (ec) return std::unexpected("cannot reveal " + std::string(path) + ": " + ec.message());
  return open_with_system(utf8_of_path(resolved.parent_path()));
}

std::string OpenerPlugin::page_script() const { return std::string(kPageScript); }

bool OpenerPlugin::invoke(webapp::App& app, const webapp::Invocation& call,
                          webapp::Responder respond) {
  (void)app;
  // `args` is null when the arguments are not an object; `text_arg` then yields null and each
  // command answers its "must be a text" error.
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
    // True means the command was answered; false is returned only for names other than these two.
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
