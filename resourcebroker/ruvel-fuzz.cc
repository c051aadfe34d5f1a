// Copyright (c) the Orvex developers.

#include "resourcebroker/ruvel-fuzz.h"

#include <algorithm>
#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/RuvelAMService.h"
#include "generated/RuvelNotificationService.h"
#include "rpc/bounded-protocol.h"
#include "rpc/thrift-fuzz.h"
#include "rpc/thrift-util.h"

using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

namespace orvex {

// An index into this array is the method number used below: ReadReply switches on it and the reply
// seeds are built from it. The order of the names, the case labels and the calls to reply must
// change together.
const char* const kRuvelAMMethods[6] = {"Register", "Unregister", "Reserve",
                                        "Expand",   "Release",    "GetNodes"};

namespace {

// Leaves the response as the processor constructed it, whose default status is OK, so an input's
// outcome depends on its bytes alone.
class OkHandler : public ruvel::RuvelNotificationServiceIf {
 public:
  void AMNotification(ruvel::TRuvelAMNotificationResponse&,
                      const ruvel::TRuvelAMNotificationRequest&) override {}
  void NMNotification(ruvel::TRuvelNMNotificationResponse&,
                      const ruvel::TRuvelNMNotificationRequest&) override {}
};

// Calls the generated recv_ half directly, without sending a request first. The output buffer is
// there because the client is built from two protocols; nothing is written to it.
int ReadReply(int method, const uint8_t* data, size_t size) {
  // As on a connection: nothing may be read beyond what arrived.
  auto config =
      std::make_shared<apache::thrift::TConfiguration>(static_cast<int>(std::max<size_t>(size, 1)));
  // OBSERVE reads the caller's memory in place, without copying or owning it, so 'data' must
  // outlive the buffer. The cast only meets the constructor's signature. The limit set above is at
  // least 1, even for an empty rest.
  auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data),
                                            static_cast<uint32_t>(size), TMemoryBuffer::OBSERVE,
                                            config);
  auto out = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  ruvel::RuvelAMServiceClient client(std::make_shared<BoundedBinaryProtocol>(in),
                                     std::make_shared<BoundedBinaryProtocol>(out));
  try {
    switch (method) {
      case 0: { ruvel::TRuvelAMRegisterResponse r; client.recv_Register(r); break; }
      case 1: { ruvel::TRuvelAMUnregisterResponse r; client.recv_Unregister(r); break; }
      case 2: { ruvel::TRuvelAMReservationResponse r; client.recv_Reserve(r); break; }
      case 3: { ruvel::TRuvelAMReservationExpansionResponse r; client.recv_Expand(r); break; }
      case 4: { ruvel::TRuvelAMReleaseResponse r; client.recv_Release(r); break; }
      // Method 5, GetNodes: the caller has already reduced the number modulo 6.
      default: { ruvel::TRuvelAMGetNodesResponse r; client.recv_GetNodes(r); break; }
    }
  } catch (const TException&) {
    // A refusal is one of Thrift's own exceptions. Anything else, such as std::bad_alloc, is not
    // caught and leaves the function.
    return 0;
  }
  return 1;
}

// Wraps 'body' as the one field of an argument or result struct: field 1 for a call's request,
// field 0 for a reply's return value. The names "body" and "field" do not reach the bytes, as the
// binary protocol writes field types and ids only.
template <class T>
std::string Message(const std::string& name, apache::thrift::protocol::TMessageType type,
                    int16_t field_id, const T& body) {
  auto buffer = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  TBinaryProtocol prot(buffer);
  prot.writeMessageBegin(name, type, 0);
  prot.writeStructBegin("body");
  prot.writeFieldBegin("field", apache::thrift::protocol::T_STRUCT, field_id);
  body.write(&prot);
  prot.writeFieldEnd();
  prot.writeFieldStop();
  prot.writeStructEnd();
  prot.writeMessageEnd();
  return buffer->getBufferAsString();
}

ruvel::TStatus FailedStatus() {
  ruvel::TStatus status;
  status.status_code = ruvel::TStatusCode::REQUEST_ERROR;
  status.error_code = 3;
  status.error_msgs = {"Unknown handle 1:2", "second"};
  return status;
}

ruvel::TUniqueId Id(int64_t hi, int64_t lo) {
  ruvel::TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

}  // namespace

int FuzzRuvel(const uint8_t* data, size_t size) {
  // Without a first byte there is no choice to read, and size - 1 would wrap around.
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    ruvel::RuvelNotificationServiceProcessor processor(std::make_shared<OkHandler>());
    return ProcessAsConnection(&processor, data + 1, size - 1);
  }
  // The shift drops the bit that chose this branch: 11 gives 5, GetNodes, and 13 gives 6 % 6 = 0,
  // Register.
  return ReadReply((data[0] >> 1) % 6, data + 1, size - 1);
}

std::vector<std::string> RuvelFuzzSeeds() {
  using apache::thrift::protocol::T_CALL;
  using apache::thrift::protocol::T_REPLY;
  std::vector<std::string> seeds;
  ruvel::TRuvelAMNotificationRequest am;
  am.am_handle = Id(1, 2);
  am.heartbeat = false;
  ruvel::TAllocatedResource resource;
  resource.reservation_id = Id(3, 4);
  resource.client_resource_id = Id(5, 6);
  resource.rm_resource_id = "rm-1";
  resource.v_cpu_cores = 2;
  resource.memory_mb = 1024;
  resource.location = "host-a:22000";
  // Optional lists go through their setters, which also raise the presence flag; a plain
  // assignment would leave them out of the written message.
  am.__set_allocated_reservation_ids({Id(3, 4)});
  am.__set_allocated_resources({resource, resource});
  am.__set_rejected_reservation_ids({Id(7, 8)});
  am.__set_preempted_client_resource_ids({Id(5, 6)});
  am.__set_lost_reservation_ids({Id(9, 10)});
  ruvel::TRuvelNMNotificationRequest nm;
  nm.nm_handle = Id(11, 12);
  nm.node_capacity.free_memory_mb = 4096;
  nm.preempted_rm_resource_ids = {"rm-1", "rm-2"};
  seeds.push_back(std::string(1, '\0') + Message("AMNotification", T_CALL, 1, am));
  // Two messages back to back in one input, so the processor has to find the start of the second.
  // It counts as two answered messages, which the test suite expects of the seed at index 1.
  seeds.push_back(std::string(1, '\0') + Message("NMNotification", T_CALL, 1, nm) +
                  Message("AMNotification", T_CALL, 1, am));

  auto reply = [&](int method, const auto& response) {
    // Inverse of the decoding in FuzzRuvel: method 5 becomes 11, which is odd and shifts back to
    // 5.
    seeds.push_back(std::string(1, static_cast<char>(method * 2 + 1)) +
                    Message(kRuvelAMMethods[method], T_REPLY, 0, response));
  };
  ruvel::TRuvelAMRegisterResponse reg;
  reg.status = FailedStatus();
  reg.__set_am_handle(Id(1, 2));
  reply(0, reg);
  ruvel::TRuvelAMUnregisterResponse unreg;
  unreg.status = FailedStatus();
  reply(1, unreg);
  ruvel::TRuvelAMReservationResponse reserve;
  reserve.status = FailedStatus();
  reserve.__set_reservation_id(Id(3, 4));
  reply(2, reserve);
  ruvel::TRuvelAMReservationExpansionResponse expand;
  expand.status = FailedStatus();
  expand.__set_expansion_id(Id(5, 6));
  reply(3, expand);
  ruvel::TRuvelAMReleaseResponse release;
  release.status = FailedStatus();
  reply(4, release);
  ruvel::TRuvelAMGetNodesResponse nodes;
  nodes.status = FailedStatus();
  nodes.__set_nodes({"host-a:22000", "host-b:22000", "host-c:22000"});
  reply(5, nodes);
  return seeds;
}

}  // namespace orvex
