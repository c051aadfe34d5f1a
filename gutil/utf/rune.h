// Copyright (c) the Orvex developers.
//
// Decoding and encoding of single UTF-8 characters ("runes"), at most four
// bytes each. Malformed or truncated input decodes to Runeerror (U+FFFD).

#ifndef ORVEX_GUTIL_UTF_RUNE_H
#define ORVEX_GUTIL_UTF_RUNE_H

#include <cstdint>

typedef int32_t Rune;

enum {
  UTFmax = 4,            // Bytes of the longest character.
  Runeself = 0x80,       // Bytes below this are characters of their own.
  Runeerror = 0xFFFD,    // The result of every decoding error.
  Runemax = 0x10FFFF,    // The largest code point runetochar writes.
};

extern "C" {

// Decodes the character at 'str' from at most 'length' bytes into '*r' and
// returns the bytes consumed: 0 means the character is incomplete (more
// bytes are needed), 1 with Runeerror means skip one malformed byte.
int charntorune(Rune* r, const char* str, int length);

// As charntorune, without a length: the text holds the whole character or
// ends with a NUL.
int chartorune(Rune* r, const char* str);

// As charntorune, storing the bytes consumed in '*consumed'; true unless the
// result is an error (a genuine, three-byte U+FFFD counts as valid).
int isvalidcharntorune(const char* str, int length, Rune* r, int* consumed);

// As isvalidcharntorune, and also false for what standard UTF-8 has no
// character for: an encoded surrogate half (U+D800 to U+DFFF) and a code
// point above Runemax.
int isstrictcharntorune(const char* str, int length, Rune* r, int* consumed);

// Writes the UTF-8 form of '*r' (no NUL) and returns its length, 1 to 4.
// Runes above Runemax, negative ones included, are written as Runeerror.
int runetochar(char* str, const Rune* r);

// The length runetochar would write for 'r'.
int runelen(Rune r);

// The sum of the lengths of 'count' runes.
int runenlen(const Rune* r, int count);

// 1 when the first 'n' bytes hold a complete character by the length its
// lead byte announces, else 0. Continuation bytes are not examined.
int fullrune(const char* str, int n);

}  // extern "C"

#endif
