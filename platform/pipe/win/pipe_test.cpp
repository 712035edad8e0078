// What only the Windows backend shows: the pipe's name and parameters as the system sees them,
// its refusal of a taken name, its texts of errors, its security, and the wait for a close.

#include "platform/pipe/pipe.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"
#include "platform/runtime/win/wine.hpp"

namespace platform::pipe {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

using platform::runtime::win::under_wine;

// A name of this test's own, the same in UTF-8 and as the UTF-16 pipe path, with characters
// beyond ASCII.
struct Name {
  // The name as given to the backend, which adds the pipe prefix and converts it to UTF-16 itself.
  std::string utf8;
  // The full path with the pipe prefix, for the raw Win32 calls that go around the backend.
  std::wstring path;
};

// The process id and a static counter keep names apart across parallel test processes and across
// calls in one process, e.g. process 4120's third call ends in "4120-3".
Name unique_name() {
  static std::atomic<int> counter{0};
  const std::string tail =
      std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
  // The tail holds only ASCII digits and a hyphen, so widening each char on its own gives the same
  // text in UTF-16.
  const std::wstring wide_tail(tail.begin(), tail.end());
  return {"lensdeck-pipe-win-\xC3\xA4\xE2\x82\xAC-" + tail,
          L"\\\\.\\pipe\\lensdeck-pipe-win-\u00E4\u20AC-" + wide_tail};
}

// A plain synchronous client open, with no overlapped flag, no sharing and no quality of service;
// `access` can be narrowed, as the security test narrows it to read only.
HANDLE raw_open(const std::wstring& path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return ::CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// An instance made as any other program could make it: no first-instance flag, default security
// and unlimited instances.
HANDLE raw_instance(const std::wstring& path) {
  return ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE,
                            PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
}

// Whether `task` is still waiting after a short grace period.
template <class T>
awaitable<bool> still_waiting(awaitable<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 150ms);
  // The || operator cancels whichever side loses, so a task still pending after 150 ms is
  // cancelled, not left running.
  auto either = std::move(task) || timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await std::move(either);
  // Index 1 is the timer, so true means the task had not finished within the grace period.
  co_return outcome.index() == 1;
}

// The system's text, without a line break, then the number.
void expect_os_message(const Error& error, int code) {
  const std::string suffix = " (os error " + std::to_string(code) + ")";
  EXPECT_EQ(error.code, code);
  // An assertion, not an expectation: the substr below needs a message longer than the suffix,
  // which also proves some system text comes before it.
  ASSERT_GT(error.message.size(), suffix.size()) << error.message;
  EXPECT_EQ(error.message.substr(error.message.size() - suffix.size()), suffix);
  // system_message strips the trailing line break; a break anywhere else in the text fails here
  // too.
  EXPECT_EQ(error.message.find_first_of("\r\n"), std::string::npos) << error.message;
}

class WinPipe : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> task) {
    return runtime::test::run_task(rt_.io(), std::move(task));
  }

  boost::asio::any_io_executor executor() { return rt_.io().get_executor(); }

  Server serve(const Options& options = {}) {
    auto server = Server::create_first(executor(), name_.utf8, options);
    // Throws, so a failed creation stops the test with the system's text instead of going on
    // without a server.
    if (!server) throw std::runtime_error(server.error().message);
    return std::move(*server);
  }

  runtime::Runtime rt_{2};
  // Each fixture gets a fresh name, so one test never meets another test's pipe.
  Name name_ = unique_name();
};

TEST_F(WinPipe, TheSystemSeesTheFullUtf16NameAndTheParameters) {
  // 255 is PIPE_UNLIMITED_INSTANCES, the highest limit create_first accepts; 3 shows that a finite
  // limit reaches the system unchanged.
  for (std::size_t limit : {std::size_t{255}, std::size_t{3}}) {
    // A fresh name per round keeps the second round away from the first round's pipe.
    name_ = unique_name();
    Server server = serve(Options{.max_instances = limit});
    HANDLE client = raw_open(name_.path);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD flags = 0, out_size = 0, in_size = 0, instances = 0;
    ASSERT_TRUE(::GetNamedPipeInfo(client, &flags, &out_size, &in_size, &instances));
    // A clear PIPE_TYPE_MESSAGE bit means a byte pipe.
    EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u) << "not a byte pipe";
    EXPECT_EQ(out_size, 512u);
    EXPECT_EQ(in_size, 512u);
    // Wine reports the unlimited count as the ~0 it passes on to the system.
    EXPECT_TRUE(instances == limit || (limit == 255 && instances == ~DWORD{0})) << instances;
    ::CloseHandle(client);
  }
}

TEST_F(WinPipe, NamesAndLimitsOutsideTheSystemsRangeAreRefused) {
  struct Case {
    std::string_view name;
    std::size_t limit;
    int code;
  };
  // The first three names are refused by full_name before any pipe exists; limits 0 and 256 fall
  // outside 1 to PIPE_UNLIMITED_INSTANCES.
  const Case cases[] = {
      {"", 255, ERROR_INVALID_NAME},
      {std::string_view("a\0b", 3), 255, ERROR_INVALID_NAME},
      {"bad-\xFF-utf8", 255, ERROR_INVALID_NAME},
      {"fine", 0, ERROR_INVALID_PARAMETER},
      {"fine", 256, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    auto refused = Server::create_first(executor(), c.name, Options{.max_instances = c.limit});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, c.code) << c.name;
  }
  // Nobody serves this name, so the waiting connect must fail at once with not found rather than
  // wait.
  auto missing = connect_waiting(executor(), name_.utf8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  expect_os_message(missing.error(), ERROR_FILE_NOT_FOUND);
}

TEST_F(WinPipe, ANameThatAnotherServerHoldsIsRefusedAsAccessDenied) {
  // Created without the first-instance flag, as any program could.
  HANDLE other = raw_instance(name_.path);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << ::GetLastError();
  // create_first asks for the first instance, which the system refuses while `other` exists; under
  // Wine the instance count check gives the same error.
  auto taken = Server::create_first(executor(), name_.utf8);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::AccessDenied);
  expect_os_message(taken.error(), ERROR_ACCESS_DENIED);

  ::CloseHandle(other);
  // Succeeds only if the refused attempt left no instance of its own behind, since create_instance
  // closes its handle on failure.
  EXPECT_TRUE(Server::create_first(executor(), name_.utf8)) << "the refusal kept an instance";
}

TEST_F(WinPipe, OfTwoFirstInstancesAtOnceExactlyOneIsCreated) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE: two creations at once may each "
                    "see the other and both give way";
  }
  for (int round = 0; round < 20; ++round) {
    name_ = unique_name();
    auto create = [&] { return Server::create_first(executor(), name_.utf8); };
    // Two threads race for one fresh name in each of 20 rounds, and exactly one may win every
    // time.
    auto a = std::async(std::launch::async, create);
    auto b = std::async(std::launch::async, create);
    auto first = a.get();
    auto second = b.get();
    ASSERT_NE(first.has_value(), second.has_value()) << "round " << round;
    const Error& refused = first ? second.error() : first.error();
    EXPECT_EQ(refused.kind, ErrorKind::AccessDenied);
  }
}

TEST_F(WinPipe, DefaultSecurityLetsEveryoneElseOnlyRead) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine gives named pipes no default security descriptor";
  }
  Server server = serve();
  // GENERIC_READ carries READ_CONTROL, which reading the DACL needs, without asking for write
  // access.
  HANDLE client = raw_open(name_.path, GENERIC_READ);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a null DACL lets everyone write";
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD everyone_size = sizeof everyone;
  ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyone_size));
  // Any of these rights granted to Everyone would let another user write to the pipe or change its
  // security.
  constexpr DWORD kWrite =
      FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &entry));
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Only allow entries grant rights, so deny entries and other types are skipped.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // The SID is stored inline in the entry from SidStart onward, so its address is the SID.
    if (::EqualSid(&allowed->SidStart, everyone)) {
      EXPECT_EQ(allowed->Mask & kWrite, 0u);
    }
  }
  ::LocalFree(descriptor);
  ::CloseHandle(client);
}

TEST_F(WinPipe, WaitForTheCloseIgnoresDataAndEndsOnTheClose) {
  Server server = serve();

  // Connected and closed before the accept: accepted, and the wait ends at once.
  ::CloseHandle(raw_open(name_.path));
  // The client has already closed, so ConnectNamedPipe completes at once and accept maps that to
  // success.
  auto early = run(server.accept());
  ASSERT_TRUE(early) << early.error().message;
  // The peer is gone, so peer_connected fails and the wait returns before the timer.
  EXPECT_FALSE(run(still_waiting(early->wait_peer_closed())));
  char byte;
  // A closed peer reads as end of stream, a count of zero, and not as an error.
  EXPECT_EQ(run(early->read_some(std::span(&byte, 1))), 0u);

  // Data left unread is no close; the close ends a wait that is pending.
  HANDLE late = raw_open(name_.path);
  ASSERT_NE(late, INVALID_HANDLE_VALUE);
  auto accepted = run(server.accept());
  ASSERT_TRUE(accepted);
  // Nothing written and the peer still open: the wait sits in its read of no bytes.
  EXPECT_TRUE(run(still_waiting(accepted->wait_peer_closed())));
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(late, "data", 4, &written, nullptr));
  // With four bytes unread, the wait polls every 50 ms instead of reading, and it still does not
  // end.
  EXPECT_TRUE(run(still_waiting(accepted->wait_peer_closed())));
  auto waiting =
      boost::asio::co_spawn(rt_.io(), accepted->wait_peer_closed(), boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  ::CloseHandle(late);
  runtime::test::get_bounded(waiting);
}

}  // namespace
}  // namespace platform::pipe
