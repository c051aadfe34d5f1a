// Copyright (c) the Orvex developers.
//
// The process's registry of row-batch stream receivers, through which
// fragment instances on different daemons send rows to each other.
//
// So far the registry is only created with the execution environment; the
// receivers, senders and the registry's operations complete the class.

#ifndef ORVEX_RUNTIME_DATA_STREAM_MGR_H
#define ORVEX_RUNTIME_DATA_STREAM_MGR_H

namespace orvex {

class DataStreamMgr {
 public:
  DataStreamMgr() {}
  DataStreamMgr(const DataStreamMgr&) = delete;
  DataStreamMgr& operator=(const DataStreamMgr&) = delete;
};

}  // namespace orvex

#endif
