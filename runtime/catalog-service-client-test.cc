// Copyright (c) the Orvex developers.

#include "runtime/catalog-service-client.h"

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace orvex
