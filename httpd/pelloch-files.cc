// Copyright (c) the Orvex developers.
//
// Files under the document root: mapping URIs to paths, sending files with
// ranges and validators, directory listings, the DAV methods PROPFIND and
// MKCOL, and pages with server-side includes.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "httpd/pelloch-engine.h"
#include "httpd/pelloch-internal.h"
#include "httpd/pelloch-ssi.h"

namespace pelloch {

// ---- files under the document root ----

void LookupFile(pl_connection* conn, const char* path, FileInfo* info) {
  *info = FileInfo();
  // An in-memory file offered by the lookup_file callback wins over the disk, which is then not
  // consulted at all. Every early return leaves 'info' as the fresh FileInfo set above, so nothing
  // from an earlier lookup survives in a reused object.
  size_t size = 0;
  if (conn->ctx->callbacks.lookup_file != nullptr) {
    const char* mem = conn->ctx->callbacks.lookup_file(conn, path, &size);
    if (mem != nullptr) {
      // Only the pointer is stored here, so the callback's bytes must stay valid for as long as
      // 'info' is used; SendFile writes straight from them.
      info->memory = mem;
      info->size = static_cast<int64_t>(size);
      info->found = true;
      return;
    }
  }
  struct stat st;
  if (stat(path, &st) != 0) return;
  info->size = st.st_size;
  info->modification_time = st.st_mtime;
  info->is_directory = S_ISDIR(st.st_mode);
  // A modification time of 0 counts as missing, so callers need to test 'found' and not just
  // whether stat() succeeded.
  info->found = st.st_mtime != 0;
}

// The built-in password-file pattern is tested whatever the configuration says;
// hide_files_patterns can add hidden names but cannot take this one away. The sizeof drops the
// terminating NUL, which is not part of the pattern.
bool IsHidden(const pl_context* ctx, const char* path) {
  static const char kPasswords[] = "**.htpasswd$";
  const char* p = ctx->config[HIDE_FILES_PATTERNS];
  return pelloch::MatchPattern(kPasswords, sizeof(kPasswords) - 1, path) > 0 ||
         (p != nullptr && pelloch::MatchPattern(p, static_cast<int>(strlen(p)), path) > 0);
}

namespace {

// A missing path below a CGI script names the script and extra path
// ("/cgi/a.cgi/x/y" runs /cgi/a.cgi with the path info "/x/y"). The longest
// such script wins; its path is cut at the "/" and the path info, "/"
// included, moved one byte on behind it. 'path' has room for that byte.
void FindCgiScript(pl_connection* conn, char* path, FileInfo* info) {
  const char* cgi = conn->ctx->config[CGI_PATTERN];
  if (cgi == nullptr || *cgi == '\0') return;
  size_t len = strlen(path);
  // Working from the end towards the front makes the first hit the longest one. Index 0 is left
  // out, so the path is never cut down to an empty string.
  for (size_t i = len > 0 ? len - 1 : 0; i > 0; --i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    FileInfo script;
    // The pattern test comes first, so the file lookup is made only for prefixes that could be
    // scripts.
    if (pelloch::MatchPattern(cgi, static_cast<int>(strlen(cgi)), path) > 0) {
      LookupFile(conn, path, &script);
    }
    if (script.found && !script.is_directory) {
      // With "/cgi/a.cgi/x/y" (length 14) the hit is at i = 10, where the "/" has become the NUL.
      // The move takes len - i = 4 bytes, "x/y" and its NUL, from index 11 to 12, and index 11
      // becomes "/". The buffer then holds "/cgi/a.cgi" and "/x/y" as two strings.
      memmove(path + i + 2, path + i + 1, len - i);
      path[i + 1] = '/';
      // path_info points into the caller's path buffer, so it is valid only while that buffer
      // lives and is not overwritten.
      conn->path_info = path + i + 1;
      *info = script;
      return;
    }
    // The "/" goes back before the next, shorter prefix is tried; after a search without a hit the
    // path is as it was on entry.
    path[i] = '/';
  }
}

}  // namespace

// Maps the URI into 'buf' below the document root, or below the prefix of
// the first url_rewrite_patterns pair whose pattern matches it. False when
// the path does not fit.
bool ConvertUriToPath(pl_connection* conn, char* buf, size_t buf_len, FileInfo* info) {
  *info = FileInfo();
  const char* root = conn->ctx->config[DOCUMENT_ROOT];
  const char* uri = conn->request_info.uri;
  // Room is kept for a ".gz" suffix, so the variant is looked up in place.
  const size_t room = buf_len - 3;
  // Whether this fits is judged only after the rewrite loop, because a matching pair replaces both
  // the text and 'n'. A path too long under the document root can still be fine below a shorter
  // target.
  int n = snprintf(buf, room, "%s%s", root ? root : "", uri);
  const char* list = conn->ctx->config[URL_REWRITE_PATTERNS];
  const char* elem;
  int len;
  // For the pair "/a=/srv/a" and the URI "/a/x", 'matched' is 2, 'rest' is "/x" and the result is
  // "/srv/a/x". A pair that matches but fails the boundary test does not end the search: later
  // pairs are still tried, and the document root mapping stands if none applies.
  while (NextListElement(&list, &elem, &len)) {
    const char* eq = static_cast<const char*>(memchr(elem, '=', len));
    // A pair without a target would map the URI onto the file system's root.
    if (eq == nullptr || eq + 1 == elem + len) continue;
    const char* prefix = eq + 1;
    // List elements are not NUL-terminated, so the target is carried with its length and printed
    // with "%.*s".
    const int prefix_len = static_cast<int>(elem + len - prefix);
    int matched = pelloch::MatchPattern(elem, static_cast<int>(eq - elem), uri);
    // The rest of the URI must start a new name below the target: /a=/srv/a
    // maps /a/x, never /a-b/x onto /srv/a-b/x beside the target.
    const char* rest = uri + (matched > 0 ? matched : 0);
    if (matched > 0 && (*rest == '\0' || *rest == '/' || prefix[prefix_len - 1] == '/')) {
      n = snprintf(buf, room, "%.*s%s", prefix_len, prefix, rest);
      break;
    }
  }
  // snprintf reports the length it wanted to write, so n >= room means truncation. 'buf' then
  // holds a cut path and must not be used; 'info' is still empty.
  if (n < 0 || static_cast<size_t>(n) >= room) return false;
  LookupFile(conn, buf, info);
  const char* accept = pl_get_header(conn, "Accept-Encoding");
  // The compressed variant is only a fallback: when the plain file exists it is sent as it is,
  // even to a client that accepts gzip.
  if (!info->found && accept != nullptr && strstr(accept, "gzip") != nullptr) {
    // Four bytes are the suffix and its NUL. 'n' is at most room - 1 = buf_len - 4, so the NUL
    // lands at buf_len - 1 at the latest.
    memcpy(buf + n, ".gz", 4);
    FileInfo gz;
    LookupFile(conn, buf, &gz);
    // A variant that is hidden itself is not served in place of its name.
    if (gz.found && !gz.is_directory && !IsHidden(conn->ctx, buf)) {
      *info = gz;
      // The suffix is taken off again below, so 'buf' keeps the plain name and this flag alone
      // tells SendFile to open the ".gz" file.
      info->gzipped = true;
    }
    buf[n] = '\0';
  }
  // This runs last because it rewrites 'buf': on a hit the buffer ends at the script's name and
  // 'info' describes the script.
  if (!info->found && root != nullptr) FindCgiScript(conn, buf, info);
  return true;
}

namespace {

// Configured types are tried before the built-in table, so they can override it. A configured type
// points into the option string and is not NUL-terminated, hence 'type_len': for ".md=text/plain"
// the length is 14 - 3 - 1 = 10.
const char* MimeType(const pl_context* ctx, const char* path, int* type_len) {
  size_t path_len = strlen(path);
  const char* list = ctx->config[EXTRA_MIME_TYPES];
  const char* elem;
  int len;
  while (NextListElement(&list, &elem, &len)) {
    const char* eq = static_cast<const char*>(memchr(elem, '=', len));
    if (eq == nullptr) continue;
    size_t ext_len = eq - elem;
    // The length test keeps the start of the comparison inside 'path' when the extension is longer
    // than the whole path.
    if (ext_len <= path_len && strncasecmp(path + path_len - ext_len, elem, ext_len) == 0) {
      *type_len = static_cast<int>(elem + len - eq - 1);
      return eq + 1;
    }
  }
  const char* type = pl_get_builtin_mime_type(path);
  *type_len = static_cast<int>(strlen(type));
  return type;
}

// The literal "GMT" is right only because gmtime_r does the conversion. Time 0 gives "Thu, 01 Jan
// 1970 00:00:00 GMT", 29 characters, so the callers' 64-byte buffers suffice.
void GmtTime(char* buf, size_t len, time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, len, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

}  // namespace

// Sends the head and, except for HEAD, the body of a file that LookupFile has found. 'path' is the
// plain name even for a gzipped variant: the type comes from it, while the data comes from the
// name with ".gz" added.
void SendFile(pl_connection* conn, const char* path, const FileInfo& info) {
  int fd = -1;
  std::string gz_path;
  if (info.gzipped) gz_path = std::string(path) + ".gz";
  const char* data_path = info.gzipped ? gz_path.c_str() : path;
  if (info.memory == nullptr) {
    // The file is opened before any part of the reply goes out, so a failure can still be answered
    // with a 500 page. From here on each return has to close 'fd' if it is open.
    fd = open(data_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      SendErrorPage(conn, 500, "Internal Server Error", "Cannot open file");
      return;
    }
  }
  int type_len;
  const char* type = MimeType(conn->ctx, path, &type_len);
  int64_t first = 0;
  int64_t length = info.size;
  int status = 200;
  const char* reason = "OK";
  char range_line[128] = "";
  const char* range = pl_get_header(conn, "Range");
  long r0 = -1, r1 = -1;
  // 'got' is the count of numbers read: "bytes=0-99" gives 2, "bytes=100-" gives 1, and no header
  // gives 0.
  int got = range == nullptr ? 0 : sscanf(range, "bytes=%ld-%ld", &r0, &r1);
  // A range of the last 0 bytes ("bytes=-0", which reads as a first
  // position of 0) selects nothing. Other suffix ranges read as negative
  // and are ignored: the whole file is sent.
  if (got >= 1 && strncmp(range, "bytes=-", 7) == 0) {
    got = r0 == 0 ? -1 : 0;
  }
  // A range with a negative end is ignored, as an unparsable one is, and the whole file is sent
  // with status 200. Only the first range of a list is read.
  if (got == -1 || (got >= 1 && r0 >= 0 && (got == 1 || r1 >= 0))) {
    if (info.gzipped) {
      if (fd >= 0) close(fd);
      SendErrorPage(conn, 501, "Not Implemented", "%s",
                    "range requests in gzipped files are not supported");
      return;
    }
    // The start must lie inside the file, so for an empty file even "bytes=0-" gets a 416. The
    // reply carries the real size, from which the client can work out a valid range.
    if (got == -1 || r0 >= info.size || (got == 2 && r1 < r0)) {
      if (fd >= 0) close(fd);
      conn->status_code = 416;
      pl_printf(conn,
                "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */%ld\r\n"
                "Content-Length: 0\r\nConnection: %s\r\n\r\n",
                static_cast<long>(info.size), ConnectionValue(conn));
      return;
    }
    first = r0;
    // An end past the file is cut to the last byte. For a size of 1000, "bytes=900-1999" gives
    // last = 999 and length = 100, announced as "bytes 900-999/1000".
    int64_t last = got == 2 && r1 < info.size - 1 ? r1 : info.size - 1;
    length = last - first + 1;
    status = 206;
    reason = "Partial Content";
    snprintf(range_line, sizeof(range_line), "Content-Range: bytes %ld-%ld/%ld\r\n",
             static_cast<long>(first), static_cast<long>(last), static_cast<long>(info.size));
  }
  char date[64], modified[64];
  GmtTime(date, sizeof(date), time(nullptr));
  GmtTime(modified, sizeof(modified), info.modification_time);
  conn->status_code = status;
  // The Etag, hexadecimal time and decimal size, must keep the format that IsNotModified builds,
  // or clients sending it back would never get a 304. It uses the full size, also for a range,
  // while Content-Length is that of the part sent.
  pl_printf(conn,
            "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: \"%lx.%ld\"\r\n"
            "Content-Type: %.*s\r\nContent-Length: %ld\r\nConnection: %s\r\n"
            "Accept-Ranges: bytes\r\n%s%s\r\n",
            status, reason, date, modified, static_cast<unsigned long>(info.modification_time),
            static_cast<long>(info.size), type_len, type, static_cast<long>(length),
            ConnectionValue(conn), range_line, info.gzipped ? "Content-Encoding: gzip\r\n" : "");
  // A HEAD reply has the same head as GET, Content-Length included, and stops there.
  if (strcmp(conn->request_info.method, "HEAD") != 0) {
    if (info.memory != nullptr) {
      conn->num_bytes_sent += pl_write(conn, info.memory + first, length);
    } else {
      char chunk[8192];
      int64_t left = length;
      while (left > 0) {
        // pread takes its position from 'first', so a range needs no seek. The read is capped by
        // 'left', so a file that has grown since its lookup does not overrun the announced length.
        ssize_t n = pread(fd, chunk, left < static_cast<int64_t>(sizeof(chunk)) ? left : sizeof(chunk),
                          first);
        if (n <= 0) break;
        int w = pl_write(conn, chunk, n);
        conn->num_bytes_sent += w;
        if (w != n) break;
        first += n;
        left -= n;
      }
    }
  }
  if (fd >= 0) close(fd);
}

// True when the request's validators say the client's copy is current.
bool IsNotModified(const pl_connection* conn, const FileInfo& info) {
  // A modification time of 255 and a size of 10 give "ff.10", quotes included. This has to match
  // the Etag header written by SendFile.
  char etag[64];
  snprintf(etag, sizeof(etag), "\"%lx.%ld\"", static_cast<unsigned long>(info.modification_time),
           static_cast<long>(info.size));
  const char* inm = pl_get_header(conn, "If-None-Match");
  // If-None-Match decides alone when present; the date is not looked at even if the tags differ.
  if (inm != nullptr) return strcasecmp(etag, inm) == 0;
  const char* ims = pl_get_header(conn, "If-Modified-Since");
  if (ims == nullptr) return false;
  int64_t since = pelloch::ParseHttpDate(ims);
  // A parse result of 0 is taken as no usable date, and the file is sent.
  return since != 0 && info.modification_time <= since;
}

// Replaces a directory path by its first index file; false when there is none.
bool SubstituteIndexFile(pl_connection* conn, char* path, size_t path_len, FileInfo* info) {
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '/') path[--n] = '\0';
  const char* list = conn->ctx->config[INDEX_FILES];
  const char* elem;
  int len;
  while (NextListElement(&list, &elem, &len)) {
    // The two extra bytes are for the "/" and the NUL. A name that does not fit is passed over,
    // and shorter ones later in the list still get their turn.
    if (n + 1 + len + 1 > path_len) continue;
    path[n] = '/';
    memcpy(path + n + 1, elem, len);
    path[n + 1 + len] = '\0';
    FileInfo candidate;
    LookupFile(conn, path, &candidate);
    if (candidate.found) {
      *info = candidate;
      return true;
    }
  }
  // After a failed search the last candidate is cut off, but the trailing slashes removed at the
  // start are not put back.
  path[n] = '\0';
  return false;
}

// ---- directory listings ----

namespace {

// Text made safe for HTML element content and quoted attribute values.
std::string HtmlEscape(const char* s) {
  std::string out;
  for (; *s != '\0'; ++s) {
    switch (*s) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *s;
    }
  }
  return out;
}

// A file name as one path segment of a URL.
std::string UrlEncodeName(const char* s) {
  // Escaping turns one byte into at most three ("%20"), so three per byte and a NUL always
  // suffice.
  std::vector<char> out(3 * strlen(s) + 1);
  pl_url_encode(s, out.data(), out.size());
  return out.data();
}

// 'name' is the bare entry name; callers put the directory's URI in front of it.
struct DirEntry {
  std::string name;
  FileInfo info;
};

// The entries of a directory other than ".", ".." and hidden names. False
// when it cannot be read.
bool ReadDirectory(pl_connection* conn, const char* dir, std::vector<DirEntry>* entries) {
  // opendir is the only step that makes this return false, so errno still tells the cause to a
  // caller that reads it at once.
  DIR* d = opendir(dir);
  if (d == nullptr) return false;
  while (struct dirent* de = readdir(d)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0 ||
        IsHidden(conn->ctx, de->d_name)) {
      continue;
    }
    DirEntry e;
    e.name = de->d_name;
    std::string path = std::string(dir) + "/" + e.name;
    // The result of the lookup is not checked: an entry that cannot be looked up, such as a
    // dangling symbolic link, is still listed.
    LookupFile(conn, path.c_str(), &e.info);
    entries->push_back(std::move(e));
  }
  closedir(d);
  return true;
}

}  // namespace

void SendDirectoryListing(pl_connection* conn, const char* dir) {
  std::vector<DirEntry> entries;
  if (!ReadDirectory(conn, dir, &entries)) {
    SendErrorPage(conn, 500, "Cannot open directory", "Error: opendir(%s): %s", dir,
                  strerror(errno));
    return;
  }

  const char* q = conn->request_info.query_string;
  // The query is a column letter and an optional 'd' for descending: "?sd" sorts by size, largest
  // first. No query means by name, ascending.
  char key = q != nullptr && q[0] != '\0' ? q[0] : 'n';
  bool descending = q != nullptr && q[0] != '\0' && q[1] == 'd';
  // Directories come before files in both directions, since that test ignores 'descending'. Equal
  // entries, and all entries of one kind under an unknown key, compare as equal and keep the order
  // in which they were read.
  std::stable_sort(entries.begin(), entries.end(), [&](const DirEntry& a, const DirEntry& b) {
    if (a.info.is_directory != b.info.is_directory) return a.info.is_directory;
    int c = 0;
    if (key == 'n') {
      c = strcmp(a.name.c_str(), b.name.c_str());
    } else if (key == 'd') {
      c = (a.info.modification_time > b.info.modification_time) -
          (a.info.modification_time < b.info.modification_time);
    } else if (key == 's') {
      c = (a.info.size > b.info.size) - (a.info.size < b.info.size);
    }
    return descending ? c > 0 : c < 0;
  });

  // The reply has no Content-Length, so closing the connection is what marks the end of the page.
  conn->must_close = 1;
  conn->status_code = 200;
  pl_printf(conn, "%s",
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
  // The URI and the names come from the client and the disk: escaped, so a
  // crafted file name cannot put markup into the page.
  const std::string uri = HtmlEscape(conn->request_info.uri);
  // The column links carry the opposite of the current direction, so a second click on a heading
  // reverses the order.
  const char dir_char = descending ? 'a' : 'd';
  std::string page =
      "<html><head><title>Index of " + uri +
      "</title><style>th {text-align: left;}</style></head><body><h1>Index of " + uri +
      "</h1><pre><table cellpadding=\"0\"><tr><th><a href=\"?n" + dir_char +
      "\">Name</a></th><th><a href=\"?d" + dir_char + "\">Modified</a></th><th><a href=\"?s" +
      dir_char + "\">Size</a></th></tr><tr><td colspan=\"3\"><hr></td></tr>";
  // Links are made by appending to the URI, here and for the entries below, so the URI has to end
  // in "/" for them to point into the directory.
  page += "<tr><td><a href=\"" + uri +
          "..\">Parent directory</a></td><td>&nbsp;-</td><td>&nbsp;&nbsp;-</td></tr>\n";
  for (const DirEntry& e : entries) {
    char mod[64];
    struct tm tm;
    localtime_r(&e.info.modification_time, &tm);
    strftime(mod, sizeof(mod), "%d-%b-%Y %H:%M", &tm);
    char size[64];
    double sz = static_cast<double>(e.info.size);
    if (e.info.is_directory) {
      snprintf(size, sizeof(size), "%s", "[DIRECTORY]");
    } else if (e.info.size < 1024) {
      // Sizes are in units of 1024 with one decimal: 1023 prints as "1023", 1536 as "1.5k" and
      // 1572864 as "1.5M".
      snprintf(size, sizeof(size), "%d", static_cast<int>(e.info.size));
    } else if (e.info.size < 0x100000) {
      snprintf(size, sizeof(size), "%.1fk", sz / 1024.0);
    } else if (e.info.size < 0x40000000) {
      snprintf(size, sizeof(size), "%.1fM", sz / 1048576.0);
    } else {
      snprintf(size, sizeof(size), "%.1fG", sz / 1073741824.0);
    }
    const char* slash = e.info.is_directory ? "/" : "";
    // The link is URL-encoded first and HTML-escaped second, as a browser undoes them in the
    // opposite order. The visible name is only HTML-escaped.
    page += "<tr><td><a href=\"" + uri + HtmlEscape(UrlEncodeName(e.name.c_str()).c_str()) +
            slash + "\">" + HtmlEscape(e.name.c_str()) + slash + "</a></td><td>&nbsp;" + mod +
            "</td><td>&nbsp;&nbsp;" + size + "</td></tr>\n";
  }
  page += "</table></body></html>";
  conn->num_bytes_sent += pl_write(conn, page.data(), page.size());
}

namespace {

// One resource's properties; 'href' is already escaped.
void AppendDavProperties(std::string* out, const std::string& href, const FileInfo& info) {
  // 'href' goes into the XML unchanged, so escaping it is the caller's duty.
  char date[64];
  GmtTime(date, sizeof(date), info.modification_time);
  char size[32];
  snprintf(size, sizeof(size), "%ld", static_cast<long>(info.size));
  *out += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
          (info.is_directory ? "<d:collection/>" : "") +
          "</d:resourcetype><d:getcontentlength>" + size +
          "</d:getcontentlength><d:getlastmodified>" + date +
          "</d:getlastmodified></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
          "</d:response>\n";
}

}  // namespace

// Answers with the resource itself and, for a directory, its direct entries. There is no
// recursion: any Depth other than "0", or none, gives one level.
void SendPropfind(pl_connection* conn, const char* path, const FileInfo& info) {
  conn->must_close = 1;
  conn->status_code = 207;
  pl_printf(conn, "%s",
            "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n"
            "Content-Type: text/xml; charset=utf-8\r\n\r\n");
  // References are escaped: a crafted name must not change the document.
  std::string uri = conn->request_info.uri;
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d='DAV:'>\n";
  AppendDavProperties(&body, HtmlEscape(uri.c_str()), info);
  const char* depth = pl_get_header(conn, "Depth");
  std::vector<DirEntry> entries;
  // ReadDirectory stands last so the disk is read only when the other conditions hold. If it
  // fails, the reply still describes the directory itself, as the 207 head has already gone out.
  if (info.is_directory && IsYes(conn->ctx->config[ENABLE_DIRECTORY_LISTING]) &&
      (depth == nullptr || strcmp(depth, "0") != 0) && ReadDirectory(conn, path, &entries)) {
    // The slash is added after the directory's own href was written, so that one keeps the form
    // the client asked for while the entries' hrefs are joined properly.
    if (uri.back() != '/') uri += '/';
    for (const DirEntry& e : entries) {
      AppendDavProperties(&body, HtmlEscape((uri + UrlEncodeName(e.name.c_str())).c_str()),
                          e.info);
    }
  }
  body += "</d:multistatus>\n";
  conn->num_bytes_sent += pl_write(conn, body.data(), body.size());
}

// MKCOL, once authorised: creates the directory 'path' (null when the path
// did not fit).
void MakeCollection(pl_connection* conn, const char* path, const FileInfo& info) {
  if (path == nullptr) {
    SendErrorPage(conn, 414, "Request-URI Too Large", "%s", "mkcol: path too long");
    return;
  }
  // An existing file is refused just like an existing directory. 'info' was filled earlier, so
  // mkdir can still report EEXIST, which gets the same 405 below.
  if (info.found) {
    SendErrorPage(conn, 405, "Method Not Allowed", "mkcol(%s): %s", conn->request_info.uri,
                  strerror(EEXIST));
    return;
  }
  // A body is announced by its head; bytes after the head may just as well
  // be the next pipelined request.
  if (conn->content_len != 0) {
    SendErrorPage(conn, 415, "Unsupported media type", "mkcol(%s): %s", conn->request_info.uri,
                  "a request body is not supported");
    return;
  }
  // A hidden name (a passwords file above all) is never made, so that it
  // cannot shadow or disable the directory's protection.
  if (IsHidden(conn->ctx, path)) {
    SendErrorPage(conn, 403, "Forbidden", "mkcol(%s): %s", conn->request_info.uri,
                  strerror(EACCES));
    return;
  }
  if (mkdir(path, 0755) == 0) {
    conn->status_code = 201;
    pl_printf(conn, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: %s\r\n\r\n",
              ConnectionValue(conn));
    return;
  }
  // errno is saved at once because later library calls may change it before the text is made.
  const int err = errno;
  // Replies name the URI, not the server's file-system path.
  const char* uri = conn->request_info.uri;
  if (err == EEXIST) {
    SendErrorPage(conn, 405, "Method Not Allowed", "mkcol(%s): %s", uri, strerror(err));
  } else if (err == EACCES || err == EPERM || err == EROFS) {
    // 403 covers refusal by permissions or a read-only file system; 409 below means that a parent
    // is missing or is not a directory, which the client can mend by creating the parents first.
    SendErrorPage(conn, 403, "Forbidden", "mkcol(%s): %s", uri, strerror(err));
  } else if (err == ENOENT || err == ENOTDIR) {
    SendErrorPage(conn, 409, "Conflict", "mkcol(%s): %s", uri, strerror(err));
  } else {
    SendErrorPage(conn, 500, "Internal Server Error", "mkcol(%s): %s", uri, strerror(err));
  }
}

namespace {

// Include processing's view of a connection.
class ConnectionSsiHost : public pelloch::SsiHost {
 public:
  explicit ConnectionSsiHost(pl_connection* conn) : conn_(conn) {}
  // Fills either the memory fields or 'fd' of the source, with the same preference for in-memory
  // files as LookupFile. On failure errno is that of open(), which SendSsi reports.
  bool Open(const char* path, pelloch::SsiSource* source) override {
    FileInfo info;
    LookupFile(conn_, path, &info);
    if (info.memory != nullptr) {
      source->memory = info.memory;
      source->size = static_cast<size_t>(info.size);
      return true;
    }
    source->fd = open(path, O_RDONLY | O_CLOEXEC);
    return source->fd >= 0;
  }
  int64_t Send(const char* data, size_t len) override {
    // A failed write is not counted, but its result is passed on so that the caller can see it.
    int n = pl_write(conn_, data, len);
    if (n > 0) conn_->num_bytes_sent += n;
    return n;
  }
  // The message is passed as an argument, not as the format, so a "%" in it is printed as it is.
  void Log(const char* message) override { LogError(conn_, "%s", message); }
  // The qualified name is needed: inside the class a plain IsHidden finds this one-argument member
  // and not the namespace function.
  bool IsHidden(const char* path) override { return pelloch::IsHidden(conn_->ctx, path); }

 private:
  pl_connection* conn_;
};

}  // namespace

void SendSsi(pl_connection* conn, const char* path, const FileInfo& info) {
  ConnectionSsiHost host(conn);
  pelloch::SsiSource source;
  // A gzipped variant cannot be scanned for directives, so it is refused before any open. As errno
  // is not set on that way, ENOENT is used for the text: the plain file was indeed not found.
  if (info.gzipped || !host.Open(path, &source)) {
    SendErrorPage(conn, 500, "Internal Server Error", "fopen(%s): %s", conn->request_info.uri,
                  strerror(info.gzipped ? ENOENT : errno));
    return;
  }
  // The length of the expanded page is not known beforehand, so no Content-Length is sent and the
  // close ends the body.
  conn->must_close = 1;
  conn->status_code = 200;
  pl_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: %s\r\n\r\n",
            ConnectionValue(conn));
  pelloch::SsiOptions options;
  options.document_root = conn->ctx->config[DOCUMENT_ROOT];
  options.ssi_pattern = conn->ctx->config[SSI_PATTERN];
  options.allow_exec = IsYes(conn->ctx->config[ENABLE_SSI_EXEC]);
  options.exec_timeout_ms = conn->read_timeout_ms;
  // The flag is passed by address, so a stop requested while the page is being built can be seen.
  options.stop = &conn->ctx->stop_flag;
  pelloch::SendSsiFile(&host, options, path, source, 0);
}

}  // namespace pelloch

using pelloch::FileInfo;
using pelloch::IsNotModified;
using pelloch::LookupFile;
using pelloch::SendErrorPage;
using pelloch::SendFile;

extern "C" {

// Takes a file-system path as it is: no URI rewriting, index file or gzip fallback is applied
// here. The validators are checked before SendFile, which does not look at them itself.
void pl_send_file(pl_connection* conn, const char* path) {
  FileInfo info;
  LookupFile(conn, path, &info);
  if (!info.found || info.is_directory) {
    SendErrorPage(conn, 404, "Not Found", "%s", "File not found");
  } else if (IsNotModified(conn, info)) {
    SendErrorPage(conn, 304, "Not Modified", "%s", "");
  } else {
    SendFile(conn, path, info);
  }
}

const char* pl_get_builtin_mime_type(const char* path) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {".html", "text/html"}, {".htm", "text/html"}, {".shtm", "text/html"},
      {".shtml", "text/html"}, {".css", "text/css"}, {".js", "application/x-javascript"},
      {".ico", "image/x-icon"}, {".gif", "image/gif"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
      {".txt", "text/plain"}, {".torrent", "application/x-bittorrent"},
      {".wav", "audio/x-wav"}, {".mp3", "audio/x-mp3"}, {".mid", "audio/mid"},
      {".m3u", "audio/x-mpegurl"}, {".ogg", "audio/ogg"}, {".ram", "audio/x-pn-realaudio"},
      {".ra", "audio/x-pn-realaudio"}, {".xml", "text/xml"}, {".json", "text/json"},
      {".xslt", "application/xml"}, {".xsl", "application/xml"},
      {".doc", "application/msword"}, {".exe", "application/octet-stream"},
      {".zip", "application/x-zip-compressed"}, {".xls", "application/excel"},
      {".tgz", "application/x-tar-gz"}, {".tar", "application/x-tar"},
      {".gz", "application/x-gunzip"}, {".arj", "application/x-arj-compressed"},
      {".rar", "application/x-arj-compressed"}, {".rtf", "application/rtf"},
      {".pdf", "application/pdf"}, {".swf", "application/x-shockwave-flash"},
      {".mpg", "video/mpeg"}, {".mpeg", "video/mpeg"}, {".webm", "video/webm"},
      {".mov", "video/quicktime"}, {".mp4", "video/mp4"}, {".m4v", "video/x-m4v"},
      {".asf", "video/x-ms-asf"}, {".avi", "video/x-msvideo"}, {".bmp", "image/bmp"},
      {".ttf", "application/x-font-ttf"},
  };
  // Each extension starts with its only dot, so at most one entry can match and the table's order
  // does not matter: "a.tar.gz" matches just ".gz". Case is ignored.
  size_t len = strlen(path);
  for (const auto& t : kTypes) {
    size_t ext_len = strlen(t.ext);
    // The strict comparison asks for at least one character before the extension, so a path that
    // is only ".html" falls through to "text/plain".
    if (ext_len < len && strcasecmp(path + len - ext_len, t.ext) == 0) return t.type;
  }
  return "text/plain";
}

}  // extern "C"
