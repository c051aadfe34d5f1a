// The log levels exchanged with the Java side: the level of a Java log line
// sent to the daemon's log, and the levels the daemon hands to its Java
// components.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

enum TLogLevel {
  VERBOSE_3 = 0,
  VERBOSE_2 = 1,
  VERBOSE_1 = 2,
  INFO = 3,
  WARNING = 4,
  ERROR = 5,
  FATAL = 6
}
