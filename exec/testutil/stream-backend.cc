// Copyright (c) the Orvex developers.

#include "exec/testutil/stream-backend.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "runtime/data-stream-mgr.h"

namespace orvex {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

namespace {

// Serves data streams over Thrift and breaks chosen calls on the way. A call enters
// FaultInjectingProcessor::dispatchCall, which numbers it per method and picks its fault, then
// throws, answers by itself or lets the generated processor run StreamServiceHandler, whose
// TransmitData passes the data to the manager. The handler notes in this thread-local whether the
// call was a first arrival, which works because dispatchCall reads it on the same thread after the
// handler returns. StreamBackend ties handler, processor and server together.
thread_local bool current_call_first_arrival = true;

void NotSupported(TStatus* status) {
  status->status_code = TStatusCode::NOT_IMPLEMENTED_ERROR;
  status->error_msgs = {"This backend only receives data streams."};
}

// An empty struct as a reply body.
void WriteEmptyStruct(TProtocol* oprot) {
  oprot->writeStructBegin("reply");
  oprot->writeFieldStop();
  oprot->writeStructEnd();
}

void Flush(TProtocol* oprot) {
  oprot->writeMessageEnd();
  oprot->getTransport()->writeEnd();
  oprot->getTransport()->flush();
}

}  // namespace

void StreamServiceHandler::ExecPlanFragment(TExecPlanFragmentResult& result,
                                            const TExecPlanFragmentParams&) {
  NotSupported(&result.status);
  // An optional Thrift field is written only when its __isset flag is set, and assigning the
  // member directly does not set it.
  result.__isset.status = true;
}

void StreamServiceHandler::ReportExecStatus(TReportExecStatusResult& result,
                                            const TReportExecStatusParams&) {
  NotSupported(&result.status);
  result.__isset.status = true;
}

void StreamServiceHandler::CancelPlanFragment(TCancelPlanFragmentResult& result,
                                              const TCancelPlanFragmentParams&) {
  NotSupported(&result.status);
  result.__isset.status = true;
}

void StreamServiceHandler::TransmitData(TTransmitDataResult& result,
                                        const TTransmitDataParams& params) {
  ++num_calls_;
  if (params.__isset.row_batch) ++num_data_calls_;
  if (params.__isset.eos && params.eos) ++num_eos_calls_;
  // A thread can serve many calls, so the flag is reset first; a call without a sequence would
  // otherwise inherit the false of an earlier resend.
  current_call_first_arrival = true;
  if (params.__isset.sequence) {
    MutexLock l(&seen_lock_);
    // emplace reports false when the key is already there: sequence 4 from one sender gives true,
    // its resend false. The lock is let go before the manager is called.
    current_call_first_arrival =
        seen_
            .emplace(params.dest_fragment_instance_id.hi, params.dest_fragment_instance_id.lo,
                     params.dest_node_id, params.sender_id, params.sequence)
            .second;
  }
  mgr_->TransmitData(params, &result);
}

bool StreamServiceHandler::CurrentCallIsFirstArrival() { return current_call_first_arrival; }

void FaultInjectingProcessor::SetFault(const std::string& method, int64_t n, CallFault fault) {
  MutexLock l(&lock_);
  faults_[{method, n}] = fault;
}

void FaultInjectingProcessor::SetFaultFrom(const std::string& method, int64_t n,
                                           CallFault fault) {
  MutexLock l(&lock_);
  faults_from_[method] = {n, fault};
}

// released_ is never set back, so a HANG that arrives after this ends at once, even after a new
// Start.
void FaultInjectingProcessor::ReleaseHangs() {
  MutexLock l(&lock_);
  released_ = true;
  hang_cv_.notify_all();
}

int64_t FaultInjectingProcessor::num_arrivals(const std::string& method) {
  MutexLock l(&lock_);
  auto it = arrivals_.find(method);
  return it == arrivals_.end() ? 0 : it->second;
}

int FaultInjectingProcessor::num_hanging() {
  MutexLock l(&lock_);
  return num_hanging_;
}

// An exact entry wins over a range, even when it is NONE. With a range of HANG from 2 and NONE set
// for 5, calls 0 and 1 run, 2 to 4 hang, 5 runs and 6 onwards hang.
CallFault FaultInjectingProcessor::FaultFor(const std::string& method, int64_t n) {
  auto it = faults_.find({method, n});
  if (it != faults_.end()) return it->second;
  auto from = faults_from_.find(method);
  if (from != faults_from_.end() && n >= from->second.first) return from->second.second;
  return CallFault::NONE;
}

bool FaultInjectingProcessor::dispatchCall(TProtocol* iprot, TProtocol* oprot,
                                           const std::string& fname, int32_t seqid,
                                           void* call_context) {
  CallFault fault;
  {
    MutexLock l(&lock_);
    // The number is taken before the increment, so a method's first call is 0. Counting and
    // choosing share one lock, so parallel connections never get the same number for one method.
    fault = FaultFor(fname, arrivals_[fname]++);
    if (fault == CallFault::HANG) ++num_hanging_;
  }
  using apache::thrift::transport::TTransportException;
  switch (fault) {
    case CallFault::NONE:
      if (!lose_first_replies_ || fname != "TransmitData") {
        return OrvexInternalServiceProcessor::dispatchCall(iprot, oprot, fname, seqid,
                                                           call_context);
      }
      break;
    case CallFault::REQUEST_NOT_DELIVERED:
      // Thrown before the arguments are read: num_arrivals has risen but the handler's num_calls
      // has not.
      throw TTransportException(TTransportException::UNKNOWN, "fault: request not delivered");
    case CallFault::REPLY_ERROR_STATUS: {
      OrvexInternalService_TransmitData_args args;
      // The request is read to its end although it is refused, or its bytes would be taken for the
      // next message on this connection. The structs are TransmitData's, so this fault suits that
      // method only.
      args.read(iprot);
      iprot->readMessageEnd();
      iprot->getTransport()->readEnd();
      OrvexInternalService_TransmitData_result result;
      result.success.status.status_code = TStatusCode::INTERNAL_ERROR;
      result.success.status.error_msgs = {"fault: refused"};
      result.success.__isset.status = true;
      result.__isset.success = true;
      oprot->writeMessageBegin(fname, apache::thrift::protocol::T_REPLY, seqid);
      result.write(oprot);
      Flush(oprot);
      return true;
    }
    case CallFault::HANG: {
      UniqueLock l(&lock_);
      while (!released_) hang_cv_.wait(l.native());
      --num_hanging_;
      throw TTransportException(TTransportException::UNKNOWN, "fault: hung call released");
    }
    default:
      break;
  }
  // The handler runs with its reply kept here; what reaches the caller is
  // decided after.
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol buffered(buffer);
  bool ok = OrvexInternalServiceProcessor::dispatchCall(iprot, &buffered, fname, seqid,
                                                        call_context);
  switch (fault) {
    case CallFault::REPLY_LOST:
      throw TTransportException(TTransportException::UNKNOWN, "fault: reply lost");
    case CallFault::REPLY_OTHER_METHOD:
      oprot->writeMessageBegin("ExecPlanFragment", apache::thrift::protocol::T_REPLY, seqid);
      WriteEmptyStruct(oprot);
      Flush(oprot);
      return ok;
    case CallFault::REPLY_OTHER_TYPE:
      oprot->writeMessageBegin(fname, apache::thrift::protocol::T_ONEWAY, seqid);
      WriteEmptyStruct(oprot);
      Flush(oprot);
      return ok;
    case CallFault::REPLY_UNKNOWN_STATUS_CODE: {
      OrvexInternalService_TransmitData_result result;
      result.success.status.status_code = static_cast<TStatusCode::type>(99);
      result.success.status.error_msgs = {"from the future"};
      result.success.__isset.status = true;
      result.__isset.success = true;
      oprot->writeMessageBegin(fname, apache::thrift::protocol::T_REPLY, seqid);
      result.write(oprot);
      Flush(oprot);
      return ok;
    }
    default:
      break;
  }
  // For sequence 7 the first arrival reaches the manager and then loses its reply; the resend is
  // found in seen_, so its reply goes out.
  if (lose_first_replies_ && StreamServiceHandler::CurrentCallIsFirstArrival()) {
    ++num_first_replies_lost_;
    throw TTransportException(TTransportException::UNKNOWN, "fault: first reply lost");
  }
  // The bytes go to the transport without passing through oprot, so the connection must use the
  // binary protocol, as the buffer does.
  std::string bytes = buffer->getBufferAsString();
  oprot->getTransport()->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()));
  oprot->getTransport()->writeEnd();
  oprot->getTransport()->flush();
  return ok;
}

// The handler is built first, as handler_ is declared before processor_, which takes it. Both
// outlive a Stop, so counts and faults carry over to a later Start.
StreamBackend::StreamBackend(DataStreamMgr* mgr)
  : handler_(std::make_shared<StreamServiceHandler>(mgr)),
    processor_(std::make_shared<FaultInjectingProcessor>(handler_)) {}

StreamBackend::~StreamBackend() { Stop(); }

Status StreamBackend::Start(int port) {
  InitRpcTestEnvironment();
  server_.reset(new ThriftServer("backend", processor_, port));
  RETURN_IF_ERROR(server_->Start());
  started_ = true;
  return Status::OK;
}

void StreamBackend::Stop() {
  if (!started_) return;
  // Hung calls wait on a condition variable, which closing their connections would not wake, so
  // they are released first.
  processor_->ReleaseHangs();
  server_->StopForTesting();
  started_ = false;
}

int StreamBackend::port() const { return server_ == nullptr ? 0 : server_->port(); }

TNetworkAddress StreamBackend::address() const {
  TNetworkAddress address;
  address.hostname = "127.0.0.1";
  address.port = port();
  return address;
}

}  // namespace orvex
