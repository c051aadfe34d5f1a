// Copyright (c) the Orvex developers.

#include "gutil/gscoped-ptr.h"

#include <gtest/gtest.h>

namespace {

// Tracks how many objects are alive in a shared static counter, so the first test can see when
// gscoped_array runs delete[]. The death test covers the index checks.
struct Counted {
  static int live;
  Counted() { ++live; }
  ~Counted() { --live; }
};
int Counted::live = 0;

TEST(GscopedArrayTest, ReleasesOnEveryWayOut) {
  {
    gscoped_array<Counted> array(new Counted[3]);
    EXPECT_EQ(3, Counted::live);
    array.reset(new Counted[2]);
    EXPECT_EQ(2, Counted::live);
  }
  EXPECT_EQ(0, Counted::live);

  gscoped_array<Counted> array(new Counted[1]);
  // release() nulls the holder, so the object stays counted until the explicit delete[].
  Counted* raw = array.release();
  EXPECT_EQ(nullptr, array.get());
  EXPECT_EQ(1, Counted::live);
  delete[] raw;

  gscoped_array<char> a(new char[2]);
  gscoped_array<char> b;
  a[0] = 'x';
  a.swap(b);
  EXPECT_EQ(nullptr, a.get());
  EXPECT_EQ('x', b[0]);
}

TEST(GscopedArrayDeathTest, BrokenPreconditions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gscoped_array<char> empty;
  // Index 0 passes the sign check, leaving the null check to abort.
  EXPECT_DEATH(empty[0], "array_ != nullptr");
  gscoped_array<char> array(new char[1]);
  EXPECT_DEATH(array[-1], "i >= 0");
}

}  // namespace
