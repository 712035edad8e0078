#include "platform/plugins/log/capped_file_sink.hpp"

#include "platform/plugins/log/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/wait.h>
#endif

namespace platform::log {
namespace {

using test::read_file;
using test::split_lines;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

constexpr std::size_t kCap = CappedFileSink::default_max_file_size;
// "[YYYY-MM-DD][HH:MM:SS][t][INFO] " plus the line feed.
constexpr std::size_t kOverhead = 33;

void write(CappedFileSink& sink, std::string_view message,
           spdlog::level::level_enum level = spdlog::level::info, std::string_view target = "t") {
  sink.log(spdlog::details::log_msg(target, level, message));
}

// A message whose line (target "t", level INFO) is exactly `line_length` bytes long, made of
// one letter so that each line can be recognised.
std::string message_for(std::size_t line_length, char letter) {
  return std::string(line_length - kOverhead, letter);
}

// The line without its date and time, which the tests cannot predict.
std::string untimed(const std::string& line) { return line.size() < 22 ? line : line.substr(22); }

std::string untimed_line(const std::string& message) { return "[t][INFO] " + message + "\n"; }

TEST(FormatLine, WritesDateTimeTargetAndLevelInUtcWhateverTheTimeZone) {
  using namespace std::chrono;
  test::ScopedEnv tz("TZ", "IST-5:30");
  ::tzset();
  struct Case {
    system_clock::time_point when;
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view line;
  };
  const Case cases[] = {
      {sys_days{2024y / May / 1} + 8h + 3min + 9s, Level::Info, "some::module", "message text",
       "[2024-05-01][08:03:09][some::module][INFO] message text\n"},
      {sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms, Level::Error, "a", "x",
       "[1999-12-31][23:59:59][a][ERROR] x\n"},
      {sys_days{2030y / January / 2}, Level::Warn, "lensdeck::embedded_server", "",
       "[2030-01-02][00:00:00][lensdeck::embedded_server][WARN] \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.level, c.target, c.message, c.when), c.line);
  }

  // The sink stamps its lines in UTC too, whatever the local zone says.
  TempDir dir;
  CappedFileSink sink(dir.path() / "app.log");
  ASSERT_TRUE(sink.open().has_value());
  const auto before = system_clock::now();
  write(sink, "now");
  const auto after = system_clock::now();
  const std::string stamp = read_file(sink.file()).substr(0, 22);
  EXPECT_TRUE(stamp == format_line(Level::Info, "", "", before).substr(0, 22) ||
              stamp == format_line(Level::Info, "", "", after).substr(0, 22))
      << stamp;
  const std::time_t now = system_clock::to_time_t(before);
  std::tm local{};
  std::tm utc{};
  ::localtime_r(&now, &local);
  ::gmtime_r(&now, &utc);
  EXPECT_NE(local.tm_min, utc.tm_min) << "the time zone of this test did not take effect";
  ::tzset();
}

struct RotationCase {
  const char* name;
  std::optional<std::size_t> existing;     // bytes in the file before the sink opens it
  std::vector<std::size_t> line_lengths;   // lines written, lettered a, b, c...
  bool keeps_existing;                     // the file still begins with the earlier bytes
  std::vector<std::size_t> lines_in_file;  // which written lines the file holds at the end
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, KeepsOneFileUnderTheCap) {
  const RotationCase& c = GetParam();
  TempDir dir;
  const auto file = dir.path() / "app.log";
  const std::string earlier = c.existing ? std::string(*c.existing, 'o') : "";
  if (c.existing) write_file(file, earlier);

  CappedFileSink sink(file);
  ASSERT_TRUE(sink.open().has_value());
  ASSERT_TRUE(std::filesystem::exists(file));
  for (std::size_t i = 0; i < c.line_lengths.size(); ++i) {
    write(sink, message_for(c.line_lengths[i], static_cast<char>('a' + i)));
  }

  std::string content = read_file(file);
  if (c.keeps_existing) {
    ASSERT_TRUE(content.starts_with(earlier)) << "the earlier bytes were not kept";
    content.erase(0, earlier.size());
  }
  std::vector<std::string> expected;
  for (std::size_t index : c.lines_in_file) {
    expected.push_back(
        untimed_line(message_for(c.line_lengths[index], static_cast<char>('a' + index))));
  }
  std::vector<std::string> actual;
  for (const auto& line : split_lines(content)) actual.push_back(untimed(line));
  EXPECT_EQ(actual, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rotation,
    ::testing::Values(
        RotationCase{"MissingFileIsCreated", std::nullopt, {100, 100}, false, {0, 1}},
        RotationCase{"FileAtTheCapAtOpenIsDeleted", kCap, {}, false, {}},
        RotationCase{"FileOverTheCapAtOpenIsDeleted", kCap + 1, {100}, false, {0}},
        RotationCase{"SmallerFileIsAppendedTo", kCap - 101, {100}, true, {0}},
        RotationCase{"LineThatReachesTheCapExactlyIsAppended", kCap - 100, {100}, true, {0}},
        RotationCase{"LineThatWouldPassTheCapStartsANewFile", kCap - 99, {100}, false, {0}},
        RotationCase{
            "NextLineAfterTheCapIsReachedStartsANewFile", kCap - 100, {100, 50}, false, {1}},
        RotationCase{
            "OverlongLineIntoAnEmptyFileIsWrittenWhole", std::nullopt, {kCap + 50}, false, {0}},
        RotationCase{
            "LineAfterAnOverlongLineStartsANewFile", std::nullopt, {kCap + 50, 100}, false, {1}},
        RotationCase{"OverlongLineIntoANonEmptyFileStartsANewFile", 10, {kCap + 50}, false, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CappedFileSink, MaxFileSizeIsAConstructorParameter) {
  TempDir dir;
  CappedFileSink sink(dir.path() / "app.log", 100);
  ASSERT_TRUE(sink.open().has_value());
  write(sink, message_for(60, 'a'));
  write(sink, message_for(40, 'b'));
  write(sink, message_for(40, 'c'));
  EXPECT_EQ(untimed(read_file(sink.file())), untimed_line(message_for(40, 'c')));
}

// A real ENOSPC from the kernel: the log file is a link to /dev/full until the test removes it.
class UnwritableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is missing";
    std::filesystem::create_symlink("/dev/full", file_);
  }

  TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "app.log";
};

TEST_F(UnwritableFile, TextThatCouldNotBeWrittenGoesAheadOfTheNextLine) {
  CappedFileSink sink(file_);
  ASSERT_TRUE(sink.open().has_value());
  ::testing::internal::CaptureStderr();
  write(sink, "first");
  write(sink, "second");
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(reported, HasSubstr("failed to write log file \"" + file_.string() + "\""));
  EXPECT_THAT(reported, HasSubstr("No space left on device"));

  std::filesystem::remove(file_);
  write(sink, "third");
  std::vector<std::string> lines;
  for (const auto& line : split_lines(read_file(file_))) lines.push_back(untimed(line));
  EXPECT_EQ(lines, (std::vector<std::string>{untimed_line("first"), untimed_line("second"),
                                             untimed_line("third")}));
}

TEST_F(UnwritableFile, KeptTextIsCappedToWhatTheFileCouldHold) {
  CappedFileSink sink(file_);
  ASSERT_TRUE(sink.open().has_value());
  constexpr int kLines = 1000;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kLines; ++i) write(sink, fmt::format("{:04}", i) + std::string(63, 'x'));
  (void)::testing::internal::GetCapturedStderr();

  std::filesystem::remove(file_);
  write(sink, "last");
  const std::string content = read_file(file_);
  EXPECT_LE(content.size(), kCap);
  const auto lines = split_lines(content);
  ASSERT_GE(lines.size(), 300u);
  EXPECT_EQ(untimed(lines.back()), untimed_line("last"));
  // The newest kept lines, contiguous, in order.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const int expected = kLines - static_cast<int>(lines.size() - 1) + static_cast<int>(i);
    EXPECT_EQ(untimed(lines[i]).substr(10, 4), fmt::format("{:04}", expected));
  }
}

// Keeps the full log file from being deleted while it lives, and says where the full file's
// text is. POSIX: the open file is moved aside and a folder put at its path, which unlink
// refuses even for root. Windows: a handle that does not share deletion, which makes the
// system refuse to delete the file.
class UndeletableFile {
 public:
  explicit UndeletableFile(const std::filesystem::path& file)
      : file_(file), full_(file.parent_path() / "moved.log") {
#ifdef _WIN32
    full_ = file;
    handle_ = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold the log file");
#else
    std::filesystem::rename(file_, full_);
    std::filesystem::create_directories(file_ / "in-the-way");
#endif
  }
  UndeletableFile(const UndeletableFile&) = delete;
  UndeletableFile& operator=(const UndeletableFile&) = delete;
  ~UndeletableFile() { release(); }

  /// Where the full file's text is while the file is held.
  const std::filesystem::path& full_file() const { return full_; }

  /// Lets the path be cleared again.
  void release() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    std::error_code ignored;
    if (std::filesystem::is_directory(file_)) std::filesystem::remove_all(file_, ignored);
#endif
  }

 private:
  std::filesystem::path file_;
  std::filesystem::path full_;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

TEST(CappedFileSink, FullFileThatCannotBeDeletedKeepsTheTextForLater) {
  TempDir dir;
  const auto file = dir.path() / "app.log";
  write_file(file, std::string(kCap - 50, 'o'));
  CappedFileSink sink(file);
  ASSERT_TRUE(sink.open().has_value());

  UndeletableFile held(file);
  ::testing::internal::CaptureStderr();
  write(sink, message_for(100, 'a'));
  write(sink, message_for(100, 'b'));
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(reported, HasSubstr("failed to delete full log file \"" + file.string() + "\""));
  EXPECT_EQ(std::filesystem::file_size(held.full_file()), kCap - 50)
      << "the full file was written past the cap";

  held.release();
  write(sink, message_for(100, 'c'));
  std::vector<std::string> lines;
  for (const auto& line : split_lines(read_file(file))) lines.push_back(untimed(line));
  EXPECT_EQ(lines, (std::vector<std::string>{untimed_line(message_for(100, 'a')),
                                             untimed_line(message_for(100, 'b')),
                                             untimed_line(message_for(100, 'c'))}));
}

// Another process renews the file only where a file held open can be deleted: not on Windows,
// whose second process is also made differently.
#ifndef _WIN32
// A second process writing to the same log file, stepped by the test through two pipes: each
// byte the test sends starts one step (first the bulk of lines, then the last line), and the
// writer answers each finished step with one byte.
class WriterProcess {
 public:
  WriterProcess(const std::filesystem::path& file, char letter, int bulk_lines) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      run(file, letter, bulk_lines, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    commands_ = to_child[1];
    answers_ = from_child[0];
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;
  ~WriterProcess() {
    ::close(commands_);
    ::close(answers_);
    ::waitpid(pid_, nullptr, 0);
  }

  void start_step() { ASSERT_EQ(::write(commands_, "s", 1), 1); }

  // Whether the step has ended, waiting at most `wait`.
  bool step_ended(std::chrono::milliseconds wait) {
    pollfd answer{answers_, POLLIN, 0};
    if (::poll(&answer, 1, static_cast<int>(wait.count())) != 1) return false;
    char byte = 0;
    return ::read(answers_, &byte, 1) == 1;
  }

  static std::string last_message(char letter) { return std::string(20, letter) + " is done"; }

 private:
  [[noreturn]] static void run(const std::filesystem::path& file, char letter, int bulk_lines,
                               int commands, int answers) {
    CappedFileSink sink(file);
    char byte = 0;
    bool fine = sink.open().has_value() && ::read(commands, &byte, 1) == 1;
    for (int i = 0; fine && i < bulk_lines; ++i) write(sink, message_for(100, letter));
    fine = fine && ::write(answers, "b", 1) == 1 && ::read(commands, &byte, 1) == 1;
    if (fine) write(sink, last_message(letter));
    fine = fine && ::write(answers, "l", 1) == 1;
    ::_exit(fine ? 0 : 1);
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
};

// Two processes over one file, as when a later start logs before its hand-over: each renews
// the file several times under the other.
TEST(CappedFileSink, TwoProcessesKeepOneFileUnderTheCapAndWriteWhereThePathPoints) {
  using namespace std::chrono_literals;
  TempDir dir;
  const auto file = dir.path() / "app.log";
  constexpr int kBulkLines = 1500;  // 150,000 bytes each
  WriterProcess a(file, 'a', kBulkLines);
  WriterProcess b(file, 'b', kBulkLines);

  a.start_step();
  b.start_step();
  std::uintmax_t largest = 0;
  bool a_ended = false;
  bool b_ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!(a_ended && b_ended) && std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(file, ignored);
    if (!ignored) largest = std::max(largest, size);
    a_ended = a_ended || a.step_ended(0ms);
    b_ended = b_ended || b.step_ended(0ms);
  }
  ASSERT_TRUE(a_ended && b_ended) << "the writers did not finish";
  EXPECT_LE(largest, kCap + 100) << "the file grew past the cap by more than one line";

  // Both last lines go to the file the path names: b's may begin a new file, whose first line
  // it then is; otherwise a's stands before it.
  a.start_step();
  ASSERT_TRUE(a.step_ended(30s));
  b.start_step();
  ASSERT_TRUE(b.step_ended(30s));
  const std::string content = read_file(file);
  EXPECT_LE(content.size(), kCap + 100);
  std::vector<std::string> lines;
  for (const auto& line : split_lines(content)) lines.push_back(untimed(line));
  ASSERT_FALSE(lines.empty());
  const std::string a_last = untimed_line(WriterProcess::last_message('a'));
  const std::string b_last = untimed_line(WriterProcess::last_message('b'));
  EXPECT_EQ(lines.back(), b_last);
  if (lines.size() > 1) {
    EXPECT_EQ(lines[lines.size() - 2], a_last);
  }
  // Every line is whole: the two processes never split each other's lines.
  for (const auto& line : lines) {
    EXPECT_TRUE(line == untimed_line(message_for(100, 'a')) ||
                line == untimed_line(message_for(100, 'b')) || line == a_last || line == b_last)
        << line;
  }
}
#endif  // _WIN32

TEST(CappedFileSink, OpenFailsWhenTheFolderCannotBeCreatedOrTheFileOpened) {
  TempDir dir;
  write_file(dir.path() / "blocker", "a file where a folder should be");
  CappedFileSink under_a_file(dir.path() / "blocker" / "logs" / "app.log");
  auto folder_failure = under_a_file.open();
  ASSERT_FALSE(folder_failure.has_value());
  EXPECT_TRUE(folder_failure.error().code);
  EXPECT_THAT(folder_failure.error().message, HasSubstr("failed to create log folder"));

  std::filesystem::create_directory(dir.path() / "app.log");
  CappedFileSink folder_as_file(dir.path() / "app.log");
  auto file_failure = folder_as_file.open();
  ASSERT_FALSE(file_failure.has_value());
#ifdef _WIN32
  // What Windows answers for a folder opened as a file.
  EXPECT_EQ(file_failure.error().code, std::errc::permission_denied);
#else
  EXPECT_EQ(file_failure.error().code, std::errc::is_a_directory);
#endif
  EXPECT_THAT(file_failure.error().message, HasSubstr("failed to open log file"));
}

}  // namespace
}  // namespace platform::log
