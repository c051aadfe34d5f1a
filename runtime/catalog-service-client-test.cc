// Copyright (c) the Orvex developers.

#include "runtime/catalog-service-client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"

namespace orvex {
namespace {

// Answers ExecDdl with the request's DDL kind as the version, or fails.
class Catalog : public CatalogServiceIf {
 public:
  bool fail = false;
  int calls = 0;
  void ExecDdl(TDdlExecResponse& out, const TDdlExecRequest& req) override {
    ++calls;
    if (fail) throw std::runtime_error("the catalog is gone");
    out.result.version = req.ddl_type;
  }
  void GetCatalogObject(TGetCatalogObjectResponse&, const TGetCatalogObjectRequest&) override {}
  void ResetMetadata(TResetMetadataResponse&, const TResetMetadataRequest&) override {}
  void UpdateCatalog(TUpdateCatalogResponse&, const TUpdateCatalogRequest&) override {}
  void GetFunctions(TGetFunctionsResponse&, const TGetFunctionsRequest&) override {}
  void PrioritizeLoad(TPrioritizeLoadResponse&, const TPrioritizeLoadRequest&) override {}
};

TEST(CatalogServiceClientTest, OneCallAsAStatus) {
  InitRpcTestEnvironment();
  auto catalog = std::make_shared<Catalog>();
  ThriftServer server("CatalogService", std::make_shared<CatalogServiceProcessor>(catalog), 0);
  ASSERT_TRUE(server.Start().ok());
  const TNetworkAddress address = MakeNetworkAddress("127.0.0.1", server.port());
  ClientCache<CatalogServiceClient> cache;

  TDdlExecRequest request;
  request.ddl_type = TDdlType::DROP_VIEW;
  TDdlExecResponse response;
  Status status = CallCatalogService(&cache, address, "ExecDdl",
      [&](CatalogServiceClient& c) { c.ExecDdl(response, request); });
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(TDdlType::DROP_VIEW, response.result.version);

  // A failure inside the call: an error naming the method and the address,
  // after exactly one attempt.
  catalog->fail = true;
  status = CallCatalogService(&cache, address, "ExecDdl",
      [&](CatalogServiceClient& c) { c.ExecDdl(response, request); });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ("ExecDdl call to " + TNetworkAddressToString(address) +
                " failed: the catalog is gone",
            status.GetErrorMsg());
  EXPECT_EQ(2, catalog->calls);

  // A failed call's connection is not reused: after an application
  // exception the next call gets a fresh connection and succeeds.
  catalog->fail = false;
  status = CallCatalogService(&cache, address, "ExecDdl",
      [&](CatalogServiceClient& c) { c.ExecDdl(response, request); });
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(3, catalog->calls);

  // No catalog daemon: the lease's error, and no call.
  int port = 0;
  int fd = ListenOnFreePort(&port);
  close(fd);
  bool called = false;
  status = CallCatalogService(&cache, MakeNetworkAddress("127.0.0.1", port), "ExecDdl",
      [&](CatalogServiceClient&) { called = true; });
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(called);
}


// corvane restarted on its port while the daemon kept an idle connection to
// the old process: the first call after the restart goes out on that dead
// connection. Nothing of it reached any catalog daemon, so it is made once
// more on a new connection and succeeds, reaching the new process once.
TEST(CatalogServiceClientTest, DeadIdleConnectionIsReopened) {
  InitRpcTestEnvironment();
  ClientCache<CatalogServiceClient> cache;
  TDdlExecRequest request;
  request.ddl_type = TDdlType::DROP_TABLE;
  TDdlExecResponse response;
  auto first = std::make_shared<Catalog>();
  std::unique_ptr<ThriftServer> server(
      new ThriftServer("CatalogService", std::make_shared<CatalogServiceProcessor>(first), 0));
  ASSERT_TRUE(server->Start().ok());
  const int port = server->port();
  const TNetworkAddress address = MakeNetworkAddress("127.0.0.1", port);
  ASSERT_TRUE(CallCatalogService(&cache, address, "ExecDdl", [&](CatalogServiceClient& c) {
                c.ExecDdl(response, request);
              }).ok());
  ASSERT_EQ(1, cache.NumClients());

  // The old process goes away (its connections closed), a new one serves
  // the same port.
  server->StopForTesting();
  server.reset();
  auto second = std::make_shared<Catalog>();
  server.reset(new ThriftServer("CatalogService", std::make_shared<CatalogServiceProcessor>(second),
                                port));
  ASSERT_TRUE(server->Start().ok());
  response = TDdlExecResponse();
  Status status = CallCatalogService(&cache, address, "ExecDdl", [&](CatalogServiceClient& c) {
    c.ExecDdl(response, request);
  });
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(TDdlType::DROP_TABLE, response.result.version);
  EXPECT_EQ(1, second->calls);
  EXPECT_EQ(1, cache.NumClients());
}

// A peer that read the request and closed the connection without an
// answer may have run it: the call fails after one attempt and is never
// repeated, and the connection is dropped.
TEST(CatalogServiceClientTest, RequestThatLeftIsNotRepeated) {
  InitRpcTestEnvironment();
  int port = 0;
  const int fd = ListenOnFreePort(&port);
  ASSERT_GE(fd, 0);
  std::atomic<int> requests_read{0};
  std::thread peer([&] {
    while (true) {
      int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      if (recv(conn, buf, sizeof(buf), 0) > 0) ++requests_read;
      close(conn);
    }
  });
  ClientCache<CatalogServiceClient> cache;
  TDdlExecRequest request;
  request.ddl_type = TDdlType::CREATE_TABLE;
  TDdlExecResponse response;
  Status status = CallCatalogService(&cache, MakeNetworkAddress("127.0.0.1", port), "ExecDdl",
                                     [&](CatalogServiceClient& c) { c.ExecDdl(response, request); });
  EXPECT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("ExecDdl call to 127.0.0.1:")) << status.GetErrorMsg();
  EXPECT_EQ(1, requests_read.load());
  EXPECT_EQ(0, cache.NumClients());
  shutdown(fd, SHUT_RDWR);
  close(fd);
  peer.join();
}

}  // namespace
}  // namespace orvex
