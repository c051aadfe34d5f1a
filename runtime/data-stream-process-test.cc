// Copyright (c) the Orvex developers.
//
// Data streams between processes: four sender processes (each a cross join
// of two constant unions, 1,000 x 2,500 rows) into one receiver process
// (an exchange), every instance run by orvex-fragment-process on loopback.
// The received multiset equals the sent one (count and order-free
// checksum), also when every data call's first reply is lost; a receiver
// killed mid-stream fails every sender in bounded time; a stopped receiver
// holds its senders only until they are cancelled.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "exec/testutil/child-files.h"
#include "exec/testutil/plan-builder.h"
#include "rpc/thrift-util.h"
#include "runtime/data-stream-sender.h"
#include "runtime/raw-value.h"
#include "runtime/types.h"
#include "util/time.h"

// Each test writes serialised requests into a temporary directory, spawns one harness process per
// fragment instance and learns everything else from the files those processes leave there. The
// receiver starts first, because the port in its ready file goes into every sender's request.
// Results come back as named text fields, so the tests compare strings and need no connection of
// their own. Signals drive the failure cases, and the fixture tracks unreaped children so that
// none outlives its test.
extern char** environ;

namespace orvex {
namespace {

// Names the exchange in the receiver's plan and the destination node in each sender's sink; the
// two must agree, since receivers are looked up by instance id and node id.
const int EXCHANGE_NODE = 2;
const int kSenders = 4;
const int kLeft = 1000;
const int kRight = 2500;
// 2 MiB, or 2,097,152 bytes, passed to the receiver as a flag and used again in the bound on its
// peak.
const int64_t kBudget = 2 << 20;

class ProcessExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvex-stream-processes-XXXXXX";
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array
    // and not a string literal.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    left_ = builder_.AddTuple({ColumnType(TYPE_BIGINT)});
    right_ = builder_.AddTuple({ColumnType(TYPE_BIGINT)});
  }

  void TearDown() override {
    // Holds just the children that Reap did not collect, for example a receiver left stopped or
    // the processes of a failed test. The blocking waitpid ensures that no child is still writing
    // when the directory is removed.
    for (pid_t pid : children_) {
      kill(pid, SIGCONT);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    boost::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // All instances share the high half: the receiver is lo 1 and the senders are lo 10 to 13.
  static TUniqueId Id(int64_t lo) {
    TUniqueId id;
    id.hi = 0x5100;
    id.lo = lo;
    return id;
  }

  TExecPlanFragmentParams Request(const TPlan& plan, const TUniqueId& instance) {
    TExecPlanFragmentParams request;
    request.__set_protocol_version(OrvexInternalServiceVersion::V1);
    TPlanFragment fragment;
    fragment.__set_display_name("process fragment");
    fragment.__set_plan(plan);
    request.__set_fragment(fragment);
    request.__set_desc_tbl(builder_.descriptor_table());
    TPlanFragmentExecParams params;
    params.__set_request_pool("default-pool");
    request.__set_params(params);
    TPlanFragmentInstanceCtx ctx;
    // Built from the shared high half with lo 0, so sender and receiver requests name the same
    // query.
    ctx.query_ctx.query_id.__set_hi(instance.hi);
    ctx.query_ctx.query_id.__set_lo(0);
    ctx.query_ctx.__set_now_string("2014-03-04 05:06:07");
    ctx.query_ctx.request.query_options.__set_disable_codegen(true);
    ctx.fragment_instance_id = instance;
    request.__set_fragment_instance_ctx(ctx);
    return request;
  }

  // A union of constant rows (values from + 0 .. n - 1) over 'tuple'.
  PlanNodeSpec Constants(int node_id, int tuple, int64_t from, int n) {
    PlanNodeSpec u = PlanBuilder::Node(TPlanNodeType::UNION_NODE, node_id, {tuple});
    TUnionNode node;
    node.tuple_id = tuple;
    // One expression list per row, each with a single expression because both tuples have one
    // BIGINT slot.
    for (int i = 0; i < n; ++i) {
      node.const_expr_lists.push_back({ExprBuilder::IntLiteral(TYPE_BIGINT, from + i)});
    }
    u.tnode.__set_union_node(node);
    return u;
  }

  // The bases lie much further apart than kLeft, so no two senders produce the same left value:
  // sender 2 sends 2,000,000 to 2,000,999. With the right value added, every row of the stream is
  // distinct.
  int64_t LeftBase(int s) { return int64_t{s} * 1000000; }

  TExecPlanFragmentParams SenderRequest(int s, int receiver_port) {
    PlanNodeSpec join = PlanBuilder::Node(TPlanNodeType::CROSS_JOIN_NODE, 1, {left_, right_});
    join.Child(Constants(3, left_, LeftBase(s), kLeft)).Child(Constants(4, right_, 0, kRight));
    TExecPlanFragmentParams request = Request(PlanBuilder::Flatten(join), Id(10 + s));
    TDataSink sink;
    sink.__set_type(TDataSinkType::DATA_STREAM_SINK);
    TDataStreamSink stream;
    stream.dest_node_id = EXCHANGE_NODE;
    stream.output_partition.type = TPartitionType::RANDOM;
    sink.__set_stream_sink(stream);
    request.fragment.__set_output_sink(sink);
    // The receiver refuses ids outside 0..num_senders - 1, so the senders are numbered from 0
    // without gaps.
    request.params.__set_sender_id(s);
    TPlanFragmentDestination dest;
    // Must be the instance id that ReceiverRequest uses; a call for an unregistered key waits and
    // then fails.
    dest.fragment_instance_id = Id(1);
    dest.server.hostname = "127.0.0.1";
    dest.server.port = receiver_port;
    request.params.destinations.push_back(dest);
    return request;
  }

  TExecPlanFragmentParams ReceiverRequest() {
    PlanNodeSpec exchange = PlanBuilder::Exchange(EXCHANGE_NODE, left_);
    // The builder is given one tuple, but the senders' rows are join rows of two. The row layout
    // is therefore replaced, in the same tuple order as the join, with one nullable flag per
    // tuple.
    exchange.tnode.row_tuples = {left_, right_};
    exchange.tnode.nullable_tuples = {false, false};
    exchange.tnode.exchange_node.input_row_tuples = {left_, right_};
    TExecPlanFragmentParams request = Request(PlanBuilder::Flatten(exchange), Id(1));
    // The stream ends once this many senders have ended, so the count must match the number of
    // processes StartAll launches.
    request.params.per_exch_num_senders[EXCHANGE_NODE] = kSenders;
    return request;
  }

  void Write(const std::string& path, const TExecPlanFragmentParams& request) {
    ThriftSerializer serializer(false);
    std::string bytes;
    ASSERT_TRUE(serializer.Serialize(request, &bytes).ok());
    // The stream is closed on return, so the request is complete on disk before the caller starts
    // the process that reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Starts the harness on 'name'.request; returns its pid.
  pid_t Start(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {ORVEX_FRAGMENT_PROCESS,
                                     "--request=" + Path(name + ".request"),
                                     "--ready_file=" + Path(name + ".ready"),
                                     "--result_file=" + Path(name + ".result"),
                                     "--log_dir=" + dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must not change or go away before the
    // spawn. The null entry added below ends the list.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ));
    children_.push_back(pid);
    return pid;
  }

  std::string Await(const std::string& path, int64_t timeout_ms) {
    // The tests take an empty string to mean that the file did not appear in time.
    return AwaitFile(path, timeout_ms);
  }

  static std::map<std::string, std::string> Fields(const std::string& text) {
    return FileFields(text);
  }

  // Waits for 'pid' to exit within 'timeout_ms'; true when it did.
  bool Reap(pid_t pid, int64_t timeout_ms) {
    int64_t until = MonotonicMillis() + timeout_ms;
    while (MonotonicMillis() < until) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // A reaped pid may be reused by the system, so it is removed before TearDown could signal
        // it. After a timeout the pid stays in the list and TearDown kills the child.
        children_.erase(std::find(children_.begin(), children_.end(), pid));
        return true;
      }
      SleepForMs(10);
    }
    return false;
  }

  // The receiver, then the senders once it listens; returns the senders'
  // pids.
  std::vector<pid_t> StartAll(const std::vector<std::string>& receiver_flags, pid_t* receiver) {
    Write(Path("recv.request"), ReceiverRequest());
    *receiver = Start("recv", receiver_flags);
    std::string port = Await(Path("recv.ready"), 60000);
    EXPECT_NE("", port) << "the receiver did not start";
    std::vector<pid_t> senders;
    for (int s = 0; s < kSenders; ++s) {
      std::string name = "send" + std::to_string(s);
      // std::stoi throws on an empty string; with "0" a receiver that failed to start shows up as
      // failed expectations instead.
      Write(Path(name + ".request"), SenderRequest(s, std::stoi(port.empty() ? "0" : port)));
      senders.push_back(Start(name, {}));
    }
    return senders;
  }

  // Count and checksum of what the senders send.
  void Expected(int64_t* rows, uint64_t* checksum) {
    *rows = int64_t{kSenders} * kLeft * kRight;
    *checksum = 0;
    const std::vector<ColumnType> types = {ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)};
    // 4 x 1,000 x 2,500 gives 10,000,000 rows. Their hashes are summed modulo 2^64, so arrival
    // order does not matter, and a row received twice does not cancel out as it would under xor.
    for (int s = 0; s < kSenders; ++s) {
      for (int64_t i = 0; i < kLeft; ++i) {
        int64_t a = LeftBase(s) + i;
        for (int64_t j = 0; j < kRight; ++j) {
          *checksum += DataStreamSender::HashRow({&a, &j}, types);
        }
      }
    }
  }

  // Both sides' requests take their descriptor table from this one builder, so tuple ids mean the
  // same in every process of a test.
  PlanBuilder builder_;
  int left_ = -1;
  int right_ = -1;
  std::string dir_;
  std::vector<pid_t> children_;
};

TEST_F(ProcessExchangeTest, ReceivedMultisetEqualsSent) {
  struct Case {
    std::string name;
    // Makes senders repeat calls that were already applied. Once call 7 has succeeded its sender's
    // next_sequence is 8, so a second call 7 is answered OK without being queued again.
    bool lose_first_replies;
  };
  const std::vector<Case> cases = {
      {"plain", false},
      {"every data call's first reply lost", true},
  };
  int64_t expected_rows;
  uint64_t expected_checksum;
  Expected(&expected_rows, &expected_checksum);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use one directory. A leftover ready file would hand the senders the previous
    // receiver's port, and a leftover result would be read as this run's.
    for (const char* f : {"recv.ready", "recv.result", "send0.result", "send1.result",
                          "send2.result", "send3.result"}) {
      std::remove(Path(f).c_str());
    }
    // The receiver keeps its port until every sender has ended: a sender
    // whose last reply was lost calls again after the receiver finished.
    std::vector<std::string> flags = {"--exchg_node_buffer_size_bytes=" + std::to_string(kBudget),
                                      "--serve_until_sigterm"};
    if (c.lose_first_replies) flags.push_back("--lose_first_replies");
    pid_t receiver;
    std::vector<pid_t> senders = StartAll(flags, &receiver);
    for (int s = 0; s < kSenders; ++s) {
      std::map<std::string, std::string> result =
          Fields(Await(Path("send" + std::to_string(s) + ".result"), 600000));
      EXPECT_EQ("0", result["status"]) << result["error"];
      EXPECT_TRUE(Reap(senders[s], 60000));
    }
    std::map<std::string, std::string> result = Fields(Await(Path("recv.result"), 600000));
    kill(receiver, SIGTERM);
    EXPECT_TRUE(Reap(receiver, 60000));
    // Ends the test on a failed run, before std::stoll below is applied to fields that run may
    // lack, as it throws on an empty string.
    ASSERT_EQ("0", result["status"]) << result["error"];
    EXPECT_EQ(std::to_string(expected_rows), result["rows"]);
    EXPECT_EQ(std::to_string(expected_checksum), result["checksum"]);
    if (c.lose_first_replies) {
      // Every call's first reply, the ends of stream included: at least
      // one per 1024 rows.
      EXPECT_GE(std::stoll(result["replies_lost"]), expected_rows / 1024 + kSenders);
    } else {
      EXPECT_EQ("0", result["replies_lost"]);
    }
    // Queued bytes stay under the budget plus one batch per sender (a
    // batch of 1024 rows is well under 256 KiB here), beside the row batch
    // the instance reads into.
    int64_t peak = std::stoll(result["peak"]);
    EXPECT_GT(peak, 0);
    // 2 MiB of budget, 4 x 256 KiB for the senders and 1 MiB for the instance's own batch make 4
    // MiB.
    EXPECT_LE(peak, kBudget + kSenders * (256 << 10) + (1 << 20)) << peak;
  }
}

TEST_F(ProcessExchangeTest, KilledReceiverFailsEverySender) {
  pid_t receiver;
  std::vector<pid_t> senders = StartAll({"--exchg_node_buffer_size_bytes=65536"}, &receiver);
  // Mid-stream: the small budget holds the senders while the receiver
  // drains.
  SleepForMs(1500);
  // SIGKILL cannot be caught, so the receiver has no chance to cancel the stream or answer its
  // senders.
  ASSERT_EQ(0, kill(receiver, SIGKILL));
  int64_t killed_at = MonotonicMillis();
  ASSERT_TRUE(Reap(receiver, 10000));
  for (int s = 0; s < kSenders; ++s) {
    std::map<std::string, std::string> result =
        Fields(Await(Path("send" + std::to_string(s) + ".result"), 30000));
    // Needed before the status check: an empty map yields an empty status, which differs from "0"
    // and would let a sender that hangs pass as one that failed.
    ASSERT_FALSE(result.empty()) << "sender " << s << " did not end";
    EXPECT_NE("0", result["status"]) << "sender " << s << " reported success";
    EXPECT_TRUE(Reap(senders[s], 10000));
  }
  // Bounds all senders together, whereas each wait above could take 30 seconds by itself.
  EXPECT_LT(MonotonicMillis() - killed_at, 30000);
}

TEST_F(ProcessExchangeTest, StoppedReceiverHoldsSendersUntilCancelled) {
  pid_t receiver;
  std::vector<pid_t> senders = StartAll({"--exchg_node_buffer_size_bytes=65536"}, &receiver);
  SleepForMs(1500);
  // A stopped process keeps its connections open but answers nothing, so the senders see neither a
  // reply nor a broken connection.
  ASSERT_EQ(0, kill(receiver, SIGSTOP));
  SleepForMs(500);
  for (int s = 0; s < kSenders; ++s) {
    // The 10 ms wait is just a glance: a result file at this point would mean that the sender had
    // already ended.
    EXPECT_EQ("", Await(Path("send" + std::to_string(s) + ".result"), 10))
        << "a sender ended while its receiver was stopped";
  }
  int64_t cancelled_at = MonotonicMillis();
  for (pid_t pid : senders) ASSERT_EQ(0, kill(pid, SIGUSR1));
  for (int s = 0; s < kSenders; ++s) {
    std::map<std::string, std::string> result =
        Fields(Await(Path("send" + std::to_string(s) + ".result"), 10000));
    ASSERT_FALSE(result.empty()) << "sender " << s << " did not end after its cancellation";
    // Stricter than the killed-receiver test, which accepts any status but "0".
    EXPECT_EQ("1", result["status"]) << result["error"];
    EXPECT_TRUE(Reap(senders[s], 10000));
  }
  // The receiver is still stopped here, so the senders ended without any help from it; TearDown
  // disposes of it.
  EXPECT_LT(MonotonicMillis() - cancelled_at, 10000);
}

}  // namespace
}  // namespace orvex
