// Copyright (c) the Orvex developers.
//
// Test support: allocation-counter.cc replaces the global operator new of
// the test binary it is linked into and counts every call, so a test can
// show how often a piece of code allocates.

#ifndef ORVEX_GUTIL_STRINGS_ALLOCATION_COUNTER_H
#define ORVEX_GUTIL_STRINGS_ALLOCATION_COUNTER_H

// Calls of operator new (and new[]) so far in this process.
long AllocationCount();

#endif
