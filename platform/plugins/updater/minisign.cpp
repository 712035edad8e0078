/*
 * Parses minisign public keys and signature texts, then checks a file against them with libsodium.
 * Both inputs arrive as Base64 of a text whose lines are split, decoded from Base64 once more and
 * checked by size and by a two-byte algorithm tag. MinisignVerifier parses the signature when it
 * is built but keeps any problem in its State and reports it only from finish. update feeds a
 * BLAKE2b hash for prehashed signatures, and finish checks the data signature first, then the
 * global signature over the signature and the trusted comment. minisign_verify runs that sequence
 * over one buffer.
 */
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

// Sizes the output for the most bytes the text could hold: 4 characters carry 3 bytes, plus slack
// for a partial group. A 56-character key line gives 56/4*3+3 = 45, enough for its 42 bytes.
// Decoding fails unless the whole text was consumed, so trailing characters that are not Base64
// are refused rather than dropped.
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
    // A text without a final feed still yields its last line, and one that ends in a feed yields
    // no empty line after it: "a\n" gives just "a".
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

std::string failure(std::string_view text) { return std::string(text); }

}  // namespace

// Lines after the second are ignored. The decoded key line must be exactly 42 bytes: a 2-byte
// algorithm tag, the 8-byte key id, then the 32-byte Ed25519 key, copied out in that order below.
std::expected<MinisignPublicKey, std::string> MinisignPublicKey::from_text(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(failure(kInvalidEncoding));
  }
  const auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 32) return std::unexpected(failure(kInvalidEncoding));
  // Keys accept only the tag "Ed". A key tagged "ED" fails here, even though signatures may carry
  // that tag.
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(failure(kUnexpectedAlgorithm));
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// Decodes twice: the outer Base64 yields the public-key text, and that text's second line is
// Base64 again.
std::expected<MinisignPublicKey, std::string> MinisignPublicKey::from_base64(
    std::string_view encoded) {
  const auto text = decode_base64(encoded);
  if (!text) return std::unexpected(failure(kInvalidEncoding));
  return from_text(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

// Kept behind a pointer so the header needs no libsodium types. hash is initialised and used only
// when prehashed is set.
struct MinisignVerifier::State {
  MinisignPublicKey key;
  // The signature's own failure (malformed, unsupported, another key), told by `finish`.
  std::optional<std::string> refused;
  bool prehashed = false;
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
  std::string trusted_comment;
  crypto_generichash_state hash{};
};

// Each check stops at the first failure and leaves it in refused, so the later fields stay zeroed.
// Sizes are checked before the tag, so a wrong-length line that also has a foreign tag reports
// kInvalidEncoding.
MinisignVerifier::MinisignVerifier(const MinisignPublicKey& key, std::string_view signature_base64)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.key = key;
  const auto decoded = decode_base64(signature_base64);
  if (!decoded) {
    s.refused = failure(kInvalidEncoding);
    return;
  }
  const auto lines = split_lines(
      std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    s.refused = failure(kInvalidEncoding);
    return;
  }
  const auto signature = decode_base64(lines[1]);
  const auto global_signature = decode_base64(lines[3]);
  if (!signature || signature->size() != 2 + 8 + crypto_sign_BYTES || !global_signature ||
      global_signature->size() != crypto_sign_BYTES) {
    s.refused = failure(kInvalidEncoding);
    return;
  }
  // "ED" marks a signature over the BLAKE2b-512 digest and "Ed" one over the raw bytes. Any other
  // tag is refused.
  if ((*signature)[0] == 'E' && (*signature)[1] == 'D') {
    s.prehashed = true;
  } else if (!((*signature)[0] == 'E' && (*signature)[1] == 'd')) {
    s.refused = failure(kUnsupportedAlgorithm);
    return;
  }
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2)) {
    s.refused = failure(kUnexpectedKeyId);
    return;
  }
  std::copy_n(signature->begin() + 10, crypto_sign_BYTES, s.signature.begin());
  std::copy_n(global_signature->begin(), crypto_sign_BYTES, s.global_signature.begin());
  // The prefix, with its trailing blank, is dropped. The rest, blanks included, is exactly what
  // the global signature covers.
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (s.prehashed) crypto_generichash_init(&s.hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

MinisignVerifier::~MinisignVerifier() = default;

// Does nothing for legacy signatures, whose data finish reads from whole. It also does nothing
// once the signature was refused, because hash was never initialised in that case.
void MinisignVerifier::update(std::span<const std::uint8_t> piece) {
  if (state_->prehashed && !state_->refused) {
    crypto_generichash_update(&state_->hash, piece.data(), piece.size());
  }
}

// A refusal recorded at construction is returned before any data is checked.
std::expected<void, std::string> MinisignVerifier::finish(std::span<const std::uint8_t> whole) {
  State& s = *state_;
  if (s.refused) return std::unexpected(*s.refused);
  int verified = -1;
  if (s.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&s.hash, digest.data(), digest.size());
    verified = crypto_sign_verify_detached(s.signature.data(), digest.data(), digest.size(),
                                           s.key.key.data());
  } else {
    verified = crypto_sign_verify_detached(s.signature.data(), whole.data(), whole.size(),
                                           s.key.key.data());
  }
  if (verified != 0) return std::unexpected(failure(kInvalidSignature));

  // The global signature covers the signature followed by the trusted comment's text.
  std::vector<std::uint8_t> bound(s.signature.begin(), s.signature.end());
  bound.insert(bound.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.global_signature.data(), bound.data(), bound.size(),
                                  s.key.key.data()) != 0) {
    return std::unexpected(failure(kInvalidSignature));
  }
  return {};
}

// Passes data to both calls: the prehashed path hashes it in update, the legacy path reads it in
// finish, and the other call leaves it unused.
std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key,
                                                 std::string_view signature_base64,
                                                 std::span<const std::uint8_t> data) {
  MinisignVerifier verifier(key, signature_base64);
  verifier.update(data);
  return verifier.finish(data);
}

}  // namespace platform::updater
