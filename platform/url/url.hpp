#pragma once

// URL parsing after the URL Standard (WHATWG): the basic URL parser for absolute URLs (no base
// URL), the serializer, and the pathname setter.
//
// A `Url` holds its serialization (`href()`) in one buffer and the offsets of its components
// in it; every accessor returns a view into that buffer, valid until the `Url` is changed or
// destroyed. The serialization is always ASCII.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

/// Why an input is not a URL. `message` names the first rule the input broke.
struct ParseError {
  std::string message;
};

class Url {
 public:
  /// The serialization, as the URL Standard's URL serializer writes it.
  std::string_view href() const { return href_; }

  /// The scheme in lower case, without the ':' that ends it.
  std::string_view scheme() const { return slice(0, scheme_end_); }

  std::string_view username() const { return slice(username_begin_, username_end_); }
  std::string_view password() const { return slice(password_begin_, password_end_); }

  /// The serialized host without the port (the URL API's `hostname`): a domain in ASCII, an
  /// IPv4 address in dotted decimal, an IPv6 address in brackets, an opaque host, or empty.
  /// Empty both for an empty host and for no host; `has_host()` tells them apart.
  std::string_view host() const { return slice(host_begin_, host_end_); }

  /// True when the URL has a host (possibly empty), that is when "//" follows the scheme.
  bool has_host() const { return has_host_; }

  /// The port, or none when it is absent or the default port of a special scheme.
  std::optional<std::uint16_t> port() const { return port_; }

  /// The serialized path: an opaque path as it is, otherwise empty or "/" followed by the
  /// segments joined by "/". A leading "/." that the serialization adds to keep a path that
  /// begins with "//" from reading as a host is not part of it.
  std::string_view path() const { return slice(path_begin_, path_end()); }

  /// The query without its '?'; empty when there is none.
  std::string_view query() const {
    return query_begin_ == npos ? std::string_view{} : slice(query_begin_ + 1, query_end());
  }

  /// The fragment without its '#'; empty when there is none.
  std::string_view fragment() const {
    return fragment_begin_ == npos ? std::string_view{} : slice(fragment_begin_ + 1, href_.size());
  }

  bool has_opaque_path() const { return opaque_path_; }

  /// Offset of `path()` in `href()`.
  std::size_t path_start() const { return path_begin_; }

  /// The URL Standard's pathname setter: replaces the path with `value`, percent-encoded and
  /// with "." and ".." segments resolved; everything else stays. Returns false, changing
  /// nothing, when the URL has an opaque path (the setter does nothing there) or the result
  /// would not fit the 32-bit offsets.
  bool set_pathname(std::string_view value);

 private:
  friend class Parser;
  friend std::expected<Url, ParseError> parse(std::string_view input);
  static constexpr std::uint32_t npos = 0xffffffff;

  std::string_view slice(std::uint32_t begin, std::size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }
  std::size_t query_end() const { return fragment_begin_ == npos ? href_.size() : fragment_begin_; }
  std::size_t path_end() const { return query_begin_ == npos ? query_end() : query_begin_; }

  std::string href_;
  std::uint32_t scheme_end_ = 0;
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = 0, host_end_ = 0;
  std::uint32_t authority_end_ = 0;  // where a "/." before the path would go
  std::uint32_t path_begin_ = 0;
  std::uint32_t query_begin_ = npos;     // offset of '?'
  std::uint32_t fragment_begin_ = npos;  // offset of '#'
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool special_ = false;
  bool opaque_path_ = false;
};

/// Parses `input` as an absolute URL without a base URL (the basic URL parser with no base and
/// no state override). Input bytes are read as UTF-8; an invalid sequence counts as U+FFFD.
/// Every failure is a result; nothing but std::bad_alloc can escape. Allocates the result's
/// buffer and nothing else once the scratch buffers that each thread keeps have grown.
/// Thread-safe.
std::expected<Url, ParseError> parse(std::string_view input);

}  // namespace platform::url
