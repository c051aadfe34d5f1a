// Copyright (c) the Orvex developers.

#include "service/testutil/hs2-test-client.h"

#include <utility>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>

#include "service/testutil/plain-login.h"

namespace orvex {

namespace hs2 = apache::hive::service::cli::thrift;

namespace {

// One call on 'client' whose request names only an operation.
template <class Req, class Resp>
Resp OnOperation(hs2::TCLIServiceClient* client, const hs2::TOperationHandle& op,
                 void (hs2::TCLIServiceClient::*call)(Resp&, const Req&)) {
  // Req and Resp are deduced from the member pointer passed as 'call', so State, Close and Cancel
  // name just the client method and get the matching request and response types.
  Req req;
  req.operationHandle = op;
  Resp resp;
  (client->*call)(resp, req);
  return resp;
}

}  // namespace

// Members are initialized in the order the class declares them, which this list relies on: 'login'
// is moved into login_ first, so Wrap has to read login_, and client_ needs the finished
// transport_. Reordering the fields in the header would break this.
Hs2TestClient::Hs2TestClient(int port, std::shared_ptr<PlainLogin> login)
  : login_(std::move(login)),
    socket_(std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port)),
    transport_(PlainLogin::Wrap(socket_, login_)),
    client_(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport_)) {
  // Throws when the connection cannot be made, so a constructed client is a connected one.
  transport_->open();
}

Hs2TestClient::~Hs2TestClient() {
  // A destructor must not let an exception out, since that would end the whole test process. The
  // server may already be gone by now, so a failing close is ignored.
  try {
    transport_->close();
  } catch (...) {
  }
}

hs2::TOpenSessionResp Hs2TestClient::OpenSession(const std::string& user,
                                                 const std::string& password,
                                                 const Config& configuration) {
  hs2::TOpenSessionReq req;
  // Optional Thrift fields are written only when their isset flag is on, and the __set_ methods
  // turn it on. A plain assignment would leave the value out of the request.
  req.__set_username(user);
  if (!password.empty()) req.__set_password(password);
  if (!configuration.empty()) req.__set_configuration(configuration);
  hs2::TOpenSessionResp resp;
  client_.OpenSession(resp, req);
  return resp;
}

hs2::TSessionHandle Hs2TestClient::Open(const std::string& user, const std::string& password,
                                        const Config& configuration,
                                        hs2::TOpenSessionResp* out) {
  hs2::TOpenSessionResp resp = OpenSession(user, password, configuration);
  // Filled before the check, so the caller also gets the response of a refused session, with its
  // error message.
  if (out != nullptr) *out = resp;
  // EXPECT records the failure but does not return, so after a refusal the caller still gets
  // whatever handle the response held.
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, resp.status.statusCode) << resp.status.errorMessage;
  return resp.sessionHandle;
}

hs2::TStatus Hs2TestClient::CloseSession(const hs2::TSessionHandle& session) {
  hs2::TCloseSessionReq req;
  req.sessionHandle = session;
  hs2::TCloseSessionResp resp;
  // A broken connection surfaces as a Thrift exception from the call, not as a status. None of the
  // wrappers catches it.
  client_.CloseSession(resp, req);
  return resp.status;
}

hs2::TExecuteStatementResp Hs2TestClient::Execute(const hs2::TSessionHandle& session,
                                                  const std::string& stmt,
                                                  const Config& overlay) {
  hs2::TExecuteStatementReq req;
  req.sessionHandle = session;
  req.statement = stmt;
  // An empty overlay is left unset, so the server sees no overlay rather than an empty map.
  if (!overlay.empty()) req.__set_confOverlay(overlay);
  hs2::TExecuteStatementResp resp;
  client_.ExecuteStatement(resp, req);
  return resp;
}

hs2::TOperationHandle Hs2TestClient::MustExecute(const hs2::TSessionHandle& session,
                                                 const std::string& stmt,
                                                 const Config& overlay) {
  hs2::TExecuteStatementResp resp = Execute(session, stmt, overlay);
  // As in Open, a failed statement is recorded and the test runs on with the handle from the
  // response.
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, resp.status.statusCode) << resp.status.errorMessage;
  return resp.operationHandle;
}

hs2::TFetchResultsResp Hs2TestClient::Fetch(const hs2::TOperationHandle& op, int64_t max_rows,
                                            hs2::TFetchOrientation::type orientation) {
  hs2::TFetchResultsReq req;
  req.operationHandle = op;
  // Passed on unchecked: a zero or negative count reaches the server as given.
  req.maxRows = max_rows;
  req.orientation = orientation;
  hs2::TFetchResultsResp resp;
  client_.FetchResults(resp, req);
  return resp;
}

hs2::TGetOperationStatusResp Hs2TestClient::State(const hs2::TOperationHandle& op) {
  return OnOperation(&client_, op, &hs2::TCLIServiceClient::GetOperationStatus);
}

hs2::TStatus Hs2TestClient::Close(const hs2::TOperationHandle& op) {
  return OnOperation(&client_, op, &hs2::TCLIServiceClient::CloseOperation).status;
}

hs2::TStatus Hs2TestClient::Cancel(const hs2::TOperationHandle& op) {
  return OnOperation(&client_, op, &hs2::TCLIServiceClient::CancelOperation).status;
}

hs2::TGetInfoResp Hs2TestClient::Info(const hs2::TSessionHandle& session, int info_type) {
  hs2::TGetInfoReq req;
  req.sessionHandle = session;
  // The generated field has an enum type, hence the cast from int.
  req.infoType = static_cast<hs2::TGetInfoType::type>(info_type);
  hs2::TGetInfoResp resp;
  client_.GetInfo(resp, req);
  return resp;
}

hs2::TGetTablesResp Hs2TestClient::Tables(const hs2::TSessionHandle& session,
                                          const std::string& schema_pattern) {
  hs2::TGetTablesReq req;
  req.sessionHandle = session;
  // The schema pattern is the only filter set; catalog, table name and table types stay absent
  // from the request.
  req.__set_schemaName(schema_pattern);
  hs2::TGetTablesResp resp;
  client_.GetTables(resp, req);
  return resp;
}

}  // namespace orvex
