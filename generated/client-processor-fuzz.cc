// Copyright (c) the Orvex developers.

#include "generated/client-processor-fuzz.h"

#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/client-toy-handlers.h"
#include "rpc/thrift-fuzz.h"
#include "rpc/thrift-util.h"

using apache::thrift::TProcessor;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

namespace orvex {

namespace {

// Both processors are built on the first call, whichever service is asked for, and are never
// deleted. One processor and one handler per service therefore serve the inputs of the whole
// process.
std::shared_ptr<TProcessor> Processor(ClientService service) {
  static auto* hs2_processor =
      new std::shared_ptr<TProcessor>(std::make_shared<hs2::TCLIServiceProcessor>(
          std::make_shared<ToyHs2Handler>()));
  static auto* quendle_processor =
      new std::shared_ptr<TProcessor>(std::make_shared<quendle::QuendleServiceProcessor>(
          std::make_shared<ToyQuendleHandler>()));
  return service == ClientService::kHs2 ? *hs2_processor : *quendle_processor;
}

}  // namespace

int ProcessClientBytes(ClientService service, const uint8_t* data, size_t size) {
  return ProcessAsConnection(Processor(service).get(), data, size);
}

// Uses the send half of the generated client, which writes the call into the memory buffer; no
// reply is read, so no server is needed.
std::vector<std::string> ClientCallSeeds(ClientService service) {
  auto out = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  auto prot = std::make_shared<TBinaryProtocol>(out);
  std::vector<std::string> seeds;
  // Moves the bytes written since the last take into a seed and empties the buffer. It must follow
  // each send, or two calls would merge into one seed.
  auto take = [&] {
    seeds.push_back(out->getBufferAsString());
    out->resetBuffer();
  };
  // The branches yield 20 and 12 seeds, counts that SeedsAreAnswered asserts; a call added here
  // must change them there.
  if (service == ClientService::kHs2) {
    hs2::TCLIServiceClient c(prot);
    hs2::TOpenSessionReq open;
    // Optional fields reach the wire only with their flag raised, which the setter does; a plain
    // assignment would leave them out of the seed.
    open.__set_username("u");
    open.__set_configuration({{"k", "v"}});
    c.send_OpenSession(open);
    take();
    c.send_CloseSession(hs2::TCloseSessionReq());
    take();
    hs2::TGetInfoReq info;
    info.infoType = hs2::TGetInfoType::CLI_DBMS_NAME;
    c.send_GetInfo(info);
    take();
    hs2::TExecuteStatementReq exec;
    // The statement is written whether or not it was set, so plain assignment is enough;
    // confOverlay needs its setter.
    exec.statement = "select 1";
    exec.__set_confOverlay({{"a", "b"}});
    c.send_ExecuteStatement(exec);
    take();
    c.send_GetTypeInfo(hs2::TGetTypeInfoReq());
    take();
    c.send_GetCatalogs(hs2::TGetCatalogsReq());
    take();
    c.send_GetSchemas(hs2::TGetSchemasReq());
    take();
    hs2::TGetTablesReq tables;
    // Without the setter the list would stay off the wire and the seed would exercise no list
    // reading.
    tables.__set_tableTypes({"TABLE"});
    c.send_GetTables(tables);
    take();
    c.send_GetTableTypes(hs2::TGetTableTypesReq());
    take();
    c.send_GetColumns(hs2::TGetColumnsReq());
    take();
    c.send_GetFunctions(hs2::TGetFunctionsReq());
    take();
    c.send_GetOperationStatus(hs2::TGetOperationStatusReq());
    take();
    c.send_CancelOperation(hs2::TCancelOperationReq());
    take();
    c.send_CloseOperation(hs2::TCloseOperationReq());
    take();
    c.send_GetResultSetMetadata(hs2::TGetResultSetMetadataReq());
    take();
    hs2::TFetchResultsReq fetch;
    // A fresh request asks for 0 rows; 3 makes the seed a fetch that wants some.
    fetch.maxRows = 3;
    c.send_FetchResults(fetch);
    take();
    c.send_GetDelegationToken(hs2::TGetDelegationTokenReq());
    take();
    c.send_CancelDelegationToken(hs2::TCancelDelegationTokenReq());
    take();
    c.send_RenewDelegationToken(hs2::TRenewDelegationTokenReq());
    take();
    c.send_GetLog(hs2::TGetLogReq());
    take();
  } else {
    // These fields are assigned directly, without setters, as the structures are filled in before
    // the sends that share them.
    quendle::QuendleServiceClient c(prot);
    quendle::Query q;
    q.query = "select 1";
    q.configuration = {"a=b"};
    quendle::QueryHandle h;
    h.id = "q-1";
    c.send_query(q);
    take();
    c.send_executeAndWait(q, "ctx");
    take();
    c.send_explain(q);
    take();
    // The arguments are the handle, start_over and fetch_size; the explicit 2 replaces the preset
    // of -1.
    c.send_fetch(h, false, 2);
    take();
    c.send_get_state(h);
    take();
    c.send_get_results_metadata(h);
    take();
    c.send_echo("e");
    take();
    c.send_dump_config();
    take();
    c.send_get_log("q-1");
    take();
    c.send_get_default_configuration(true);
    take();
    c.send_close(h);
    take();
    c.send_clean("q-1");
    take();
  }
  return seeds;
}

}  // namespace orvex
