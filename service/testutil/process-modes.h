// Copyright (c) the Orvex developers.
//
// The cluster modes of the harness program (orvex-fragment-process):
//
//   --mode=backend: serves the whole internal service (BackendService) on
//     loopback until SIGTERM; then cancels what runs, waits for it and
//     writes to --result_file "instances=", "receivers=" and "tracker="
//     (bytes the process tracker still holds). Test switches:
//     --send_done_reports_twice, --drop_replies=Method:n,... (the reply of
//     the n-th call of Method, from 0, is lost after it ran),
//     --lose_first_replies (TransmitData), --stop_reading=Method:n (that
//     call and every later one of Method hang).
//   --mode=driver: serves the internal service too (reports, and rows for
//     its local root), runs the coordinator for the TQueryExecRequest in
//     --request (binary) over --backends (host:port,...) with the
//     fragments' hosts in --fragment_hosts ("|0,1,2|1,2": fragment i's
//     backend indexes, separated by "|"), and writes "status=", "error=",
//     "rows=", "elapsed_ms=" and "cancel_ms=" to --result_file and the rows
//     to --rows_file. While the query runs it probes every backend of the
//     query every 200 ms (CancelPlanFragment of 0:0, 1 s time-out) and
//     after 3 s of failed probes of one cancels the query with "Cancelled
//     due to unreachable orvexd(s): " + host:port, standing in for the
//     membership callback.
//
// A backend writes its port to --ready_file once it listens, the driver once
// Exec has returned.

#ifndef ORVEX_SERVICE_TESTUTIL_PROCESS_MODES_H
#define ORVEX_SERVICE_TESTUTIL_PROCESS_MODES_H

namespace orvex {

int RunBackendProcess();
int RunDriverProcess();

}  // namespace orvex

#endif
