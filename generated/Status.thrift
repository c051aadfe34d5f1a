// The wire form of the error result that every internal, catalog and
// statestore call returns.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

enum TStatusCode {
  OK = 0,
  CANCELLED = 1,
  ANALYSIS_ERROR = 2,
  NOT_IMPLEMENTED_ERROR = 3,
  RUNTIME_ERROR = 4,
  MEM_LIMIT_EXCEEDED = 5,
  INTERNAL_ERROR = 6,
  RECOVERABLE_ERROR = 7
}

struct TStatus {
  1: required TStatusCode status_code
  2: list<string> error_msgs
}
