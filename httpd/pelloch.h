// Copyright (c) the Orvex developers.
//
// Pelloch: the small in-process HTTP/1.1 server behind every daemon's debug
// pages. A procedural module: functions prefixed pl_, opaque handles, integer
// results, null for a failed creation, no exceptions. Errors go to the host's
// on_log_message callback or to the error log file.

#ifndef ORVEX_HTTPD_PELLOCH_H
#define ORVEX_HTTPD_PELLOCH_H

#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

struct pl_context;
struct pl_connection;

// The request as the host sees it. Strings point into the connection's
// request buffer and stay valid until the request is finished.
struct pl_request_info {
  const char* method;        // "GET", "POST", "HEAD", "PROPFIND" or "MKCOL"
  char* uri;                 // URL-decoded and normalised, without the query
  const char* http_version;  // the text after "HTTP/", e.g. "1.1"
  const char* query_string;  // after the first "?", not decoded; null if none
  char* remote_user;         // user of a digest Authorization header, or null
  long remote_address;       // peer IPv4 address, host byte order
  int remote_port;           // peer port, host byte order
  int is_ssl;                // 1 on a TLS connection
  void* user_data;           // the pointer given to pl_start
  void* reserved;
  int header_count;          // at most 64
  struct pl_header {
    const char* name;
    const char* value;
  } headers[64];
};

// The methods the engine accepts; anything else is a malformed request.
extern const char* const SAFE_HTTP_METHODS[5];

// The host's callbacks; slots it does not need stay null.
struct pl_callbacks {
  // Non-zero: the host has answered the request.
  int (*begin_request)(struct pl_connection*);
  // After every handled request, with the status the engine sent (-1: none).
  void (*request_done)(const struct pl_connection*, int status);
  // Non-zero: the host has handled the message; nothing goes to the log file.
  int (*on_log_message)(const struct pl_connection*, const char* message);
  // Called once with the TLS server context (an SSL_CTX*); non-zero: the
  // callback has loaded the certificate itself.
  int (*tls_context_ready)(void* tls_context, void* user_data);
  void* reserved4;
  void* reserved5;
  void* reserved6;
  // Whole in-memory content for 'path' (its length in *size), or null to use
  // the file system.
  const char* (*lookup_file)(const struct pl_connection*, const char* path, size_t* size);
  void* reserved8;
  void (*file_uploaded)(struct pl_connection*, const char* path);
  // 0: the host has answered and the engine sends no error page.
  int (*before_error_page)(struct pl_connection*, int status);
};

#ifdef __cplusplus
extern "C" {
#endif

// Starts an engine. 'options' alternates names and values and ends with a
// null name. Null when start-up failed; the reason has been logged.
struct pl_context* pl_start(const struct pl_callbacks* callbacks, void* user_data,
                            const char** options);

// Stops the engine, waits until every one of its threads has ended and frees
// the context.
void pl_stop(struct pl_context* ctx);

// The option's value; "" when known but unset; null for an unknown name.
const char* pl_get_option(const struct pl_context* ctx, const char* name);

// Pairs (name, default) ending with a null name; a missing default is null.
const char** pl_get_valid_option_names(void);

const char* pl_version(void);

// 0 on success: *addrs gets a new array of *count new IPv4 addresses, the
// bound local address of each listening socket; the caller frees each and the
// array. 1 on failure (nothing left to free).
int pl_get_bound_addresses(const struct pl_context* ctx, struct sockaddr_in*** addrs,
                           int* count);

// Runs f(arg) on a new detached thread; 0 or the thread-creation error.
typedef void* (*pl_thread_func_t)(void*);
int pl_start_thread(pl_thread_func_t f, void* arg);

struct pl_request_info* pl_get_request_info(struct pl_connection* conn);

// First header named 'name' (ASCII case ignored), or null.
const char* pl_get_header(const struct pl_connection* conn, const char* name);

// Body bytes stored, 0 at the end of the body, negative on a read error.
int pl_read(struct pl_connection* conn, void* buf, size_t len);

// Bytes sent.
int pl_write(struct pl_connection* conn, const void* buf, size_t len);

int pl_printf(struct pl_connection* conn, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
int pl_vprintf(struct pl_connection* conn, const char* fmt, va_list ap);

// Decoded length, or -1 when 'dst' was too small for the whole source.
int pl_url_decode(const char* src, int src_len, char* dst, int dst_len, int is_form);

// Serves the file at 'path' as the reply to the current request, with its
// ranges and validators; 404 when it is not found.
void pl_send_file(struct pl_connection* conn, const char* path);

// The built-in MIME type of a path, or "text/plain".
const char* pl_get_builtin_mime_type(const char* path);

// Sets the password of 'user' in 'domain' in a passwords file (creating the
// file), or removes the user when 'pass' is null or empty. 1 on success, 0
// when the file cannot be read or its replacement written.
int pl_modify_passwords_file(const char* fname, const char* domain, const char* user,
                             const char* pass);

#ifdef __cplusplus
}
#endif

#endif
