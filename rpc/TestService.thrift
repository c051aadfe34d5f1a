// A service for the tests of the RPC layer alone: built only for tests and
// served by no daemon, so servers, clients and caches can be tried before
// the system's own services exist.

include "Types.thrift"

namespace cpp orvex.test

// What the handler of a call sees of its connection.
struct TTestConnectionInfo {
  1: Types.TUniqueId connection_id
  2: string username
  3: Types.TNetworkAddress network_address
  4: string server_name
}

service TestService {
  // Returns 'data' unchanged.
  binary Echo(1: binary data)

  // Returns after 'ms' milliseconds.
  void Sleep(1: i32 ms)

  // Always fails: the caller gets an application exception with 'message'.
  void Fail(1: string message)

  TTestConnectionInfo GetConnectionInfo()

  // The sum of 'values'.
  i64 Sum(1: list<i64> values)
}
