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

// ---- utilities and client calls ----

// Writes 'src' URL-encoded into 'dst' (letters, digits and "._-$,;~()" kept,
// every other byte as "%xx"), stopping before an escape that does not fit.
// 'dst' is always terminated.
void pl_url_encode(const char* src, char* dst, size_t dst_len);

// The value of form variable 'name' (ASCII case ignored; the first one when
// repeated) in name=value&... data, URL-decoded with "+" as a blank. Its
// length; -1 when absent or an argument is missing; -2 when 'dst' is null,
// of size 0 or too small. 'dst' is empty unless the value was found whole.
int pl_get_var(const char* data, size_t data_len, const char* name, char* dst,
               size_t dst_len);

// The value of cookie 'name' in a Cookie header, without enclosing double
// quotes. Its length; -1 when absent; -2 when 'dst' is null or of size 0; -3
// when the value does not fit ('dst' empty).
int pl_get_cookie(const char* header, const char* name, char* dst, size_t dst_len);

// Writes into 'buf' the MD5 digest of the strings that follow, concatenated,
// up to a null one, as 32 lower-case hexadecimal characters; returns 'buf'.
char* pl_md5(char buf[33], ...) __attribute__((sentinel));

// Stores the files of the request's multipart/form-data body in 'dir', each
// under the base name that the client gave, and calls file_uploaded for
// each. A file that exists already is never replaced, and a file whose part
// does not arrive whole is removed. The number of files stored.
int pl_upload(struct pl_connection* conn, const char* dir);

// Connects to host:port, over TLS when 'use_ssl' is set, the server's
// certificate checked against the system's trusted authorities and the host
// name. Null on failure, with the reason in 'ebuf'.
struct pl_connection* pl_connect(const char* host, int port, int use_ssl, char* ebuf,
                                 size_t ebuf_len);
// The same, trusting the authorities in the PEM file 'ca_file' instead (the
// system's when null).
struct pl_connection* pl_connect_with_ca(const char* host, int port, int use_ssl,
                                         const char* ca_file, char* ebuf, size_t ebuf_len);

// Connects, sends the formatted request and reads the reply head: on return
// the request record holds the protocol in 'method', the status code in
// 'uri', the reason in 'http_version' and the reply's headers, and pl_read
// gives the body (up to the server's close without Content-Length). Null on
// failure, with the reason in 'ebuf'.
struct pl_connection* pl_download(const char* host, int port, int use_ssl, char* ebuf,
                                  size_t ebuf_len, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
struct pl_connection* pl_download_with_ca(const char* host, int port, int use_ssl,
                                          const char* ca_file, char* ebuf, size_t ebuf_len,
                                          const char* fmt, ...)
    __attribute__((format(printf, 7, 8)));

// Closes a connection made by pl_connect or pl_download and frees it.
void pl_close_connection(struct pl_connection* conn);

#ifdef __cplusplus
}
#endif

#endif
