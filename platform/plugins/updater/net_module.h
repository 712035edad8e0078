#ifndef PLATFORM_PLUGINS_UPDATER_NET_MODULE_H
#define PLATFORM_PLUGINS_UPDATER_NET_MODULE_H

/* The updater's network and archive module: HTTPS over libcurl and zip reading over libzip,
   behind a table of C functions. Where the module is loaded at run time, the program starts
   without libcurl, libzip and their dependencies; only the first update maps them. Where it is
   linked in, the same table is reached directly.

   Nothing crosses this boundary but C types: callbacks report failure by their result, never
   by an exception, and the module catches every exception of its own. Texts written to an
   `error` buffer are ended by a zero byte and cut to `error_size`. */

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LENSDECK_UPDATER_NET_EXPORT __attribute__((visibility("default")))
#else
#define LENSDECK_UPDATER_NET_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever the table changes shape; a module of another version is not used. */
#define LENSDECK_UPDATER_NET_ABI 1

/* The entry point's name, for a lookup by name. */
#define LENSDECK_UPDATER_NET_ENTRY "lensdeck_updater_net_table"

typedef struct lensdeck_net_request {
  const char* url;
  const char* accept;     /* the Accept header's value */
  const char* user_agent; /* the User-Agent header's value */
  const char* ca_file;    /* trusted authorities (PEM) instead of the system's store, or NULL */
} lensdeck_net_request;

typedef struct lensdeck_net_header {
  const char* name;
  size_t name_size;
  const char* value;
  size_t value_size;
} lensdeck_net_header;

/* Called once with the final response (after redirects), before any byte of its body; the
   headers are valid during the call only. Returns 1 to read the body, 0 to end the transfer
   with success without it, -1 to abort. */
typedef int (*lensdeck_net_on_response)(void* user, long status, const lensdeck_net_header* headers,
                                        size_t count);

/* Called with each piece of the body, in order. Returns 0 to go on, anything else to abort. */
typedef int (*lensdeck_net_on_body)(void* user, const uint8_t* data, size_t size);

/* Called with each piece of an archive entry's content. Returns 0 to go on, else to stop. */
typedef int (*lensdeck_zip_sink)(void* user, const uint8_t* data, size_t size);

/* Results of `http_get` and `zip_read`. */
enum {
  LENSDECK_NET_OK = 0,
  LENSDECK_NET_FAILED = 1,  /* the transport or the archive failed; `error` holds its text */
  LENSDECK_NET_ABORTED = 2, /* a callback asked to stop; `error` is untouched */
};

typedef struct lensdeck_zip lensdeck_zip;

typedef struct lensdeck_updater_net {
  uint32_t abi; /* LENSDECK_UPDATER_NET_ABI */

  /* One blocking GET over HTTPS with certificate and host-name verification, HTTPS redirects
     only (at most ten). Requests have no overall time limit; libcurl's own limit of 300 s for
     establishing a connection applies. Calls `on_response` exactly once unless the transfer
     fails or aborts before a response. */
  int (*http_get)(const lensdeck_net_request* request, lensdeck_net_on_response on_response,
                  lensdeck_net_on_body on_body, void* user, char* error, size_t error_size);

  /* An archive read in place from `data`, which must outlive it; NULL on failure. */
  lensdeck_zip* (*zip_open)(const uint8_t* data, size_t size, char* error, size_t error_size);
  /* The number of entries. */
  uint64_t (*zip_count)(lensdeck_zip* archive);
  /* The name of entry `index` as stored, or NULL; valid until `zip_close`. */
  const char* (*zip_name)(lensdeck_zip* archive, uint64_t index);
  /* Decompresses entry `index` piece by piece into `sink`. */
  int (*zip_read)(lensdeck_zip* archive, uint64_t index, lensdeck_zip_sink sink, void* user,
                  char* error, size_t error_size);
  void (*zip_close)(lensdeck_zip* archive);
} lensdeck_updater_net;

/* The module's table; never NULL, valid for the life of the process. */
LENSDECK_UPDATER_NET_EXPORT const lensdeck_updater_net* lensdeck_updater_net_table(void);

#ifdef __cplusplus
}
#endif

#endif
