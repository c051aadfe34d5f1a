// Copyright (c) the Orvex developers.
//
// Toy handlers of the two client services, for tests, benchmarks and the
// peer server that independent clients talk to. They answer from a small
// fixed result so that a client's readings can be compared with what was
// put in; they are no front-end (no sessions are checked, no queries run).

#ifndef ORVEX_GENERATED_CLIENT_TOY_HANDLERS_H
#define ORVEX_GENERATED_CLIENT_TOY_HANDLERS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "generated/QuendleService.h"
#include "generated/TCLIService.h"

namespace orvex {

namespace hs2 = apache::hive::service::cli::thrift;

// The result every toy statement returns: kToyRows rows of five columns
// c0 BIGINT (NULL in row 3), c1 DECIMAL(10,2), c2 CHAR(5), c3 STRING,
// c4 DOUBLE.
constexpr int kToyRows = 7;
hs2::TTableSchema ToySchema();
hs2::TRow ToyRow(int i);
// Row i as the text "v0|v1|v2|v3|v4", NULL as "NULL", a double as printed
// with 17 significant digits trimmed ("1.5").
std::string ToyRowText(int i);

class ToyHs2Handler : public hs2::TCLIServiceIf {
 public:
  void OpenSession(hs2::TOpenSessionResp& resp, const hs2::TOpenSessionReq& req) override;
  void CloseSession(hs2::TCloseSessionResp& resp, const hs2::TCloseSessionReq& req) override;
  void GetInfo(hs2::TGetInfoResp& resp, const hs2::TGetInfoReq& req) override;
  void ExecuteStatement(hs2::TExecuteStatementResp& resp,
                        const hs2::TExecuteStatementReq& req) override;
  void GetTypeInfo(hs2::TGetTypeInfoResp& resp, const hs2::TGetTypeInfoReq& req) override;
  void GetCatalogs(hs2::TGetCatalogsResp& resp, const hs2::TGetCatalogsReq& req) override;
  void GetSchemas(hs2::TGetSchemasResp& resp, const hs2::TGetSchemasReq& req) override;
  void GetTables(hs2::TGetTablesResp& resp, const hs2::TGetTablesReq& req) override;
  void GetTableTypes(hs2::TGetTableTypesResp& resp, const hs2::TGetTableTypesReq& req) override;
  void GetColumns(hs2::TGetColumnsResp& resp, const hs2::TGetColumnsReq& req) override;
  void GetFunctions(hs2::TGetFunctionsResp& resp, const hs2::TGetFunctionsReq& req) override;
  void GetOperationStatus(hs2::TGetOperationStatusResp& resp,
                          const hs2::TGetOperationStatusReq& req) override;
  void CancelOperation(hs2::TCancelOperationResp& resp,
                       const hs2::TCancelOperationReq& req) override;
  void CloseOperation(hs2::TCloseOperationResp& resp, const hs2::TCloseOperationReq& req) override;
  void GetResultSetMetadata(hs2::TGetResultSetMetadataResp& resp,
                            const hs2::TGetResultSetMetadataReq& req) override;
  void FetchResults(hs2::TFetchResultsResp& resp, const hs2::TFetchResultsReq& req) override;
  void GetDelegationToken(hs2::TGetDelegationTokenResp& resp,
                          const hs2::TGetDelegationTokenReq& req) override;
  void CancelDelegationToken(hs2::TCancelDelegationTokenResp& resp,
                             const hs2::TCancelDelegationTokenReq& req) override;
  void RenewDelegationToken(hs2::TRenewDelegationTokenResp& resp,
                            const hs2::TRenewDelegationTokenReq& req) override;
  void GetLog(hs2::TGetLogResp& resp, const hs2::TGetLogReq& req) override;

 private:
  struct Operation {
    std::string secret;
    std::string statement;
    int polls = 0;   // GetOperationStatus answers RUNNING once, then FINISHED
    int cursor = 0;  // rows fetched so far
  };

  // A new handle of 'type'; its operation remembers 'statement'.
  hs2::TOperationHandle NewOperation(hs2::TOperationType::type type,
                                     const std::string& statement);
  // The operation 'handle' names, or null (sets 'status' to an error).
  Operation* Find(const hs2::TOperationHandle& handle, hs2::TStatus* status);

  std::mutex lock_;
  int64_t next_id_ = 1;
  std::map<std::string, Operation> operations_;  // by guid
};

// Quendle: statements named "fail" throw a QuendleException; handles named
// "undeclared" make get_state, get_results_metadata, get_log (as context)
// and close throw one (declared by close only); a handle never issued
// throws QueryNotFoundException. fetch returns kToyRows lines "i\trow-i".
class ToyQuendleHandler : public quendle::QuendleServiceIf {
 public:
  void query(quendle::QueryHandle& handle, const quendle::Query& query) override;
  void executeAndWait(quendle::QueryHandle& handle, const quendle::Query& query,
                      const std::string& client_ctx) override;
  void explain(quendle::QueryExplanation& explanation, const quendle::Query& query) override;
  void fetch(quendle::Results& results, const quendle::QueryHandle& query_id, bool start_over,
             int32_t fetch_size) override;
  quendle::QueryState::type get_state(const quendle::QueryHandle& handle) override;
  void get_results_metadata(quendle::ResultsMetadata& metadata,
                            const quendle::QueryHandle& handle) override;
  void echo(std::string& out, const std::string& s) override;
  void dump_config(std::string& out) override;
  void get_log(std::string& out, const std::string& context) override;
  void get_default_configuration(std::vector<quendle::ConfigVariable>& out,
                                 bool include_hadoop) override;
  void close(const quendle::QueryHandle& handle) override;
  void clean(const std::string& log_context) override;

 private:
  // The rows fetched so far of an issued handle; throws
  // QueryNotFoundException for any other, QuendleException for
  // "undeclared".
  int* Cursor(const quendle::QueryHandle& handle);

  std::mutex lock_;
  int next_id_ = 1;
  std::map<std::string, int> cursors_;  // by id
};

}  // namespace orvex

#endif
