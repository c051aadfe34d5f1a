// Copyright (c) the Orvex developers.
//
// Digest authentication: nonces, credentials checked against passwords files,
// which file guards a request, and the editing of passwords files.

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "httpd/pelloch-engine.h"
#include "httpd/pelloch-internal.h"

namespace pelloch {

// ---- digest authentication ----

namespace {

// How long a nonce from a challenge stays usable.
constexpr time_t kNonceLifetimeSeconds = 300;

// The clock of nonces; tests replace it to age them.
std::atomic<time_t (*)()> nonce_clock{nullptr};

// Loads the pointer once, so the function tested for null is the one called, even if the clock is
// replaced meanwhile. The acquire pairs with the release in SetNonceClockForTesting.
time_t NonceNow() {
  time_t (*now)() = nonce_clock.load(std::memory_order_acquire);
  return now != nullptr ? now() : time(nullptr);
}

// "<seconds>.<hex HMAC of seconds>": only this engine can make one, and the
// time in it gives its age.
void MakeNonce(const pl_context* ctx, time_t t, char* out, size_t out_len) {
  char stamp[32];
  snprintf(stamp, sizeof(stamp), "%lu", static_cast<unsigned long>(t));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), ctx->nonce_key, sizeof(ctx->nonce_key),
       reinterpret_cast<const unsigned char*>(stamp), strlen(stamp), mac, &mac_len);
  // Only 16 bytes of the MAC are used, as 32 hex digits. For 1800000000 the nonce has 10 + 1 + 32
  // = 43 characters, well within the callers' 80 bytes.
  int n = snprintf(out, out_len, "%s.", stamp);
  for (unsigned int i = 0; i < 16 && n + 2 < static_cast<int>(out_len); ++i, n += 2) {
    snprintf(out + n, out_len - n, "%02x", mac[i]);
  }
}

// Reads the time from the nonce, then rebuilds the whole nonce from that time and compares, so
// issued nonces need not be stored. Altered digits call for a different MAC, and another spelling
// of the same number, such as a leading zero, fails the comparison as well.
bool NonceIsValid(const pl_context* ctx, const char* nonce) {
  char* end = nullptr;
  errno = 0;
  unsigned long t = strtoul(nonce, &end, 10);
  if (errno != 0 || end == nonce || *end != '.') return false;
  time_t now = NonceNow();
  if (static_cast<time_t>(t) > now || now - static_cast<time_t>(t) > kNonceLifetimeSeconds) {
    return false;
  }
  char expected[80];
  MakeNonce(ctx, static_cast<time_t>(t), expected, sizeof(expected));
  size_t len = strlen(expected);
  // The lengths must agree first, because CRYPTO_memcmp reads 'len' bytes from both sides. Its
  // running time does not depend on where they differ.
  return strlen(nonce) == len && CRYPTO_memcmp(nonce, expected, len) == 0;
}

// The pointers refer into the buffer given to ParseAuthorization and last only as long as it does.
// Null means the parameter was absent; a repeated parameter keeps its last value.
struct DigestCredentials {
  const char* username = nullptr;
  const char* cnonce = nullptr;
  const char* response = nullptr;
  const char* uri = nullptr;
  const char* qop = nullptr;
  const char* nc = nullptr;
  const char* nonce = nullptr;
};

// Splits the Authorization header's digest parameters into 'buf'. False when
// there are no credentials.
bool ParseAuthorization(const pl_connection* conn, char* buf, size_t buf_len,
                        DigestCredentials* cr) {
  const char* h = pl_get_header(conn, "Authorization");
  if (h == nullptr || strncasecmp(h, "Digest ", 7) != 0) return false;
  // Parsing writes NULs and unescaped text in place, so it works on a copy, cut to fit the buffer.
  snprintf(buf, buf_len, "%s", h + 7);
  char* s = buf;
  for (;;) {
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    char* name = s;
    char* eq = strchr(s, '=');
    if (eq == nullptr || eq == name) break;
    *eq = '\0';
    s = eq + 1;
    while (*s == ' ' || *s == '\t') ++s;
    char* value;
    if (*s == '"') {
      value = ++s;
      // 'w' writes the unescaped value over the text that 's' reads and cannot overtake it. Only
      // \" is unescaped: a\"b becomes a"b, and other backslashes stay.
      char* w = s;
      while (*s != '\0' && *s != '"') {
        if (*s == '\\' && s[1] == '"') ++s;
        *w++ = *s++;
      }
      // Must be read before the NUL is stored: without escapes 'w' and 's' are at the same place,
      // and the NUL would overwrite the closing quote.
      bool closed = *s == '"';
      if (closed) ++s;
      *w = '\0';
      if (closed && *s == ',') ++s;
    } else {
      value = s;
      s += strcspn(s, ", \t");
      if (*s != '\0') *s++ = '\0';
    }
    if (strcmp(name, "username") == 0) cr->username = value;
    else if (strcmp(name, "cnonce") == 0) cr->cnonce = value;
    else if (strcmp(name, "response") == 0) cr->response = value;
    else if (strcmp(name, "uri") == 0) cr->uri = value;
    else if (strcmp(name, "qop") == 0) cr->qop = value;
    else if (strcmp(name, "nc") == 0) cr->nc = value;
    else if (strcmp(name, "nonce") == 0) cr->nonce = value;
    if (*s == '\0') break;
  }
  return cr->username != nullptr;
}

// The digest 'uri' names the request's resource when it decodes and
// normalises, without its query, to the request's URI.
bool DigestUriMatches(const pl_connection* conn, const char* uri) {
  char buf[kMaxRequestSize];
  int len = static_cast<int>(strcspn(uri, "?"));
  if (len >= static_cast<int>(sizeof(buf))) return false;
  if (pl_url_decode(uri, len, buf, sizeof(buf), 0) < 0) return false;
  pelloch::NormalizeUri(buf);
  return strcmp(buf, conn->request_info.uri) == 0;
}

// Checks the request's credentials against an open passwords file and, on
// success only, records the user.
bool CheckDigest(pl_connection* conn, FILE* fp) {
  char buf[8192];
  DigestCredentials cr;
  if (!ParseAuthorization(conn, buf, sizeof(buf), &cr)) return false;
  if (cr.nonce == nullptr || cr.nc == nullptr || cr.cnonce == nullptr || cr.qop == nullptr ||
      cr.response == nullptr || cr.uri == nullptr || strlen(cr.response) != 32) {
    return false;
  }
  const pl_context* ctx = conn->ctx;
  if (!NonceIsValid(ctx, cr.nonce) || !DigestUriMatches(conn, cr.uri)) return false;
  const char* realm = ctx->config[AUTHENTICATION_DOMAIN];
  char line[256];
  while (fgets(line, sizeof(line), fp) != nullptr) {
    // A line reads user:realm:hash. Turning the two colons into NULs makes three strings of it; a
    // line with fewer colons is skipped.
    char* c1 = strchr(line, ':');
    if (c1 == nullptr) continue;
    char* c2 = strchr(c1 + 1, ':');
    if (c2 == nullptr) continue;
    *c1 = *c2 = '\0';
    char* ha1 = c2 + 1;
    ha1[strcspn(ha1, "\r\n")] = '\0';
    if (strcmp(line, cr.username) != 0 || strcmp(c1 + 1, realm) != 0) continue;
    char ha2[33], expected[33], given[33];
    // Hashes the uri as the client spelled it, not the decoded form, since the client computed its
    // response from that spelling.
    Md5Hex(ha2, {conn->request_info.method, ":", cr.uri});
    Md5Hex(expected, {ha1, ":", cr.nonce, ":", cr.nc, ":", cr.cnonce, ":", cr.qop, ":", ha2});
    // Copies 32 digits and the NUL, relying on the length check above. Lower case is needed to
    // match the computed digest.
    for (int i = 0; i < 33; ++i) given[i] = static_cast<char>(tolower(cr.response[i]));
    // 'ha1' points into 'line', so the wipe has to wait until 'expected' is computed. The first
    // line for this user and realm decides; later ones are not tried.
    explicit_bzero(line, sizeof(line));
    if (CRYPTO_memcmp(given, expected, 32) != 0) return false;
    free(conn->request_info.remote_user);
    conn->request_info.remote_user = strdup(cr.username);
    return true;
  }
  return false;
}

// Opens a passwords file, through the host's lookup_file when it supplies it.
FILE* OpenPasswordsFile(pl_connection* conn, const char* path) {
  size_t size = 0;
  if (conn->ctx->callbacks.lookup_file != nullptr) {
    const char* mem = conn->ctx->callbacks.lookup_file(conn, path, &size);
    // Opened for reading only, so the cast does not lead to writes into the host's memory. Closing
    // the stream does not free that memory.
    if (mem != nullptr) return fmemopen(const_cast<char*>(mem), size, "r");
  }
  return fopen(path, "re");
}

}  // namespace

// True when the request may go on; 'path' is its mapped file path.
bool CheckAuthorization(pl_connection* conn, const char* path, const FileInfo& info) {
  const pl_context* ctx = conn->ctx;
  FILE* fp = nullptr;
  bool applies = false;
  const char* list = ctx->config[PROTECT_URI];
  const char* elem;
  int len;
  // One file at most is consulted: that of the first matching PROTECT_URI element, else
  // GLOBAL_AUTH_FILE, else .htpasswd in the directory. A longer prefix therefore takes effect only
  // when listed before a shorter one that also matches. Failing to open a configured file refuses
  // the request.
  while (NextListElement(&list, &elem, &len)) {
    // The element is bounded by 'len', hence memchr. In "/admin=/etc/pw" the prefix length is 6
    // and the file is "/etc/pw".
    const char* eq = static_cast<const char*>(memchr(elem, '=', len));
    if (eq == nullptr) continue;
    size_t prefix_len = eq - elem;
    if (strncmp(conn->request_info.uri, elem, prefix_len) != 0) continue;
    std::string file(eq + 1, elem + len);
    applies = true;
    fp = OpenPasswordsFile(conn, file.c_str());
    if (fp == nullptr) {
      LogError(conn, "%s: cannot open %s: %s", "check_authorization", file.c_str(),
               strerror(errno));
      return false;
    }
    break;
  }
  if (!applies && ctx->config[GLOBAL_AUTH_FILE] != nullptr) {
    fp = OpenPasswordsFile(conn, ctx->config[GLOBAL_AUTH_FILE]);
    if (fp == nullptr) {
      LogError(conn, "fopen(%s): %s", ctx->config[GLOBAL_AUTH_FILE], strerror(errno));
      return false;
    }
  } else if (!applies) {
    // Per-directory files exist only below a document root.
    if (path == nullptr) return true;
    std::string dir(path);
    // For "/srv/a/page.html" the directory is "/srv/a"; a path that is itself a directory is used
    // whole.
    if (!info.is_directory) {
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? "" : dir.substr(0, slash);
    }
    fp = OpenPasswordsFile(conn, (dir + "/.htpasswd").c_str());
    if (fp == nullptr) return true;
  }
  bool ok = CheckDigest(conn, fp);
  fclose(fp);
  return ok;
}

// Unlike CheckAuthorization, this refuses when no file is configured.
bool AuthorizeMkcol(pl_connection* conn) {
  const char* file = conn->ctx->config[PUT_DELETE_AUTH_FILE];
  if (file == nullptr) return false;
  FILE* fp = OpenPasswordsFile(conn, file);
  if (fp == nullptr) return false;
  bool ok = CheckDigest(conn, fp);
  fclose(fp);
  return ok;
}

// The nonce carries its own time and MAC, so nothing is recorded for the client's next attempt,
// which arrives on a new connection.
void SendDigestChallenge(pl_connection* conn) {
  char nonce[80];
  MakeNonce(conn->ctx, NonceNow(), nonce, sizeof(nonce));
  conn->status_code = 401;
  conn->must_close = 1;
  pl_printf(conn,
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n"
            "WWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%s\"\r\n\r\n",
            conn->ctx->config[AUTHENTICATION_DOMAIN], nonce);
}

// The clock is shared by all engines in the process; null brings back the real time.
void SetNonceClockForTesting(time_t (*now)()) {
  nonce_clock.store(now, std::memory_order_release);
}

}  // namespace pelloch

using pelloch::Md5Hex;

// Copies the old file line by line to a temporary one, replacing, dropping or appending the user's
// entry, and renames it at the end. A null or empty password removes the entry, and removing an
// absent user still succeeds. Returns 1 on success; on failure it returns 0 and does not replace
// the entries.
int pl_modify_passwords_file(const char* fname, const char* domain, const char* user,
                             const char* pass) {
  if (fname == nullptr || domain == nullptr || user == nullptr) return 0;
  if (pass != nullptr && pass[0] == '\0') pass = nullptr;
  // Append mode creates a missing file without truncating an existing one; the rewind then makes
  // reading start at the top.
  FILE* in = fopen(fname, "ae+");
  if (in == nullptr) return 0;
  rewind(in);
  // The new copy is made beside the file, under an unguessable name, and
  // renamed over it: readers see the old or the new file, never half of one.
  std::string dir(fname);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
  // "conf/users" gives "conf/.pwtmpXXXXXX" and "users" gives "./.pwtmpXXXXXX". The directory must
  // be the same, because rename cannot cross file systems.
  std::string tmp = dir + (slash == std::string::npos ? "/" : "") + ".pwtmpXXXXXX";
  std::vector<char> tmp_name(tmp.begin(), tmp.end());
  tmp_name.push_back('\0');
  int fd = mkostemp(tmp_name.data(), O_CLOEXEC);
  if (fd < 0) {
    fclose(in);
    return 0;
  }
  FILE* out = fdopen(fd, "w");
  if (out == nullptr) {
    close(fd);
    unlink(tmp_name.data());
    fclose(in);
    return 0;
  }
  struct stat st;
  // mkostemp creates the file for its owner alone; copying the mode keeps it as readable as the
  // old one.
  if (fstat(fileno(in), &st) == 0) fchmod(fd, st.st_mode & 07777);
  char ha1[33] = "";
  if (pass != nullptr) Md5Hex(ha1, {user, ":", domain, ":", pass});
  bool found = false;
  std::string line;
  char chunk[512];
  bool ok = true;
  while (fgets(chunk, sizeof(chunk), in) != nullptr) {
    // Joins the pieces of a line longer than the chunk: one of 700 characters arrives as 511 and
    // 189.
    line += chunk;
    if (line.back() != '\n' && !feof(in)) continue;
    size_t c1 = line.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    // Both user and realm must match, so the same user's entry in another realm is kept.
    bool ours = c2 != std::string::npos && line.compare(0, c1, user) == 0 && c1 == strlen(user) &&
                line.compare(c1 + 1, c2 - c1 - 1, domain) == 0 &&
                c2 - c1 - 1 == strlen(domain);
    if (ours) {
      found = true;
      if (pass != nullptr) ok &= fprintf(out, "%s:%s:%s\n", user, domain, ha1) > 0;
    } else {
      // Lines of other users, and lines this code does not understand, are
      // kept as they are.
      ok &= fputs(line.c_str(), out) >= 0;
      // Ends an unterminated last line, so that an appended entry does not run into it.
      if (line.back() != '\n') ok &= fputc('\n', out) != EOF;
    }
    line.clear();
  }
  if (!found && pass != nullptr) ok &= fprintf(out, "%s:%s:%s\n", user, domain, ha1) > 0;
  // fgets also returns null on a read error; without this check a shortened copy could replace the
  // file.
  ok &= !ferror(in);
  explicit_bzero(ha1, sizeof(ha1));
  fclose(in);
  // The stream's buffer must reach the kernel before fsync, and the data the disk before the
  // rename, or a crash could leave the name on an incomplete file.
  ok &= fflush(out) == 0 && fsync(fd) == 0;
  // With &= the stream is closed even after an earlier failure.
  ok &= fclose(out) == 0;
  if (!ok || rename(tmp_name.data(), fname) != 0) {
    unlink(tmp_name.data());
    return 0;
  }
  return 1;
}
