// Ports for the daemons and servers a test starts.
//
// A port found free by binding to port 0 and closing the socket is free
// only for that moment: until the daemon binds it, another test's daemon
// (which took the same kernel pick) or any outgoing connection (whose local
// port comes from the same ephemeral range) can take it, and the daemon
// then fails to start or a test talks to someone else's server. Ports
// handed out here come from below the ephemeral range, and each is held by
// an exclusive lock on a file under the lock directory for as long as the
// process that took it lives, so no two test processes of a run (C++ or
// Python: tests/testports.py speaks the same protocol) ever hold one port.
#ifndef ORVEX_UTIL_TEST_PORT_H
#define ORVEX_UTIL_TEST_PORT_H

namespace orvex {

// A port this process now holds until it exits: free on 0.0.0.0 when
// handed out, never handed to another test process or twice to this one.
// Aborts if the ranges are exhausted (a test set-up fault).
int PickTestPort();

}  // namespace orvex

#endif
