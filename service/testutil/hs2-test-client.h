// Copyright (c) the Orvex developers.
//
// For tests of the HiveServer2 front-end: one client connection to a
// loopback port speaking the binary protocol over a buffered transport, or
// over SASL PLAIN with a login, and its calls with their requests filled in.
// Calls return the server's response as it came; the ones that must succeed
// for a test to go on say so (Open, MustExecute) and record a failure
// otherwise. One thread at a time uses a connection.

#ifndef ORVEX_SERVICE_TESTUTIL_HS2_TEST_CLIENT_H
#define ORVEX_SERVICE_TESTUTIL_HS2_TEST_CLIENT_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransport.h>

#include "generated/TCLIService.h"

namespace orvex {

struct PlainLogin;

class Hs2TestClient {
 public:
  using Config = std::map<std::string, std::string>;

  // Connects to 127.0.0.1:'port'; with a login, over SASL PLAIN.
  explicit Hs2TestClient(int port, std::shared_ptr<PlainLogin> login = nullptr);
  ~Hs2TestClient();

  Hs2TestClient(const Hs2TestClient&) = delete;
  Hs2TestClient& operator=(const Hs2TestClient&) = delete;

  // OpenSession as 'user' (with 'password' unless it is empty) and the
  // session's 'configuration'.
  apache::hive::service::cli::thrift::TOpenSessionResp OpenSession(
      const std::string& user, const std::string& password = "",
      const Config& configuration = {});
  // The same, expecting success: the session's handle (the whole response
  // through 'out' when given).
  apache::hive::service::cli::thrift::TSessionHandle Open(
      const std::string& user, const std::string& password = "",
      const Config& configuration = {},
      apache::hive::service::cli::thrift::TOpenSessionResp* out = nullptr);
  apache::hive::service::cli::thrift::TStatus CloseSession(
      const apache::hive::service::cli::thrift::TSessionHandle& session);

  apache::hive::service::cli::thrift::TExecuteStatementResp Execute(
      const apache::hive::service::cli::thrift::TSessionHandle& session, const std::string& stmt,
      const Config& overlay = {});
  // The same, expecting success: the operation's handle.
  apache::hive::service::cli::thrift::TOperationHandle MustExecute(
      const apache::hive::service::cli::thrift::TSessionHandle& session, const std::string& stmt,
      const Config& overlay = {});
  apache::hive::service::cli::thrift::TFetchResultsResp Fetch(
      const apache::hive::service::cli::thrift::TOperationHandle& op, int64_t max_rows,
      apache::hive::service::cli::thrift::TFetchOrientation::type orientation =
          apache::hive::service::cli::thrift::TFetchOrientation::FETCH_NEXT);
  apache::hive::service::cli::thrift::TGetOperationStatusResp State(
      const apache::hive::service::cli::thrift::TOperationHandle& op);
  apache::hive::service::cli::thrift::TStatus Close(
      const apache::hive::service::cli::thrift::TOperationHandle& op);
  apache::hive::service::cli::thrift::TStatus Cancel(
      const apache::hive::service::cli::thrift::TOperationHandle& op);

  // Any number as the info type: tests send ones the server must refuse.
  apache::hive::service::cli::thrift::TGetInfoResp Info(
      const apache::hive::service::cli::thrift::TSessionHandle& session,
      int info_type = apache::hive::service::cli::thrift::TGetInfoType::CLI_SERVER_NAME);
  // GetTables of the schemas matching 'schema_pattern'.
  apache::hive::service::cli::thrift::TGetTablesResp Tables(
      const apache::hive::service::cli::thrift::TSessionHandle& session,
      const std::string& schema_pattern);

  // For the calls above have no wrapper for.
  apache::hive::service::cli::thrift::TCLIServiceClient& client() { return client_; }
  apache::thrift::transport::TSocket& socket() { return *socket_; }
  apache::thrift::transport::TTransport& transport() { return *transport_; }

 private:
  // Lives as long as the transport whose negotiation reads it.
  std::shared_ptr<PlainLogin> login_;
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  apache::hive::service::cli::thrift::TCLIServiceClient client_;
};

}  // namespace orvex

#endif
