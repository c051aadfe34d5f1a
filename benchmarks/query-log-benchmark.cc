// Copyright (c) the Orvex developers.
//
// What the query server spends on a finished statement's archive and on an
// audit record, each beside the least its output needs:
// - BM_ArchiveQuery: ArchiveQuery of a statement whose profile has 1,000
//   nodes (the profile-log line written, the query-log record with its
//   printed profile) over the compact serialization, zlib compress2 and
//   base64 of the same tree. Goal at most 1.3.
// - BM_AuditRecord: the audit record's JSON text over rapidjson's writer
//   producing the same object into a string. Goal at most 2.

#include <zlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "benchmarks/paired-run.h"
#include "generated/CatalogObjects_types.h"
#include "generated/Frontend_types.h"
#include "generated/RuntimeProfile_types.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-util.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/scoped-temp-dir.h"
#include "util/url-coding.h"

// Times two pieces of server work against a hand-written peer that produces comparable output.
// Both benchmarks draw on one lazily built fixture: a server whose fake frontend plans the
// statement, a session, and the executed statement with a widened profile. The fixture has to be
// complete before timing starts, since the lambdas only read its state and request. RunPaired
// receives the server's work first and the peer second.
DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_string(profile_log_dir);
DECLARE_int32(query_log_size);

namespace orvex {
namespace {

// One server with one registered statement whose profile has 'nodes'
// nodes, each with a few counters and an info string.
struct Fixture {
  explicit Fixture(int nodes) {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    InitRpcTestEnvironment();
    // The directory members are constructed before this body runs, so their paths exist here. The
    // flags are set before the environment and the server are created below.
    FLAGS_scratch_dirs = scratch.path();
    FLAGS_log_query_to_file = true;
    FLAGS_profile_log_dir = profiles.path();
    FLAGS_query_log_size = 25;
    TmpFileMgr::ResetForTests();
    env = ExecEnv::CreateForTests();
    // The raw pointer stays usable for setting the plan callback; ownership then passes to the
    // environment through the unique_ptr.
    FakeFrontend* fe = new FakeFrontend();
    // Whatever the statement, the answer is an EXPLAIN that touches two tables. BM_AuditRecord's
    // peer spells out the same statement type and object type by hand, so a change here must be
    // made there too.
    fe->plan = [](const TQueryCtx&, TExecRequest* r) {
      r->stmt_type = TStmtType::EXPLAIN;
      r->__isset.explain_result = true;
      TAccessEvent event;
      event.name = "shop.orders";
      event.object_type = TCatalogObjectType::TABLE;
      event.privilege = "SELECT";
      // Both entries are copies of event, so only the second one's name needs changing.
      r->access_events = {event, event};
      r->access_events[1].name = "shop.customers";
      return Status::OK;
    };
    env->SetFrontendForTests(std::unique_ptr<Frontend>(fe));
    server.reset(new OrvexServer(env.get()));
    session = std::make_shared<OrvexServer::SessionState>();
    session->connected_user = "alice";
    TUniqueId id;
    id.hi = 1;
    id.lo = 1;
    server->RegisterSession(id, id, session);
    TQueryCtx ctx;
    // The line break and the double quotes are useful input for the audit record: the peer
    // replaces the break with a space, and the quotes need escaping in JSON.
    ctx.request.stmt = "SELECT o.id, c.name FROM shop.orders o JOIN shop.customers c\nON "
                       "o.customer_id = c.id WHERE c.region = \"north\"";
    session->ToThrift(id, &ctx.session);
    Status status = server->Execute(&ctx, session, &state);
    CHECK(status.ok()) << status.GetErrorMsg();
    // Starts at 1 because the statement's own profile counts as a node: 1000 nodes means 999
    // children, all attached directly to that profile.
    for (int i = 1; i < nodes; ++i) {
      RuntimeProfile* child =
          pool.Add(new RuntimeProfile(&pool, "Node " + std::to_string(i), false));
      for (const char* name : {"RowsReturned", "BytesRead", "PeakMemoryUsage"}) {
        // The cast makes the product 64-bit. At i = 999 it is 1,233,332,433, which would still fit
        // in 32 bits, but from i = 1740 it would not.
        child->AddCounter(name, TCounterType::UNIT)->Set(static_cast<int64_t>(i) * 1234567);
      }
      child->AddInfoString("ExecOption", "Codegen Enabled");
      state->profile()->AddChild(child);
    }
    request = state->exec_request();
  }
  ~Fixture() { server->UnregisterQuery(state->query_id()); }

  ScopedTempDir scratch;
  ScopedTempDir profiles;
  // Members are destroyed in reverse order, so the child profiles in this pool outlive the state
  // that points to them, and the environment outlives the server built on it.
  ObjectPool pool;
  std::unique_ptr<ExecEnv> env;
  std::unique_ptr<OrvexServer> server;
  std::shared_ptr<OrvexServer::SessionState> session;
  std::shared_ptr<OrvexServer::QueryExecState> state;
  TExecRequest request;
};

// Built on the first call and shared by both benchmarks. The object is never deleted, so no
// teardown runs at process exit.
Fixture& Shared() {
  static Fixture* fixture = new Fixture(1000);
  return *fixture;
}

void BM_ArchiveQuery(benchmark::State& st) {
  Fixture& f = Shared();
  std::string peer_out;
  RunPaired(
      st, "archive_over_compress2_base64", 1, [&] { f.server->ArchiveQuery(*f.state); },
      [&] {
        // Converting the profile to its Thrift tree is inside the lambda, so the peer pays for it
        // on every call.
        TRuntimeProfileTree tree;
        f.state->profile()->ToThrift(&tree);
        ThriftSerializer serializer(true);
        uint8_t* bytes;
        uint32_t len;
        CHECK(serializer.Serialize(tree, &len, &bytes).ok());
        // compressBound gives zlib's worst-case output size, so compress2 cannot run out of room
        // even if the data does not shrink.
        std::vector<uint8_t> compressed(compressBound(len));
        // Goes in as the buffer's capacity and comes back as the number of bytes written.
        uLongf compressed_len = compressed.size();
        CHECK_EQ(Z_OK, compress2(compressed.data(), &compressed_len, bytes, len,
                                 Z_DEFAULT_COMPRESSION));
        // Without this cut, the unused tail of the worst-case buffer would be encoded as well.
        compressed.resize(compressed_len);
        peer_out.clear();
        Base64Encode(compressed, &peer_out);
        benchmark::DoNotOptimize(peer_out.data());
      });
}
BENCHMARK(BM_ArchiveQuery)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_AuditRecord(benchmark::State& st) {
  Fixture& f = Shared();
  const int kRecords = 100;
  // The same object's fields as the record holds them.
  const std::string query_id = PrintId(f.state->query_id());
  // These strings are formatted once, outside the timed lambdas, so the peer's time covers writing
  // the JSON and not producing its values.
  const std::string session_id = PrintId(f.state->session_id());
  const std::string start_time = f.state->start_time().DebugString();
  std::string sql = f.state->sql_stmt();
  std::replace(sql.begin(), sql.end(), '\n', ' ');
  RunPaired(
      st, "audit_over_rapidjson", kRecords,
      [&] {
        for (int i = 0; i < kRecords; ++i) {
          // The peer uses the same number as its outer key: i = 7 gives 1766000000007 on both
          // sides. The keys differ within a batch but keep the same length.
          std::string record = OrvexServer::AuditRecordJson(*f.state, f.request, 1766000000000 + i);
          benchmark::DoNotOptimize(record.data());
        }
      },
      [&] {
        for (int i = 0; i < kRecords; ++i) {
          // A new buffer and writer for each record, so no record benefits from memory an earlier
          // one allocated.
          rapidjson::StringBuffer buffer;
          rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
          w.StartObject();
          const std::string key = std::to_string(1766000000000 + i);
          w.Key(key.data(), key.size());
          w.StartObject();
          w.Key("query_id");
          w.String(query_id.data(), query_id.size());
          w.Key("session_id");
          w.String(session_id.data(), session_id.size());
          w.Key("start_time");
          w.String(start_time.data(), start_time.size());
          w.Key("authorization_failure");
          w.Bool(false);
          w.Key("status");
          w.String("");
          w.Key("user");
          // The fixed values from here on mirror the fixture, such as the session's user and the
          // planned statement type. They must change together with it, or the two sides stop
          // describing the same object.
          w.String("alice");
          w.Key("impersonator");
          w.Null();
          w.Key("statement_type");
          w.String("EXPLAIN");
          w.Key("network_address");
          w.String(":0");
          w.Key("sql_statement");
          w.String(sql.data(), sql.size());
          w.Key("catalog_objects");
          w.StartArray();
          // Writes two entries, shop.orders and shop.customers, in the order the fake frontend
          // listed them.
          for (const TAccessEvent& e : f.request.access_events) {
            w.StartObject();
            w.Key("name");
            w.String(e.name.data(), e.name.size());
            w.Key("object_type");
            w.String("TABLE");
            w.Key("privilege");
            w.String(e.privilege.data(), e.privilege.size());
            w.EndObject();
          }
          w.EndArray();
          w.EndObject();
          w.EndObject();
          // Copies the text out because AuditRecordJson also hands back a string; the explicit
          // size avoids a scan for the terminator.
          std::string record(buffer.GetString(), buffer.GetSize());
          benchmark::DoNotOptimize(record.data());
        }
      });
}
BENCHMARK(BM_AuditRecord)->Unit(benchmark::kMicrosecond)->MinTime(1);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
