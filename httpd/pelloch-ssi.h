// Copyright (c) the Orvex developers.
//
// Server-side includes: a page whose "<!--#include ...-->" directives are
// replaced by other files and whose "<!--#exec ...-->" directives by the
// output of a command.

#ifndef ORVEX_HTTPD_PELLOCH_SSI_H
#define ORVEX_HTTPD_PELLOCH_SSI_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace pelloch {

// Content of an opened file: bytes the host holds in memory, or a file.
struct SsiSource {
  const char* memory = nullptr;
  size_t size = 0;
  int fd = -1;
};

// What include processing needs of the engine and its connection.
class SsiHost {
 public:
  virtual ~SsiHost() = default;
  // Opens 'path' for reading; false with errno set. The caller closes fd.
  virtual bool Open(const char* path, SsiSource* source) = 0;
  // Sends bytes to the client; the count sent.
  virtual int64_t Send(const char* data, size_t len) = 0;
  virtual void Log(const char* message) = 0;
  // True for names that are never served (passwords files, hidden files).
  virtual bool IsHidden(const char* path) = 0;
};

struct SsiOptions {
  const char* document_root = "";
  const char* ssi_pattern = "";  // included files that are processed in turn
  bool allow_exec = false;       // without it "#exec" runs nothing
  int exec_timeout_ms = 30000;   // a command is killed after this long
  const std::atomic<int>* stop = nullptr;  // non-zero: give up at once
};

// Deepest include level processed; the top file is level 0.
constexpr int kMaxSsiLevel = 10;

// Sends the include file 'path' (already opened as 'source', which this
// closes) with its directives processed at include level 'level'.
void SendSsiFile(SsiHost* host, const SsiOptions& options, const char* path,
                 const SsiSource& source, int level);

}  // namespace pelloch

#endif
