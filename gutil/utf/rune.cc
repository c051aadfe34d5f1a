// Copyright (c) the Orvex developers.

#include "gutil/utf/rune.h"

namespace {

// Converts between runes and UTF-8 bytes, one character at a time, keeping no state between calls.
// Decoding goes through one routine that yields a rune and a byte count, and the validity checks
// read the two together to tell a genuine U+FFFD from an error. The range limits that choose a
// length when encoding also serve the decoder, which refuses a value that would have fitted a
// shorter form.
enum : uint32_t {
  Bit1 = 7, Bitx = 6, Bit2 = 5, Bit3 = 4, Bit4 = 3,
  T1 = 0x00,  // 0xxxxxxx
  Tx = 0x80,  // 10xxxxxx
  T2 = 0xC0,  // 110xxxxx
  T3 = 0xE0,  // 1110xxxx
  T4 = 0xF0,  // 11110xxx
  T5 = 0xF8,  // 11111xxx: never a lead byte
  Rune1 = (1u << (Bit1 + 0 * Bitx)) - 1,  // 0x7F
  Rune2 = (1u << (Bit2 + 1 * Bitx)) - 1,  // 0x7FF
  Rune3 = (1u << (Bit3 + 2 * Bitx)) - 1,  // 0xFFFF
  Maskx = (1u << Bitx) - 1,
  Testx = Maskx ^ 0xFF,  // 0xC0
};

// Shared by chartorune (no limit) and charntorune.
int Decode(Rune* rune, const char* str, long length) {
  if (length <= 0) { *rune = Runeerror; return 0; }
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  uint32_t c = s[0];
  if (c < Tx) { *rune = static_cast<Rune>(c); return 1; }

  if (length <= 1) { *rune = Runeerror; return 0; }
  // The XOR clears the marker of a continuation byte and leaves its six payload bits; a byte of
  // another kind keeps a bit under Testx. 0xA9 becomes 0x29, while 0x41 becomes 0xC1 and is
  // refused.
  uint32_t c1 = s[1] ^ Tx;
  if (c1 & Testx) { *rune = Runeerror; return 1; }
  if (c < T3) {
    if (c < T2) { *rune = Runeerror; return 1; }
    // The mask strips the lead byte's marker: C3 A9 is joined to 0x30E9, which Rune2 cuts to 0xE9.
    uint32_t l = ((c << Bitx) | c1) & Rune2;
    if (l <= Rune1) { *rune = Runeerror; return 1; }
    *rune = static_cast<Rune>(l);
    return 2;
  }

  if (length <= 2) { *rune = Runeerror; return 0; }
  uint32_t c2 = s[2] ^ Tx;
  if (c2 & Testx) { *rune = Runeerror; return 1; }
  if (c < T4) {
    uint32_t l = ((((c << Bitx) | c1) << Bitx) | c2) & Rune3;
    if (l <= Rune2) { *rune = Runeerror; return 1; }
    *rune = static_cast<Rune>(l);
    return 3;
  }

  if (length <= 3) { *rune = Runeerror; return 0; }
  uint32_t c3 = s[3] ^ Tx;
  if ((c3 & Testx) || c >= T5) { *rune = Runeerror; return 1; }
  uint32_t l = ((((((c << Bitx) | c1) << Bitx) | c2) << Bitx) | c3) & 0x1FFFFF;
  if (l <= Rune3) { *rune = Runeerror; return 1; }
  *rune = static_cast<Rune>(l);
  return 4;
}

}  // namespace

extern "C" {

int charntorune(Rune* r, const char* str, int length) {
  return Decode(r, str, length);
}

int chartorune(Rune* r, const char* str) {
  // A NUL is no continuation byte, so decoding stops at the end of the text
  // before it could read past it.
  return Decode(r, str, UTFmax);
}

int isvalidcharntorune(const char* str, int length, Rune* r, int* consumed) {
  *consumed = charntorune(r, str, length);
  // Errors consume 0 or 1 bytes, so Runeerror with 3 bytes can only be an encoded U+FFFD.
  return *r != Runeerror || *consumed == 3;
}

int isstrictcharntorune(const char* str, int length, Rune* r, int* consumed) {
  return isvalidcharntorune(str, length, r, consumed) && !(*r >= 0xD800 && *r <= 0xDFFF) &&
         *r <= Runemax;
}

int runetochar(char* str, const Rune* r) {
  uint32_t c = static_cast<uint32_t>(*r);
  if (c <= Rune1) {
    str[0] = static_cast<char>(c);
    return 1;
  }
  if (c <= Rune2) {
    str[0] = static_cast<char>(T2 | (c >> (1 * Bitx)));
    str[1] = static_cast<char>(Tx | (c & Maskx));
    return 2;
  }
  // The cast turned negative runes into large values, so this test catches them too. It must come
  // before the Rune3 test, so that the replacement is written in three bytes.
  if (c > Runemax) c = Runeerror;
  if (c <= Rune3) {
    str[0] = static_cast<char>(T3 | (c >> (2 * Bitx)));
    str[1] = static_cast<char>(Tx | ((c >> (1 * Bitx)) & Maskx));
    str[2] = static_cast<char>(Tx | (c & Maskx));
    return 3;
  }
  str[0] = static_cast<char>(T4 | (c >> (3 * Bitx)));
  str[1] = static_cast<char>(Tx | ((c >> (2 * Bitx)) & Maskx));
  str[2] = static_cast<char>(Tx | ((c >> (1 * Bitx)) & Maskx));
  str[3] = static_cast<char>(Tx | (c & Maskx));
  return 4;
}

int runelen(Rune r) {
  char buf[UTFmax];
  return runetochar(buf, &r);
}

int runenlen(const Rune* r, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t c = static_cast<uint32_t>(r[i]);
    if (c <= Rune1) total += 1;
    else if (c <= Rune2) total += 2;
    else if (c <= Rune3) total += 3;
    else total += 4;
  }
  return total;
}

int fullrune(const char* str, int n) {
  if (n <= 0) return 0;
  uint32_t c = static_cast<unsigned char>(str[0]);
  if (c < Tx) return 1;
  // A lone continuation byte (0x80 to 0xBF) also waits for a second byte here, as it does in
  // Decode.
  if (n >= 2 && c < T3) return 1;
  if (n >= 3 && c < T4) return 1;
  return n >= 4 ? 1 : 0;
}

}  // extern "C"
