#pragma once

// Verification of minisign signatures with libsodium: Ed25519 over the data ("Ed", the legacy
// form) or over its BLAKE2b-512 hash ("ED", prehashed), plus the global signature that binds
// the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform::updater {

/// The verifier's failure texts; a failed verification carries exactly one of them.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kInvalidSignature = "The signature verification failed";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnexpectedKeyId =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";

/// A minisign public key: algorithm "Ed", an 8-byte key id and an Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  /** Reads a public-key text: an "untrusted comment:" line, then the Base64 key line.

      Fails with `kInvalidEncoding` for a malformed text and with `kUnexpectedAlgorithm` for a
      key of another algorithm than "Ed".
  */
  static std::expected<MinisignPublicKey, std::string> from_text(std::string_view text);

  /// Reads the Base64 encoding of a public-key text, the form the configuration holds.
  static std::expected<MinisignPublicKey, std::string> from_base64(std::string_view encoded);
};

/** Verifies a file piece by piece, as it arrives, against `signature_base64` (the Base64
    encoding of a signature text, as for `minisign_verify`).

    A prehashed ("ED") signature covers the BLAKE2b-512 hash of the file, which `update`
    computes incrementally; a legacy ("Ed") one covers the file itself, which `finish` then
    reads whole. A signature that cannot serve is reported by `finish`, not before, with the
    same texts as `minisign_verify`.
*/
class MinisignVerifier {
 public:
  MinisignVerifier(const MinisignPublicKey& key, std::string_view signature_base64);
  MinisignVerifier(const MinisignVerifier&) = delete;
  MinisignVerifier& operator=(const MinisignVerifier&) = delete;
  ~MinisignVerifier();

  /// Takes the next piece of the file.
  void update(std::span<const std::uint8_t> piece);

  /// The outcome, once every piece has been given to `update`; `whole` is the entire file,
  /// read only for a legacy signature. Call once.
  std::expected<void, std::string> finish(std::span<const std::uint8_t> whole);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/** Verifies `data` against `signature_base64`, the Base64 encoding of a signature text
    (untrusted comment line, signature line, trusted comment line, global signature line).

    Fails with `kInvalidEncoding` for a malformed signature, `kUnsupportedAlgorithm` for an
    algorithm other than "Ed" and "ED", `kUnexpectedKeyId` when the key ids differ, and
    `kInvalidSignature` when the data or the trusted comment does not verify.
*/
std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key,
                                                 std::string_view signature_base64,
                                                 std::span<const std::uint8_t> data);

}  // namespace platform::updater
