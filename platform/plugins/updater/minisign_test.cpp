/*
 * Exercises the minisign verifier with signatures made by real signing keys. A suite fixture
 * creates two keys in separate folders and one data file containing a zero byte, and every test
 * shares them. Each test signs that file, optionally edits the signature text line by line,
 * encodes it in Base64 again and checks which failure text comes back. Small helpers convert
 * between a text, its bytes and its lines.
 */
#include "platform/plugins/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "platform/plugins/updater/testing/support.hpp"

namespace platform::updater {
namespace {

namespace t = platform::updater::testing;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// getline drops each line's feed, so join_lines adds one back after every line. A split followed
// by a join therefore restores a text that ended in a feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Real keys and signatures, made by the minisign tool once for the suite.
class Minisign : public ::testing::Test {
 protected:
  // Runs once for the suite. Each key gets its own folder so the two key pairs do not share files.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<t::TempDir>();
    std::filesystem::create_directories(dir_->path() / "a");
    std::filesystem::create_directories(dir_->path() / "b");
    key_ = std::make_unique<t::SigningKey>(dir_->path() / "a");
    other_ = std::make_unique<t::SigningKey>(dir_->path() / "b");
    // The explicit length 31 keeps the zero byte and the 16 bytes after it. The constructor from a
    // plain C string would stop at the zero and give only "update payload", 14 bytes.
    data_ = std::string("update payload\0with a zero byte", 31);
    file_ = dir_->path() / "update.bin";
    t::write_file(file_, data_);
  }
  // The keys are released before the folder that holds their files.
  static void TearDownTestSuite() {
    key_.reset();
    other_.reset();
    dir_.reset();
  }

  static MinisignPublicKey public_key(const t::SigningKey& key) {
    auto parsed = MinisignPublicKey::from_base64(key.pubkey_base64());
    if (!parsed) throw std::runtime_error(parsed.error());
    return *parsed;
  }

  // The text of a fresh signature of the data file.
  static std::string signature_text(const t::SigningKey& key, bool legacy,
                                    const std::string& comment = "timestamp:0\tfile:update") {
    // Signs the shared file and reads back the ".minisig" text beside it. That text is not Base64,
    // so tests encode it themselves after editing it.
    key.sign(file_, legacy, comment);
    return t::read_file(file_.string() + ".minisig");
  }

  static std::unique_ptr<t::TempDir> dir_;
  static std::unique_ptr<t::SigningKey> key_;
  static std::unique_ptr<t::SigningKey> other_;
  static std::string data_;
  static std::filesystem::path file_;
};

std::unique_ptr<t::TempDir> Minisign::dir_;
std::unique_ptr<t::SigningKey> Minisign::key_;
std::unique_ptr<t::SigningKey> Minisign::other_;
std::string Minisign::data_;
std::filesystem::path Minisign::file_;

TEST_F(Minisign, VerifiesPrehashedAndLegacySignatures) {
  const auto key = public_key(*key_);
  for (bool legacy : {false, true}) {
    // A trusted comment that ends in a blank is covered by the global signature as it is.
    for (const std::string comment : {"timestamp:0\tfile:update", "ends in a blank "}) {
      // The return value of sign is passed directly as the Base64 signature argument.
      const std::string signature = key_->sign(file_, legacy, comment);
      EXPECT_TRUE(minisign_verify(key, signature, bytes_of(data_)))
          << "legacy=" << legacy << " comment=" << comment;
    }
  }
}

TEST_F(Minisign, RefusesChangedData) {
  const auto key = public_key(*key_);
  std::string changed = data_;
  // Flips the lowest bit of the last byte, 'e' to 'd', so exactly one byte differs for both
  // signature kinds.
  changed.back() ^= 1;
  for (bool legacy : {false, true}) {
    auto verified = minisign_verify(key, key_->sign(file_, legacy), bytes_of(changed));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), kInvalidSignature);
  }
  // Dropping the first byte leaves 30 bytes that must also fail.
  auto truncated = minisign_verify(key, key_->sign(file_), bytes_of(data_.substr(1)));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), kInvalidSignature);
}

TEST_F(Minisign, RefusesAnotherKeysSignature) {
  auto verified = minisign_verify(public_key(*key_), other_->sign(file_), bytes_of(data_));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), kUnexpectedKeyId);

  // The key id is only a label: the other key under this key's id still fails, on the math.
  auto forged = public_key(*other_);
  // The other key's material under this key's id passes the key id check, so the failure can only
  // come from the Ed25519 check.
  forged.key_id = public_key(*key_).key_id;
  auto relabelled = minisign_verify(forged, key_->sign(file_), bytes_of(data_));
  ASSERT_FALSE(relabelled);
  EXPECT_EQ(relabelled.error(), kInvalidSignature);
}

TEST_F(Minisign, RefusesAnEditedTrustedComment) {
  auto lines = lines_of(signature_text(*key_, false, "timestamp:0\tfile:update"));
  ASSERT_EQ(lines.size(), 4u);
  // The signature line stays intact, so the data check passes and only the global signature, which
  // covers the comment text, fails.
  lines[2] = "trusted comment: timestamp:1\tfile:update";
  auto verified = minisign_verify(public_key(*key_), t::base64(join_lines(lines)), bytes_of(data_));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), kInvalidSignature);
}

TEST_F(Minisign, NamesAnUnknownSignatureAlgorithm) {
  auto lines = lines_of(signature_text(*key_, false));
  std::string raw = t::unbase64(lines[1]);
  // "Xy" is neither "Ed" nor "ED". The line's length is unchanged, so the size checks pass and the
  // tag check is reached.
  raw[0] = 'X';
  raw[1] = 'y';
  lines[1] = t::base64(raw);
  auto verified = minisign_verify(public_key(*key_), t::base64(join_lines(lines)), bytes_of(data_));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), kUnsupportedAlgorithm);
}

TEST_F(Minisign, RefusesMalformedSignatures) {
  const auto key = public_key(*key_);
  const auto lines = lines_of(signature_text(*key_, false));
  auto with_line = [&](std::size_t index, const std::string& text) {
    auto changed = lines;
    changed[index] = text;
    return t::base64(join_lines(changed));
  };
  const std::string malformed[] = {
      "not base64 at all!",
      t::base64("just one line\n"),
      t::base64(lines[0] + "\n" + lines[1] + "\n"),
      with_line(0, "a comment without its prefix"),
      with_line(2, "comment without the trusted prefix"),
      with_line(1, t::base64(t::unbase64(lines[1]).substr(1))),
      with_line(3, t::base64(t::unbase64(lines[3]) + "x")),
  };
  for (const auto& signature : malformed) {
    auto verified = minisign_verify(key, signature, bytes_of(data_));
    ASSERT_FALSE(verified) << signature;
    EXPECT_EQ(verified.error(), kInvalidEncoding) << signature;
  }
}

TEST_F(Minisign, ReadsPublicKeysStrictly) {
  const auto lines = lines_of(key_->public_key_text());
  ASSERT_EQ(lines.size(), 2u);
  // The key is accepted with CRLF line ends, because split_lines drops the carriage returns.
  EXPECT_TRUE(MinisignPublicKey::from_text(lines[0] + "\r\n" + lines[1] + "\r\n"));

  std::string raw = t::unbase64(lines[1]);
  raw[1] = 'D';
  auto other_algorithm = MinisignPublicKey::from_text(lines[0] + "\n" + t::base64(raw) + "\n");
  ASSERT_FALSE(other_algorithm);
  EXPECT_EQ(other_algorithm.error(), kUnexpectedAlgorithm);

  for (const std::string& text :
       {lines[1], lines[0] + "\n", lines[0] + "\n" + t::base64(raw.substr(0, 41)) + "\n"}) {
    auto parsed = MinisignPublicKey::from_text(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), kInvalidEncoding);
  }
  auto not_base64 = MinisignPublicKey::from_base64("%%%");
  ASSERT_FALSE(not_base64);
  EXPECT_EQ(not_base64.error(), kInvalidEncoding);
}

}  // namespace
}  // namespace platform::updater
