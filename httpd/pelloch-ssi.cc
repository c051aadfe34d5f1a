// Copyright (c) the Orvex developers.

#include "httpd/pelloch-ssi.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "httpd/pelloch-child.h"
#include "httpd/pelloch-internal.h"

namespace pelloch {

namespace {

// Copies a page to the host and carries out the directives found on the way. SendSsiFile hands
// over to a Processor, whose Send takes characters from a Reader and gathers text and tags in one
// buffer. A finished tag goes to Directive, and from there to Include or Exec, which write their
// output at that point, so the result keeps the page's order. Include calls Send again, one level
// deeper, for files that match the SSI pattern. Send closes the source it is given on every path,
// and failures go to the host's log, not into the page.
constexpr int kBufferSize = 8192;
// A tag this long is given up; what was gathered is dropped.
constexpr int kMaxTagSize = kBufferSize - 2;
constexpr char kDirective[] = "<!--#";
// 5, without the terminating NUL.
constexpr int kDirectiveLen = sizeof(kDirective) - 1;

// The attribute lets the compiler check the arguments against the format.
void Logf(SsiHost* host, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void Logf(SsiHost* host, const char* fmt, ...) {
  char buf[kBufferSize];
  va_list ap;
  va_start(ap, fmt);
  // Cuts a message that is too long and still terminates it; a long tag together with its path can
  // exceed the buffer.
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  host->Log(buf);
}

// Reads a source one buffer at a time.
class Reader {
 public:
  explicit Reader(const SsiSource& s) : s_(s) {}
  // Next character, or -1 at the end.
  int Next() {
    if (pos_ == len_ && !Fill()) return -1;
    // The cast keeps a 0xFF byte at 255, so it cannot be taken for the -1 that marks the end.
    return static_cast<unsigned char>(data_[pos_++]);
  }

 private:
  bool Fill() {
    if (s_.memory != nullptr) {
      // Memory is handed out in one piece, so data_ already pointing at it means that it has been
      // used up.
      if (data_ == s_.memory) return false;
      data_ = s_.memory;
      len_ = s_.size;
    } else {
      ssize_t n;
      do {
        n = read(s_.fd, chunk_, sizeof(chunk_));
      } while (n < 0 && errno == EINTR);
      // A read error ends the page just as the end of the file does.
      if (n <= 0) return false;
      data_ = chunk_;
      len_ = n;
    }
    pos_ = 0;
    return len_ > 0;
  }

  // A reference, so the source must outlive the reader.
  const SsiSource& s_;
  const char* data_ = nullptr;
  size_t len_ = 0;
  size_t pos_ = 0;
  char chunk_[kBufferSize];
};

void CloseSource(const SsiSource& s) {
  if (s.fd >= 0) close(s.fd);
}

// Sends a whole source as it is.
void SendWhole(SsiHost* host, const SsiSource& s) {
  if (s.memory != nullptr) {
    host->Send(s.memory, s.size);
    return;
  }
  char buf[kBufferSize];
  ssize_t n;
  while ((n = read(s.fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    // A short send means that the host takes no more, so the rest is not read. Closing is left to
    // the caller.
    if (n > 0 && host->Send(buf, n) != n) break;
  }
}

// True when some "/"-separated segment of 'name' is "..".
bool ClimbsUp(const std::string& name) {
  size_t start = 0;
  // Moving past the end of the last segment makes start size() + 1, which ends the loop. "a/.." is
  // caught, while "a..b" and "..." are ordinary names.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The directory part of 'path' ("." when it has none).
std::string DirectoryOf(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? std::string(".") : std::string(path, slash - path);
}

// Reads ' <word>="<name>"' (or ' "<name>"' when word is empty) from the
// text after a directive's command word.
bool ReadQuoted(const char* text, const char* word, std::string* name) {
  // name is written only on success, so Include can try one form after another on the same text.
  // Blanks around "=" and empty names are refused.
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  size_t wl = strlen(word);
  if (strncmp(p, word, wl) != 0) return false;
  p += wl;
  if (wl > 0 && *p++ != '=') return false;
  if (*p++ != '"') return false;
  const char* end = strchr(p, '"');
  if (end == nullptr || end == p) return false;
  name->assign(p, end - p);
  return true;
}

class Processor {
 public:
  Processor(SsiHost* host, const SsiOptions& options) : host_(host), options_(options) {}

  void Send(const char* path, const SsiSource& source, int level) {
    // Stops pages that include each other in a circle. The source is already open here, so it has
    // to be closed.
    if (level > kMaxSsiLevel) {
      Logf(host_, "SSI #include level is too deep (%s)", path);
      CloseSource(source);
      return;
    }
    Reader in(source);
    // Text takes at most kBufferSize bytes. A tag takes up to 8190, then ">" and a NUL, 8192 in
    // all.
    char buf[kBufferSize + 2];
    int len = 0;
    bool in_tag = false;
    int ch;
    while ((ch = in.Next()) >= 0) {
      if (in_tag) {
        // Tested before the prefix check below, so a short tag such as "<b>" also reaches
        // Directive, which sends it on as text.
        if (ch == '>') {
          buf[len++] = '>';
          buf[len] = '\0';
          Directive(path, buf, len, level);
          len = 0;
          in_tag = false;
          continue;
        }
        if (len == kDirectiveLen && memcmp(buf, kDirective, kDirectiveLen) != 0) {
          // Not a directive after all: what was gathered is text, and this
          // character is looked at as text (it may open the next tag).
          in_tag = false;
        } else if (len == kMaxTagSize) {
          Logf(host_, "%s: SSI tag is too large", path);
          len = 0;
        }
        if (in_tag) {
          buf[len++] = static_cast<char>(ch);
          continue;
        }
      }
      if (ch == '<') {
        // Pending text must leave before the tag is carried out, or an include's output would
        // overtake it.
        if (len > 0) host_->Send(buf, len);
        len = 0;
        in_tag = true;
      } else if (len == kBufferSize) {
        host_->Send(buf, len);
        len = 0;
      }
      buf[len++] = static_cast<char>(ch);
    }
    // A tag still open at the end of the page is sent as plain text.
    if (len > 0) host_->Send(buf, len);
    CloseSource(source);
  }

 private:
  void Directive(const char* path, const char* tag, int len, int level) {
    if (len < kDirectiveLen + 1 || memcmp(tag, kDirective, kDirectiveLen) != 0) {
      host_->Send(tag, len);
      return;
    }
    const char* cmd = tag + kDirectiveLen;
    // Only the start is compared; ReadQuoted judges what follows the command word.
    if (strncmp(cmd, "include", 7) == 0) {
      Include(path, tag, cmd + 7, level);
    } else if (strncmp(cmd, "exec", 4) == 0) {
      Exec(path, tag, cmd + 4);
    } else {
      Logf(host_, "%s: unknown SSI command: \"%s\"", path, tag);
    }
  }

  void Include(const char* path, const char* tag, const char* text, int level) {
    std::string name, target;
    std::string root = options_.document_root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    bool inside;
    // No name may climb out of the tree it is resolved in: an include can
    // reach nothing that a request could not.
    if (ReadQuoted(text, "virtual", &name)) {
      target = root + "/" + name;
      inside = !ClimbsUp(name);
    } else if (ReadQuoted(text, "abspath", &name)) {
      target = name;
      // The name must continue with a slash after the root: with root "/srv/www", "/srv/wwwx/a" is
      // refused although it begins the same.
      inside = !ClimbsUp(name) && target.compare(0, root.size(), root) == 0 &&
               (root == "/" || target.size() == root.size() || target[root.size()] == '/');
    } else if (ReadQuoted(text, "file", &name) || ReadQuoted(text, "", &name)) {
      target = DirectoryOf(path) + "/" + name;
      inside = !ClimbsUp(name);
    } else {
      Logf(host_, "Bad SSI #include: [%s]", tag);
      return;
    }
    if (!inside) {
      Logf(host_, "SSI #include outside the document root refused: [%s]", tag);
      return;
    }
    // Asked before opening, so a hidden file is never opened.
    if (host_->IsHidden(target.c_str())) {
      Logf(host_, "SSI #include of a hidden file refused: [%s]", tag);
      return;
    }
    SsiSource source;
    if (!host_->Open(target.c_str(), &source)) {
      Logf(host_, "Cannot open SSI #include: [%s]: fopen(%s): %s", tag, target.c_str(),
           strerror(errno));
      return;
    }
    const char* pattern = options_.ssi_pattern;
    if (pattern != nullptr &&
        MatchPattern(pattern, static_cast<int>(strlen(pattern)), target.c_str()) > 0) {
      // Send closes the source itself; the plain branch has to do it here.
      Send(target.c_str(), source, level + 1);
    } else {
      SendWhole(host_, source);
      CloseSource(source);
    }
  }

  void Exec(const char* path, const char* tag, const char* text) {
    std::string command;
    if (!ReadQuoted(text, "", &command)) {
      Logf(host_, "Bad SSI #exec: [%s]", tag);
      return;
    }
    // Checked after parsing so that the log can name the command that was refused.
    if (!options_.allow_exec) {
      Logf(host_, "SSI #exec is not enabled: [%s]", command.c_str());
      return;
    }
    // The command runs in the directory of the page that names it.
    const std::string dir = DirectoryOf(path);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    ChildProcess child;
    std::string error;
    if (!child.Start(argv, nullptr, dir.c_str(), false, &error)) {
      Logf(host_, "Cannot SSI #exec: [%s]: %s", command.c_str(), error.c_str());
      return;
    }
    // One deadline for the whole command, not one for each read, so steady slow output cannot
    // extend it.
    const int64_t deadline = ChildProcess::NowMs() + options_.exec_timeout_ms;
    char buf[kBufferSize];
    int n;
    while ((n = child.Read(buf, sizeof(buf), deadline, options_.stop)) > 0) {
      if (host_->Send(buf, n) != n) break;
    }
    // errno still belongs to the last Read, as nothing has run in between. After a short send n is
    // positive and this is skipped.
    if (n < 0 && errno == ETIMEDOUT) {
      Logf(host_, "SSI #exec timed out after %d ms: [%s]", options_.exec_timeout_ms,
           command.c_str());
    }
    // Needed on every way out of the loop, since after a timeout or a short send the command may
    // still be running.
    child.Kill();
  }

  SsiHost* host_;
  const SsiOptions& options_;
};

}  // namespace

// Takes over the source and closes it even when the level is refused. Callers start a page at
// level 0.
void SendSsiFile(SsiHost* host, const SsiOptions& options, const char* path,
                 const SsiSource& source, int level) {
  Processor(host, options).Send(path, source, level);
}

}  // namespace pelloch
