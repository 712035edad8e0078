// The table of net_module.h over libcurl and libzip.

#include "platform/plugins/updater/net_module.h"

#include <curl/curl.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Truncates to error_size - 1 bytes and always terminates the result. With error_size 4, "timeout"
// becomes "tim". A null buffer or a zero size writes nothing.
void copy_text(std::string_view text, char* error, std::size_t error_size) {
  if (error == nullptr || error_size == 0) return;
  const std::size_t length = std::min(text.size(), error_size - 1);
  std::memcpy(error, text.data(), length);
  error[length] = '\0';
}

// The start is stripped only of blanks and tabs, the end also of CR and LF, because header lines
// arrive with their terminator. "Content-Length: 42\r\n" yields the value "42".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Large enough that a fast transfer costs few callbacks; libcurl's default is 16 KiB.
constexpr long kReceiveBuffer = 512L * 1024;

void global_init() {
  // Must run before the first handle, and two racing calls are unsafe on some builds.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One per http_get, living on its stack for the whole of curl_easy_perform. Both callbacks reach
// it through their user pointer.
struct Transfer {
  CURL* curl = nullptr;
  lensdeck_net_on_response on_response = nullptr;
  lensdeck_net_on_body on_body = nullptr;
  void* user = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
  bool announced = false;  // on_response has seen the final response
  bool declined = false;   // on_response did not want the body
  bool aborted = false;    // a callback asked to stop
  std::string failure;     // an exception of our own, as text

  // Hands the final response to on_response; false when the body is not to be read.
  bool announce() {
    announced = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    std::vector<lensdeck_net_header> view;
    view.reserve(headers.size());
    for (const auto& [name, value] : headers) {
      view.push_back({name.data(), name.size(), value.data(), value.size()});
    }
    // A positive result asks for the body, zero declines it, and a negative result stops the
    // transfer. view points into headers, so it is valid only during this call.
    const int wanted = on_response(user, status, view.data(), view.size());
    if (wanted == 0) declined = true;
    if (wanted < 0) aborted = true;
    return wanted > 0;
  }
};

// Called once per header line, including the empty line that ends the headers. That line has no
// colon and is skipped. Returning 0 instead of length makes libcurl end the transfer with an
// error.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    std::string_view line(data, length);
    // Each response (redirects and interim 1xx ones included) begins with its status line;
    // only the headers of the last one are kept.
    if (line.starts_with("HTTP/")) {
      t.headers.clear();
      return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    t.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
  } catch (const std::exception& e) {
    t.failure = e.what();
    return 0;
  }
  return length;
}

// The first body chunk triggers announce. CURL_WRITEFUNC_ERROR makes curl_easy_perform return
// CURLE_WRITE_ERROR, and http_get then tells a decline or an abort apart by the flags.
std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    if (!t.announced && !t.announce()) return CURL_WRITEFUNC_ERROR;
  } catch (const std::exception& e) {
    t.failure = e.what();
    return CURL_WRITEFUNC_ERROR;
  }
  if (t.on_body(t.user, reinterpret_cast<const std::uint8_t*>(data), length) != 0) {
    t.aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// After the transfer the outcome is chosen in a fixed order: a caught exception's text, then a
// callback's abort, then a declined body (reported as OK although libcurl saw a write error), then
// libcurl's own error, preferring the detailed text in error_buffer.
int http_get(const lensdeck_net_request* request, lensdeck_net_on_response on_response,
             lensdeck_net_on_body on_body, void* user, char* error, std::size_t error_size) {
  try {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
      copy_text("failed to create an HTTP client", error, error_size);
      return LENSDECK_NET_FAILED;
    }
    CURL* curl = handle.get();
    const std::string accept = std::string("Accept: ") + request->accept;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, accept.c_str()), curl_slist_free_all);
    if (!headers) {
      copy_text("out of memory", error, error_size);
      return LENSDECK_NET_FAILED;
    }

    Transfer transfer;
    transfer.curl = curl;
    transfer.on_response = on_response;
    transfer.on_body = on_body;
    transfer.user = user;
    // Must outlive curl_easy_perform, which writes libcurl's detailed message into it.
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, request->url);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request->user_agent);
    // Only HTTPS is allowed, for the first request and for every redirect, up to 10 of them.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (request->ca_file != nullptr) curl_easy_setopt(curl, CURLOPT_CAINFO, request->ca_file);
    // Worker threads must never receive SIGALRM from the resolver.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    if (!transfer.failure.empty()) {
      copy_text(transfer.failure, error, error_size);
      return LENSDECK_NET_FAILED;
    }
    if (transfer.aborted) return LENSDECK_NET_ABORTED;
    if (code == CURLE_WRITE_ERROR && transfer.declined) return LENSDECK_NET_OK;
    if (code != CURLE_OK) {
      copy_text(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code), error,
                error_size);
      return LENSDECK_NET_FAILED;
    }
    // A response without a body never reached the write callback.
    if (!transfer.announced) {
      // Its return value is irrelevant because there is no body to read. Only an abort changes the
      // result.
      transfer.announce();
      if (transfer.aborted) return LENSDECK_NET_ABORTED;
    }
    return LENSDECK_NET_OK;
  } catch (const std::exception& e) {
    copy_text(e.what(), error, error_size);
    return LENSDECK_NET_FAILED;
  }
}

}  // namespace

// Opaque to C callers. It holds the libzip archive that every zip_* entry of the table works on.
struct lensdeck_zip {
  zip_t* archive;
};

namespace {

void copy_zip_error(zip_error_t* zip_error, char* error, std::size_t error_size) {
  copy_text(std::string("failed to read the update archive: ") + zip_error_strerror(zip_error),
            error, error_size);
}

lensdeck_zip* zip_open(const std::uint8_t* data, std::size_t size, char* error,
                       std::size_t error_size) {
  try {
    zip_error_t zip_error;
    zip_error_init(&zip_error);
    // Read in place: the archive is never copied.
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &zip_error);
    if (source == nullptr) {
      copy_zip_error(&zip_error, error, error_size);
      zip_error_fini(&zip_error);
      return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &zip_error);
    if (archive == nullptr) {
      // If opening fails, the source still belongs to the caller and must be freed here. On
      // success the archive owns it.
      zip_source_free(source);
      copy_zip_error(&zip_error, error, error_size);
      zip_error_fini(&zip_error);
      return nullptr;
    }
    zip_error_fini(&zip_error);
    return new lensdeck_zip{archive};
  } catch (const std::exception& e) {
    copy_text(e.what(), error, error_size);
    return nullptr;
  }
}

// A negative count from libzip is reported as an empty archive.
std::uint64_t zip_count(lensdeck_zip* archive) {
  const zip_int64_t count = zip_get_num_entries(archive->archive, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

const char* zip_name(lensdeck_zip* archive, std::uint64_t index) {
  return zip_get_name(archive->archive, index, 0);
}

// Closer closes the entry on every return path. The entry is read in 64 KiB pieces until zip_fread
// returns 0. A nonzero result from sink stops the read with LENSDECK_NET_ABORTED.
int zip_read_entry(lensdeck_zip* archive, std::uint64_t index, lensdeck_zip_sink sink, void* user,
                   char* error, std::size_t error_size) {
  struct Closer {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
  };
  std::unique_ptr<zip_file_t, Closer> file(zip_fopen_index(archive->archive, index, 0));
  if (!file) {
    copy_text(std::string("failed to read the update archive: ") + zip_strerror(archive->archive),
              error, error_size);
    return LENSDECK_NET_FAILED;
  }
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      copy_text(std::string("failed to read the update archive: ") + zip_file_strerror(file.get()),
                error, error_size);
      return LENSDECK_NET_FAILED;
    }
    if (got == 0) return LENSDECK_NET_OK;
    if (sink(user, buffer, static_cast<std::size_t>(got)) != 0) return LENSDECK_NET_ABORTED;
  }
}

// Building the error texts allocates memory and may throw. This wrapper turns any such exception
// into LENSDECK_NET_FAILED, so no exception leaves the C interface.
int zip_read(lensdeck_zip* archive, std::uint64_t index, lensdeck_zip_sink sink, void* user,
             char* error, std::size_t error_size) {
  try {
    return zip_read_entry(archive, index, sink, user, error, error_size);
  } catch (const std::exception& e) {
    copy_text(e.what(), error, error_size);
    return LENSDECK_NET_FAILED;
  }
}

// A null archive is accepted. zip_discard closes the archive without writing anything and releases
// the source, but never the caller's buffer.
void zip_close(lensdeck_zip* archive) {
  if (archive == nullptr) return;
  zip_discard(archive->archive);
  delete archive;
}

// Initialisation is positional, so these values must follow the field order of
// lensdeck_updater_net.
constexpr lensdeck_updater_net kTable = {
    LENSDECK_UPDATER_NET_ABI, http_get, zip_open, zip_count, zip_name, zip_read, zip_close,
};

}  // namespace

// Returns the address of a static constant table, valid for the life of the process. The static
// build calls this function directly, and the loader finds it by the name
// LENSDECK_UPDATER_NET_ENTRY.
extern "C" const lensdeck_updater_net* lensdeck_updater_net_table(void) { return &kTable; }
