// Copyright (c) the Orvex developers.
//
// One stub handler behind the catalog service and both client-facing
// services, for tests, fuzz targets and benchmarks: it records each call's
// method and returns, or throws what it is told to. Its answers are empty
// but writable (a union in an answer gets a member).

#ifndef ORVEX_GENERATED_ORVEX_STUB_HANDLER_H
#define ORVEX_GENERATED_ORVEX_STUB_HANDLER_H

#include <stdexcept>
#include <string>
#include <vector>

#include "generated/CatalogService.h"
#include "generated/OrvexHiveServer2Service.h"
#include "generated/OrvexService.h"

namespace orvex {

namespace hs2 = apache::hive::service::cli::thrift;

// What a stub operation does when called.
enum class Outcome { kReturn, kQuendleException, kQueryNotFound, kRuntimeError };

// One handler behind all three services: records each call's method and
// does what 'outcome' says.
class StubHandler : public OrvexServiceIf,
                    public OrvexHiveServer2ServiceIf,
                    public CatalogServiceIf {
 public:
  // Not locked: with calls from several connections, set record = false.
  std::vector<std::string> calls;
  bool record = true;
  Outcome outcome = Outcome::kReturn;
  quendle::QueryHandle last_handle;

#define RECORD(name) Record(name)
  // Quendle.
  void query(quendle::QueryHandle&, const quendle::Query&) override { RECORD("query"); }
  void executeAndWait(quendle::QueryHandle&, const quendle::Query&, const std::string&) override {
    RECORD("executeAndWait");
  }
  void explain(quendle::QueryExplanation&, const quendle::Query&) override { RECORD("explain"); }
  void fetch(quendle::Results&, const quendle::QueryHandle&, const bool, const int32_t) override {
    RECORD("fetch");
  }
  quendle::QueryState::type get_state(const quendle::QueryHandle&) override {
    RECORD("get_state");
    return quendle::QueryState::FINISHED;
  }
  void get_results_metadata(quendle::ResultsMetadata&, const quendle::QueryHandle&) override {
    RECORD("get_results_metadata");
  }
  void echo(std::string&, const std::string&) override { RECORD("echo"); }
  void dump_config(std::string&) override { RECORD("dump_config"); }
  void get_log(std::string&, const std::string&) override { RECORD("get_log"); }
  void get_default_configuration(std::vector<quendle::ConfigVariable>&, const bool) override {
    RECORD("get_default_configuration");
  }
  void close(const quendle::QueryHandle&) override { RECORD("close"); }
  void clean(const std::string&) override { RECORD("clean"); }
  // Ours.
  void Cancel(TStatus&, const quendle::QueryHandle& h) override {
    last_handle = h;
    RECORD("Cancel");
  }
  void ResetCatalog(TStatus&) override { RECORD("ResetCatalog"); }
  void ResetTable(TStatus&, const TResetTableReq&) override { RECORD("ResetTable"); }
  void GetRuntimeProfile(std::string& out, const quendle::QueryHandle&) override {
    RECORD("GetRuntimeProfile");
    out = "profile";
  }
  void CloseInsert(TInsertResult&, const quendle::QueryHandle&) override {
    RECORD("CloseInsert");
  }
  void PingOrvexService(TPingOrvexServiceResp& out) override {
    RECORD("PingOrvexService");
    out.version = "orvexd version 1";
  }
  void GetExecSummary(TExecSummary&, const quendle::QueryHandle&) override {
    RECORD("GetExecSummary");
  }
  // HiveServer2.
#define HS2_METHOD(name) \
  void name(hs2::T##name##Resp&, const hs2::T##name##Req&) override { RECORD(#name); }
  // Its answer holds a union, which must have a member to be written.
  void GetInfo(hs2::TGetInfoResp& out, const hs2::TGetInfoReq&) override {
    out.infoValue.__set_stringValue("v");
    RECORD("GetInfo");
  }
  HS2_METHOD(OpenSession) HS2_METHOD(CloseSession)
  HS2_METHOD(ExecuteStatement) HS2_METHOD(GetTypeInfo) HS2_METHOD(GetCatalogs)
  HS2_METHOD(GetSchemas) HS2_METHOD(GetTables) HS2_METHOD(GetTableTypes) HS2_METHOD(GetColumns)
  HS2_METHOD(GetFunctions) HS2_METHOD(GetOperationStatus) HS2_METHOD(CancelOperation)
  HS2_METHOD(CloseOperation) HS2_METHOD(GetResultSetMetadata) HS2_METHOD(FetchResults)
  HS2_METHOD(GetDelegationToken) HS2_METHOD(CancelDelegationToken)
  HS2_METHOD(RenewDelegationToken) HS2_METHOD(GetLog)
#undef HS2_METHOD
  // Catalog.
  void ExecDdl(TDdlExecResponse&, const TDdlExecRequest&) override { RECORD("ExecDdl"); }
  void GetCatalogObject(TGetCatalogObjectResponse&, const TGetCatalogObjectRequest&) override {
    RECORD("GetCatalogObject");
  }
  void ResetMetadata(TResetMetadataResponse&, const TResetMetadataRequest&) override {
    RECORD("ResetMetadata");
  }
  void UpdateCatalog(TUpdateCatalogResponse&, const TUpdateCatalogRequest&) override {
    RECORD("UpdateCatalog");
  }
  void GetFunctions(TGetFunctionsResponse&, const TGetFunctionsRequest&) override {
    RECORD("CatalogService.GetFunctions");
  }
  void PrioritizeLoad(TPrioritizeLoadResponse&, const TPrioritizeLoadRequest&) override {
    RECORD("PrioritizeLoad");
  }
#undef RECORD

 private:
  void Record(const std::string& name) {
    if (record) calls.push_back(name);
    switch (outcome) {
      case Outcome::kReturn: return;
      case Outcome::kQuendleException: {
        quendle::QuendleException e;
        e.message = "failed";
        e.SQLState = "HY000";
        throw e;
      }
      case Outcome::kQueryNotFound: throw quendle::QueryNotFoundException();
      case Outcome::kRuntimeError: throw std::runtime_error("x");
    }
  }
};

}  // namespace orvex

#endif
