// Under Wine: programs of this system are started with CreateProcessW; the Linux tools and the
// feed server through host_bridge.py, which started this test binary and named its loopback
// port and token in LENSDECK_HOST_BRIDGE. Paths cross over through Wine's own path mapping.

#include <windows.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/plugins/updater/testing/system.hpp"
#include "platform/runtime/win/text.hpp"

namespace platform::updater::testing {

namespace {

namespace win = platform::runtime::win;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// A function that Wine's kernel32 adds to the Windows API.
template <class Function>
Function wine_function(const char* name) {
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const FARPROC proc = kernel != nullptr ? ::GetProcAddress(kernel, name) : nullptr;
  if (proc == nullptr) fail(std::string("not running under Wine: no ") + name);
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

// One request to the host bridge and its answer; an answer with "error" throws.
boost::json::object host_call(boost::json::object request) {
  const char* bridge = std::getenv("LENSDECK_HOST_BRIDGE");
  if (bridge == nullptr) fail("LENSDECK_HOST_BRIDGE is not set: start the test by host_bridge.py");
  std::istringstream fields(bridge);
  unsigned short port = 0;
  std::string token;
  fields >> port >> token;
  request["token"] = token;

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (ec) fail("cannot reach the host bridge: " + ec.message());
  const std::string text = boost::json::serialize(request) + "\n";
  boost::asio::write(socket, boost::asio::buffer(text), ec);
  if (ec) fail("cannot write to the host bridge: " + ec.message());
  std::string reply;
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
  if (ec != boost::asio::error::eof) fail("cannot read the host bridge's answer: " + ec.message());
  auto answer = boost::json::parse(reply).as_object();
  if (const auto* error = answer.if_contains("error")) {
    fail("host bridge: " + std::string(error->as_string()));
  }
  return answer;
}

struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
    value = nullptr;
  }
};

std::wstring upper(std::wstring_view text) {
  std::wstring result(text);
  for (auto& c : result) c = static_cast<wchar_t>(std::towupper(c));
  return result;
}

// This process's environment with `changes` applied, as CreateProcessW takes it: entries
// sorted by name without regard to case, each ended by a zero, the whole by one more.
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::wstring, std::wstring> entries;  // upper-case name -> "NAME=value"
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names such as "=C:" (a drive's folder) start with '='.
      const auto equals = text.find(L'=', 1);
      entries[upper(text.substr(0, equals))] = std::wstring(text);
    }
    ::FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wide = win::widen(name);
    if (value) {
      entries[upper(wide)] = wide + L"=" + win::widen(*value);
    } else {
      entries.erase(upper(wide));
    }
  }
  std::wstring block;
  for (const auto& [name, entry] : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

void make_pipe(Handle& read, Handle& write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!::CreatePipe(&read.value, &write.value, &inherit, 0) ||
      !::SetHandleInformation(read.value, HANDLE_FLAG_INHERIT, 0)) {
    fail("CreatePipe failed: " + win::error_text(::GetLastError()));
  }
}

}  // namespace

std::filesystem::path host_file(std::string_view host_path) {
  using ToDos = wchar_t*(__cdecl*)(const char*);
  static const auto to_dos = wine_function<ToDos>("wine_get_dos_file_name");
  wchar_t* name = to_dos(std::string(host_path).c_str());
  if (name == nullptr) fail("no Windows name for " + std::string(host_path));
  std::filesystem::path path(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return path;
}

std::string host_path(const std::filesystem::path& file) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  static const auto to_unix = wine_function<ToUnix>("wine_get_unix_file_name");
  // The last element need not exist yet: a tool is often asked to create it.
  char* name = to_unix(std::filesystem::absolute(file).c_str());
  if (name == nullptr) fail("no Unix name for " + file.string());
  std::string text(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return text;
}

Outcome run_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env,
                    std::chrono::milliseconds limit) {
  Handle out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  if (null_in.value == INVALID_HANDLE_VALUE) {
    fail("cannot open NUL: " + win::error_text(::GetLastError()));
  }

  std::wstring command_line;
  for (const auto& arg : argv) {
    if (!command_line.empty()) command_line += L' ';
    command_line += win::quote_argument(win::widen(arg));
  }
  std::wstring block = environment_block(env);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.value;
  startup.hStdOutput = out_write.value;
  startup.hStdError = err_write.value;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                        &startup, &info)) {
    fail("cannot start " + argv[0] + ": " + win::error_text(::GetLastError()));
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  out_write.reset();
  err_write.reset();
  null_in.reset();

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads until both pipes end, as on POSIX: a grandchild that keeps them open is waited for.
  // Anonymous pipes have no overlapped reads, so they are polled.
  std::pair<Handle*, std::string*> pipes[] = {{&out_read, &outcome.out}, {&err_read, &outcome.err}};
  for (int open_pipes = 2; open_pipes > 0;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::TerminateProcess(process.value, 1);
      fail(argv[0] + " did not finish in time; output so far: " + outcome.out + outcome.err);
    }
    bool got_any = false;
    for (auto& [pipe, sink] : pipes) {
      if (pipe->value == nullptr) continue;
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe->value, nullptr, 0, nullptr, &available, nullptr)) {
        pipe->reset();  // every writer has closed it
        --open_pipes;
        continue;
      }
      if (available == 0) continue;
      char buffer[4096];
      DWORD got = 0;
      if (::ReadFile(pipe->value, buffer, std::min<DWORD>(available, sizeof buffer), &got,
                     nullptr) &&
          got > 0) {
        sink->append(buffer, got);
        got_any = true;
      }
    }
    if (!got_any && open_pipes > 0) ::Sleep(5);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (::WaitForSingleObject(process.value, static_cast<DWORD>(std::max<long long>(
                                               left.count(), 0))) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.value, 1);
    fail(argv[0] + " did not end in time after closing its output");
  }
  DWORD status = 0;
  ::GetExitCodeProcess(process.value, &status);
  outcome.exit_status = static_cast<int>(status);
  return outcome;
}

namespace detail {

std::filesystem::path make_temp_dir() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "lensdeck-updater-test-";
    for (int i = 0; i < 8; ++i) name += kAlphabet[random() % (sizeof kAlphabet - 1)];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) return base / name;
    if (ec) fail("cannot create a temporary folder: " + ec.message());
  }
  fail("cannot create a temporary folder: every name was taken");
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable; the C runtime passes the change on to the system's
  // copy of the environment, which child processes inherit.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

Outcome run_host_tool(const std::vector<std::string>& argv) {
  boost::json::array args;
  for (const auto& arg : argv) args.emplace_back(arg);
  const auto answer = host_call({{"op", "run"}, {"argv", std::move(args)}});
  Outcome outcome;
  outcome.exit_status = static_cast<int>(answer.at("status").as_int64());
  outcome.out = unbase64(answer.at("out").as_string());
  outcome.err = unbase64(answer.at("err").as_string());
  return outcome;
}

std::int64_t start_feed_server(const std::vector<std::string>& args, std::string& first_line) {
  boost::json::array list;
  for (const auto& arg : args) list.emplace_back(arg);
  const auto answer = host_call({{"op", "start"}, {"args", std::move(list)}});
  first_line = answer.at("line").as_string();
  return answer.at("id").as_int64();
}

void stop_feed_server(std::int64_t server) {
  if (server <= 0) return;
  try {
    host_call({{"op", "stop"}, {"id", server}});
  } catch (const std::exception&) {
    // The bridge ends every server it started when the test binary ends.
  }
}

}  // namespace detail

}  // namespace platform::updater::testing
