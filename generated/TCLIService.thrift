// HiveServer2 client protocol. Only the status record is here so far; the
// handles, requests and the service join with the client front-end.

namespace cpp apache.hive.service.cli.thrift
namespace java org.apache.hive.service.cli.thrift

enum TStatusCode {
  SUCCESS_STATUS = 0,
  SUCCESS_WITH_INFO_STATUS = 1,
  STILL_EXECUTING_STATUS = 2,
  ERROR_STATUS = 3,
  INVALID_HANDLE_STATUS = 4
}

struct TStatus {
  1: required TStatusCode statusCode
  2: optional list<string> infoMessages
  3: optional string sqlState
  4: optional i32 errorCode
  5: optional string errorMessage
}
