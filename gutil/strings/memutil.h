// Copyright (c) the Orvex developers.
//
// Counterparts of the C string functions for byte ranges with an explicit
// length: NUL bytes inside a range are ordinary bytes. Character sets are
// NUL-terminated, so NUL is never a member of a set.

#ifndef ORVEX_GUTIL_STRINGS_MEMUTIL_H
#define ORVEX_GUTIL_STRINGS_MEMUTIL_H

#include <cstddef>

// Compares after ASCII lower-casing: 0 when equal, otherwise the difference
// of the first differing lower-cased bytes as unsigned values.
int memcasecmp(const char* s1, const char* s2, size_t len);

// A malloc'ed copy (release with free), or null when allocation fails.
char* memdup(const char* s, size_t len);

// The last byte equal to 'c' (as unsigned char), or null.
char* memrchr(const char* s, int c, size_t len);

// The length of the initial run of bytes that occur (memspn) or do not
// occur (memcspn) in 'set'.
size_t memspn(const char* s, size_t len, const char* set);
size_t memcspn(const char* s, size_t len, const char* set);

// The first byte of the range that occurs in 'set', or null.
char* mempbrk(const char* s, size_t len, const char* set);

// The first occurrence of 'pattern' in the range, or null. An empty pattern
// matches at the start.
const char* memmatch(const char* text, size_t text_len, const char* pattern,
                     size_t pattern_len);

// The same by a byte-by-byte scan; the 'false' instance ignores ASCII case.
template <bool case_sensitive>
const char* int_memmatch(const char* text, size_t text_len, const char* pattern,
                         size_t pattern_len);

#endif
