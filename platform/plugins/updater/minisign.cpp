#include "platform/plugins/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace platform::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void ensure_sodium() {
  // Idempotent and thread-safe; a failure leaves the primitives unusable, which every
  // verification then reports as a failed signature rather than crashing.
  static const int ready = sodium_init();
  (void)ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  ensure_sodium();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Line breaks and blanks carry no data; encoders that wrap lines are common.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits at line feeds, dropping a carriage return before a feed. Blanks stay: they belong
// to a trusted comment and are covered by its signature.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

std::string failure(std::string_view text) { return std::string(text); }

}  // namespace

std::expected<MinisignPublicKey, std::string> MinisignPublicKey::from_text(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(failure(kInvalidEncoding));
  }
  const auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 32) return std::unexpected(failure(kInvalidEncoding));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(failure(kUnexpectedAlgorithm));
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignPublicKey, std::string> MinisignPublicKey::from_base64(
    std::string_view encoded) {
  const auto text = decode_base64(encoded);
  if (!text) return std::unexpected(failure(kInvalidEncoding));
  return from_text(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key,
                                                 std::string_view signature_base64,
                                                 std::span<const std::uint8_t> data) {
  const auto decoded = decode_base64(signature_base64);
  if (!decoded) return std::unexpected(failure(kInvalidEncoding));
  const auto lines = split_lines(
      std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(failure(kInvalidEncoding));
  }
  const auto signature = decode_base64(lines[1]);
  const auto global_signature = decode_base64(lines[3]);
  if (!signature || signature->size() != 2 + 8 + crypto_sign_BYTES || !global_signature ||
      global_signature->size() != crypto_sign_BYTES) {
    return std::unexpected(failure(kInvalidEncoding));
  }

  bool prehashed = false;
  if ((*signature)[0] == 'E' && (*signature)[1] == 'D') {
    prehashed = true;
  } else if (!((*signature)[0] == 'E' && (*signature)[1] == 'd')) {
    return std::unexpected(failure(kUnsupportedAlgorithm));
  }
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2)) {
    return std::unexpected(failure(kUnexpectedKeyId));
  }
  const std::uint8_t* sig = signature->data() + 10;

  int verified = -1;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig, data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected(failure(kInvalidSignature));

  // The global signature covers the signature followed by the trusted comment's text.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  std::vector<std::uint8_t> bound(sig, sig + crypto_sign_BYTES);
  bound.insert(bound.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global_signature->data(), bound.data(), bound.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(failure(kInvalidSignature));
  }
  return {};
}

}  // namespace platform::updater
