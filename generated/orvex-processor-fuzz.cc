// Copyright (c) the Orvex developers.

#include "generated/orvex-processor-fuzz.h"

#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/client-processor-fuzz.h"
#include "generated/orvex-stub-handler.h"
#include "rpc/thrift-fuzz.h"
#include "rpc/thrift-util.h"

using apache::thrift::TProcessor;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
namespace tt = apache::thrift::protocol;

namespace orvex {

namespace {

// Turns raw input bytes into Thrift calls on in-process processors, and builds valid inputs of the
// same shape. ProcessServiceCall reads the port, message type and method name from two leading
// bytes, writes a real message header and runs the result through the processor that Processor
// keeps for that port. ServiceCallSeeds goes the other way: it takes whole client messages, strips
// their headers and puts the two selector bytes in front. Both directions index the table from
// FuzzMethodNames, so its order is part of the input format.
TProcessor* Processor(ServicePort port) {
  // One handler and one processor per port for the process, as a daemon
  // has; the handler keeps no record, so nothing grows between inputs.
  static auto* handler = [] {
    auto* h = new std::shared_ptr<StubHandler>(std::make_shared<StubHandler>());
    (*h)->record = false;
    return h;
  }();
  // The elements must stay in the order of the ServicePort values, because the port is used
  // directly as the index with no bounds check. All three share one handler, and the array is
  // never deleted, so the raw pointer returned stays valid until the process ends.
  static auto* processors = new std::shared_ptr<TProcessor>[3]{
      std::make_shared<OrvexServiceProcessor>(*handler),
      std::make_shared<OrvexHiveServer2ServiceProcessor>(*handler),
      std::make_shared<CatalogServiceProcessor>(*handler)};
  return processors[static_cast<int>(port)].get();
}

}  // namespace

// A name's position is what the second input byte selects, so inserting or reordering entries
// changes the meaning of stored inputs. With 48 names, byte 50 wraps to 2 and picks ResetTable. A
// single byte cannot reach past 256 entries.
const std::vector<std::string>& FuzzMethodNames() {
  static const auto* names = new std::vector<std::string>{
      // Quendle port: its own, then the inherited ones.
      "Cancel", "ResetCatalog", "ResetTable", "GetRuntimeProfile", "CloseInsert",
      "PingOrvexService", "GetExecSummary", "query", "executeAndWait", "explain", "fetch",
      "get_state", "get_results_metadata", "echo", "dump_config", "get_log",
      "get_default_configuration", "close", "clean",
      // HiveServer2 port.
      "OpenSession", "CloseSession", "GetInfo", "ExecuteStatement", "GetTypeInfo",
      "GetCatalogs", "GetSchemas", "GetTables", "GetTableTypes", "GetColumns", "GetFunctions",
      "GetOperationStatus", "CancelOperation", "CloseOperation", "GetResultSetMetadata",
      "FetchResults", "GetDelegationToken", "CancelDelegationToken", "RenewDelegationToken",
      "GetLog",
      // Catalog port (GetFunctions is above).
      "ExecDdl", "GetCatalogObject", "ResetMetadata", "UpdateCatalog", "PrioritizeLoad",
      // Served nowhere.
      "cancel", "", "Query", "execDdl"};
  return *names;
}

int ProcessServiceCall(const uint8_t* data, size_t size) {
  // Both selector bytes are needed; an input of exactly two bytes goes on as a header with an
  // empty body.
  if (size < 2) return 0;
  const ServicePort port = static_cast<ServicePort>(data[0] % 3);
  const std::vector<std::string>& names = FuzzMethodNames();
  auto header = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  TBinaryProtocol writer(header);
  // For example, bytes 5 and 39 give port 2 (5 % 3, the catalog), T_ONEWAY because bit 2 of 5 is
  // set, and ExecDdl. The input size serves as the sequence id, which keeps the header a pure
  // function of the input.
  writer.writeMessageBegin(names[data[1] % names.size()],
                           (data[0] & 4) != 0 ? tt::T_ONEWAY : tt::T_CALL,
                           static_cast<int32_t>(size));
  std::string bytes = header->getBufferAsString();
  bytes.append(reinterpret_cast<const char*>(data + 2), size - 2);
  return ProcessAsConnection(Processor(port), reinterpret_cast<const uint8_t*>(bytes.data()),
                             bytes.size());
}

std::vector<std::string> ServiceCallSeeds() {
  const std::vector<std::string>& names = FuzzMethodNames();
  // Finds the first match, so GetFunctions yields 29 from the HiveServer2 group even for a catalog
  // seed. A name absent from the table aborts, so a seed cannot silently select another method.
  auto index = [&](const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<char>(i);
    }
    abort();
  };
  std::vector<std::string> seeds;
  auto add = [&](ServicePort port, const std::string& call) {
    auto mem = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
    mem->write(reinterpret_cast<const uint8_t*>(call.data()),
               static_cast<uint32_t>(call.size()));
    TBinaryProtocol p(mem);
    std::string name;
    tt::TMessageType type;
    int32_t seqid;
    // Reading the header yields the method name and also moves the buffer's read position, so
    // getBufferAsString below returns just the arguments that follow it. ProcessServiceCall writes
    // a fresh header in place of the one consumed here.
    p.readMessageBegin(name, type, seqid);
    // Port values 0 to 2 leave bit 2 clear, so each seed replays as T_CALL.
    seeds.push_back(std::string(1, static_cast<char>(port)) + index(name) +
                    mem->getBufferAsString());
  };
  for (const std::string& call : ClientCallSeeds(ClientService::kQuendle)) {
    add(ServicePort::kQuendle, call);
  }
  for (const std::string& call : ClientCallSeeds(ClientService::kHs2)) {
    add(ServicePort::kHs2, call);
  }

  // Both clients below write into this one buffer. Their send_ methods serialize a request without
  // waiting for a reply, so no server is needed.
  auto out = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  auto prot = std::make_shared<TBinaryProtocol>(out);
  auto take = [&](ServicePort port) {
    add(port, out->getBufferAsString());
    // Without the reset, the next request would land behind this one, and add would read the old
    // header again.
    out->resetBuffer();
  };
  OrvexServiceClient orvex(prot);
  quendle::QueryHandle handle;
  handle.id = "4f2a:9c";
  handle.log_context = "ctx";
  orvex.send_Cancel(handle);
  take(ServicePort::kQuendle);
  orvex.send_ResetCatalog();
  take(ServicePort::kQuendle);
  TResetTableReq reset;
  reset.db_name = "db";
  reset.table_name = "t";
  orvex.send_ResetTable(reset);
  take(ServicePort::kQuendle);
  orvex.send_GetRuntimeProfile(handle);
  take(ServicePort::kQuendle);
  orvex.send_CloseInsert(handle);
  take(ServicePort::kQuendle);
  orvex.send_PingOrvexService();
  take(ServicePort::kQuendle);
  orvex.send_GetExecSummary(handle);
  take(ServicePort::kQuendle);

  CatalogServiceClient catalog(prot);
  catalog.send_ExecDdl(FilledDdlRequest());
  take(ServicePort::kCatalog);
  TGetCatalogObjectRequest lookup;
  lookup.object_desc = FilledCatalogTable();
  catalog.send_GetCatalogObject(lookup);
  take(ServicePort::kCatalog);
  TResetMetadataRequest reset_metadata;
  reset_metadata.is_refresh = true;
  // The __set_ call also marks the field as present; an optional field that is merely assigned is
  // left out when the struct is written. Filling db_name afterwards works because the flag is
  // already set.
  reset_metadata.__set_table_name(TTableName());
  reset_metadata.table_name.db_name = "db";
  catalog.send_ResetMetadata(reset_metadata);
  take(ServicePort::kCatalog);
  TUpdateCatalogRequest update;
  update.target_table = "t";
  update.db_name = "db";
  update.created_partitions = {"p=1", "p=2"};
  catalog.send_UpdateCatalog(update);
  take(ServicePort::kCatalog);
  TGetFunctionsRequest functions;
  functions.__set_db_name("db");
  // Shares its name with a HiveServer2 method, so the seed's port byte, 2, is what sends it to the
  // catalog processor.
  catalog.send_GetFunctions(functions);
  take(ServicePort::kCatalog);
  TPrioritizeLoadRequest load;
  // Pairs a filled object with a default-built one, so the list carries both shapes.
  load.object_descs = {FilledCatalogTable(), TCatalogObject()};
  catalog.send_PrioritizeLoad(load);
  take(ServicePort::kCatalog);
  return seeds;
}

}  // namespace orvex
