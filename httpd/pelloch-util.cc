// Copyright (c) the Orvex developers.
//
// The engine's public text utilities: URL encoding, form variables, cookies
// and MD5 digests. None of them keeps state between calls.

#include <openssl/evp.h>
#include <stdarg.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "httpd/pelloch-internal.h"

namespace pelloch {

namespace {

// One MD5 digest fed piece by piece, written as lower-case hexadecimal.
class Md5Text {
 public:
  Md5Text() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_md5(), nullptr); }
  ~Md5Text() { EVP_MD_CTX_free(md_); }
  Md5Text(const Md5Text&) = delete;
  Md5Text& operator=(const Md5Text&) = delete;

  void Add(const char* s) { EVP_DigestUpdate(md_, s, strlen(s)); }

  void Finish(char out[33]) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, digest, &len);
    for (int i = 0; i < 16; ++i) {
      out[2 * i] = kHex[digest[i] >> 4];
      out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[32] = '\0';
  }

 private:
  EVP_MD_CTX* md_;
};

bool IsCookieSeparator(char c) { return c == ';' || c == ',' || c == ' ' || c == '\t'; }

}  // namespace

void Md5Hex(char out[33], std::initializer_list<const char*> pieces) {
  Md5Text md5;
  for (const char* p : pieces) md5.Add(p);
  md5.Finish(out);
}

}  // namespace pelloch

extern "C" {

void pl_url_encode(const char* src, char* dst, size_t dst_len) {
  static const char kHex[] = "0123456789abcdef";
  static const char kKept[] = "._-$,;~()";
  if (dst == nullptr || dst_len == 0) return;
  char* out = dst;
  const char* end = dst + dst_len - 1;  // room for the NUL
  for (; src != nullptr && *src != '\0' && out < end; ++src) {
    unsigned char c = static_cast<unsigned char>(*src);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        strchr(kKept, c) != nullptr) {
      *out++ = static_cast<char>(c);
    } else if (end - out >= 3) {
      *out++ = '%';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
    } else {
      break;  // a cut escape would decode to something else
    }
  }
  *out = '\0';
}

int pl_get_var(const char* data, size_t data_len, const char* name, char* dst, size_t dst_len) {
  if (dst == nullptr || dst_len == 0) return -2;
  dst[0] = '\0';
  if (data == nullptr || name == nullptr || data_len == 0) return -1;
  const size_t name_len = strlen(name);
  const char* end = data + data_len;
  for (const char* p = data; p + name_len < end;) {
    // Only a whole name counts: at the start or right after "&".
    if ((p == data || p[-1] == '&') && p[name_len] == '=' && strncasecmp(p, name, name_len) == 0) {
      const char* value = p + name_len + 1;
      const char* amp = static_cast<const char*>(memchr(value, '&', end - value));
      const char* value_end = amp == nullptr ? end : amp;
      const int len = pl_url_decode(value, static_cast<int>(value_end - value), dst,
                                    static_cast<int>(dst_len), 1);
      if (len < 0) {
        dst[0] = '\0';
        return -2;
      }
      return len;
    }
    const char* amp = static_cast<const char*>(memchr(p, '&', end - p));
    if (amp == nullptr) break;
    p = amp + 1;
  }
  return -1;
}

int pl_get_cookie(const char* header, const char* name, char* dst, size_t dst_len) {
  if (dst == nullptr || dst_len == 0) return -2;
  dst[0] = '\0';
  if (header == nullptr || name == nullptr || name[0] == '\0') return -1;
  const size_t name_len = strlen(name);
  for (const char* p = header; (p = strcasestr(p, name)) != nullptr; p += name_len) {
    // A cookie whose name merely ends in 'name' ("xa" for "a") is another
    // cookie: the name must start the header or follow a separator.
    if ((p != header && !pelloch::IsCookieSeparator(p[-1])) || p[name_len] != '=') continue;
    const char* value = p + name_len + 1;
    // A cookie value holds no blank and no ";" (RFC 6265): either ends it.
    size_t len = strcspn(value, "; \t");
    if (len >= 3 && value[0] == '"' && value[len - 1] == '"') {
      ++value;
      len -= 2;
    }
    if (len >= dst_len) return -3;
    memcpy(dst, value, len);
    dst[len] = '\0';
    return static_cast<int>(len);
  }
  return -1;
}

char* pl_md5(char buf[33], ...) {
  pelloch::Md5Text md5;
  va_list ap;
  va_start(ap, buf);
  while (const char* s = va_arg(ap, const char*)) md5.Add(s);
  va_end(ap);
  md5.Finish(buf);
  return buf;
}

}  // extern "C"
