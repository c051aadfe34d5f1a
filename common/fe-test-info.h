// Copyright (c) the Orvex developers.
//
// The mode the start-up fixes for the whole process. Apart from the start-up
// so that the foundation (the dynamic-library loader) can read it without
// linking everything the start-up reaches.

#ifndef ORVEX_COMMON_FE_TEST_INFO_H
#define ORVEX_COMMON_FE_TEST_INFO_H

namespace orvex {

// Whether the process runs the back end for the Java planner's tests. Fixed
// by the start-up.
class FeTestInfo {
 public:
  static void Init(bool is_fe_tests) { is_fe_tests_ = is_fe_tests; }
  static bool is_fe_tests() { return is_fe_tests_; }

 private:
  static inline bool is_fe_tests_ = false;
};

}  // namespace orvex

#endif
