// Copyright (c) the Orvex developers.

#include "common/status.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/Status_types.h"
#include "generated/TCLIService_types.h"
#include "generated/Types_types.h"
#include "gutil/strings/allocation-counter.h"

namespace orvex {
namespace {

namespace hs2 = apache::hive::service::cli::thrift;

// The list starts with "stale" so that a GetErrorMsgs which appended, or left the output alone for
// an OK status, would fail the comparisons below.
std::vector<std::string> Msgs(const Status& s) {
  std::vector<std::string> msgs{"stale"};
  s.GetErrorMsgs(&msgs);
  return msgs;
}

// Gives the allocation test a Status that comes back by value from a function.
Status ReturnsOk() { return Status::OK; }

// Default construction, copy, assignment, return and move of an OK status all happen between two
// readings of the allocation counter. The results are folded into one bool there, and the checks
// wait until after the second reading, because gtest and the string calls may allocate themselves.
TEST(StatusTest, OkIsEmptyAndNeverAllocates) {
  long before = AllocationCount();
  Status s;
  Status copy = s;
  Status assigned;
  assigned = copy;
  Status returned = ReturnsOk();
  Status moved = std::move(returned);
  bool all_ok = s.ok() && copy.ok() && assigned.ok() && moved.ok()
      && Status::OK.ok() && s.code() == StatusCode::OK;
  long after = AllocationCount();
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(before, after);
  EXPECT_EQ("", s.GetErrorMsg());
  EXPECT_TRUE(Msgs(s).empty());
}

TEST(StatusTest, Constants) {
  // The status is held by reference, so the checks look at the constants themselves and not at
  // copies.
  struct Case { const Status& status; StatusCode code; const char* msg; };
  const Case cases[] = {
    {Status::CANCELLED, StatusCode::CANCELLED, "Cancelled"},
    {Status::MEM_LIMIT_EXCEEDED, StatusCode::MEM_LIMIT_EXCEEDED, "Memory limit exceeded"},
    {Status::DEPRECATED_RPC, StatusCode::NOT_IMPLEMENTED_ERROR,
     "Deprecated RPC; please update your client"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, c.status.code());
    EXPECT_EQ(c.msg, c.status.GetErrorMsg());
  }
  EXPECT_TRUE(Status::CANCELLED.IsCancelled());
  EXPECT_TRUE(Status::MEM_LIMIT_EXCEEDED.IsMemLimitExceeded());
  EXPECT_TRUE(Status(StatusCode::RECOVERABLE_ERROR).IsRecoverableError());
  EXPECT_FALSE(Status::OK.IsCancelled());
}

TEST(StatusTest, Construction) {
  // Expected messages are a list, which tells an error without any message, as in the first case,
  // from one with an empty message.
  struct Case { Status status; StatusCode code; std::vector<std::string> msgs; };
  // A message without a code becomes INTERNAL_ERROR. The quiet argument in the third case must
  // leave code and message as they would be without it.
  const Case cases[] = {
    {Status(StatusCode::RUNTIME_ERROR), StatusCode::RUNTIME_ERROR, {}},
    {Status("boom"), StatusCode::INTERNAL_ERROR, {"boom"}},
    {Status(std::string("quiet"), true), StatusCode::INTERNAL_ERROR, {"quiet"}},
    {Status(StatusCode::ANALYSIS_ERROR, "bad sql"), StatusCode::ANALYSIS_ERROR, {"bad sql"}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(c.code, c.status.code());
    EXPECT_EQ(c.msgs, Msgs(c.status));
  }
}

// The first error's code survives everything callers add on the way up.
TEST(StatusTest, ExtensionKeepsFirstCode) {
  // The status starts as CANCELLED with "a". Adding "b" with RUNTIME_ERROR and "c" without a code
  // appends both messages, and neither call changes the code.
  Status s(StatusCode::CANCELLED, "a");
  s.AddErrorMsg(StatusCode::RUNTIME_ERROR, "b");
  s.AddErrorMsg("c");
  EXPECT_EQ(StatusCode::CANCELLED, s.code());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Msgs(s));
  EXPECT_EQ("a\nb\nc", s.GetErrorMsg());
  std::string out = "stale";
  s.GetErrorMsg(&out);
  EXPECT_EQ("a\nb\nc", out);

  // An OK status has no first code to keep, so the added message brings its own.
  Status from_ok;
  from_ok.AddErrorMsg(StatusCode::MEM_LIMIT_EXCEEDED, "x");
  EXPECT_EQ(StatusCode::MEM_LIMIT_EXCEEDED, from_ok.code());
  EXPECT_EQ((std::vector<std::string>{"x"}), Msgs(from_ok));

  // With no earlier error and no code given, the result is INTERNAL_ERROR.
  Status internal;
  internal.AddErrorMsg("y");
  EXPECT_EQ(StatusCode::INTERNAL_ERROR, internal.code());
}

TEST(StatusTest, AddErrorFoldsMessages) {
  // Two separate messages, which AddError must join into the single entry "m1\nm2" when it adds
  // this status to another.
  Status two(StatusCode::RUNTIME_ERROR, "m1");
  two.AddErrorMsg("m2");

  Status base(StatusCode::CANCELLED, "first");
  // Adding OK to an error changes nothing: the list still holds just "first".
  base.AddError(Status::OK);
  EXPECT_EQ((std::vector<std::string>{"first"}), Msgs(base));
  base.AddError(two);
  EXPECT_EQ(StatusCode::CANCELLED, base.code());
  EXPECT_EQ((std::vector<std::string>{"first", "m1\nm2"}), Msgs(base));

  // When the target is OK, the added error's code is taken over, but its two messages still arrive
  // as one entry.
  Status ok;
  ok.AddError(two);
  EXPECT_EQ(StatusCode::RUNTIME_ERROR, ok.code());
  EXPECT_EQ((std::vector<std::string>{"m1\nm2"}), Msgs(ok));
}

TEST(StatusTest, CopiesAreIndependent) {
  // Each copy is extended after it is made. If copies shared their error detail, "b" or "c" would
  // turn up in the original too.
  Status original(StatusCode::RUNTIME_ERROR, "a");
  Status copy(original);
  copy.AddErrorMsg("b");
  Status assigned;
  assigned = original;
  assigned.AddErrorMsg("c");
  EXPECT_EQ((std::vector<std::string>{"a"}), Msgs(original));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Msgs(copy));
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), Msgs(assigned));

  // Self-assignment must keep both messages; an operator that freed its detail before reading the
  // source would lose them.
  Status& self = assigned;
  assigned = self;
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), Msgs(assigned));
  // Assigning OK must drop the earlier error altogether.
  assigned = Status::OK;
  EXPECT_TRUE(assigned.ok());
}

TEST(StatusTest, ToThrift) {
  // isset is the expected Thrift presence flag of error_msgs, which is true only in the case that
  // has messages.
  struct Case { Status status; TStatusCode::type code; size_t msgs; bool isset; };
  Status two(StatusCode::RUNTIME_ERROR, "a");
  two.AddErrorMsg("b");
  const Case cases[] = {
    {Status::OK, TStatusCode::OK, 0, false},
    {Status(StatusCode::CANCELLED), TStatusCode::CANCELLED, 0, false},
    {two, TStatusCode::RUNTIME_ERROR, 2, true},
  };
  for (const Case& c : cases) {
    TStatus t;
    // Direct assignment fills the list without setting its __isset flag. The two cases that expect
    // zero messages therefore show that ToThrift empties the list, and the flag starts out false.
    t.error_msgs = {"left over"};
    c.status.ToThrift(&t);
    EXPECT_EQ(c.code, t.status_code);
    EXPECT_EQ(c.msgs, t.error_msgs.size());
    EXPECT_EQ(c.isset, t.__isset.error_msgs);
  }
}

TEST(StatusTest, FromThrift) {
  // The wire code alone decides: messages sent along with OK are dropped.
  TStatus ok_with_msgs;
  ok_with_msgs.status_code = TStatusCode::OK;
  ok_with_msgs.error_msgs = {"ignored"};
  EXPECT_TRUE(Status(ok_with_msgs).ok());

  // An error code without messages is still an error, with an empty list.
  TStatus no_msgs;
  no_msgs.status_code = TStatusCode::RUNTIME_ERROR;
  Status s(no_msgs);
  EXPECT_EQ(StatusCode::RUNTIME_ERROR, s.code());
  EXPECT_TRUE(Msgs(s).empty());

  Status assigned(StatusCode::CANCELLED, "old");
  assigned = ok_with_msgs;
  EXPECT_TRUE(assigned.ok());
}

// Status -> TStatus -> bytes -> TStatus -> Status keeps code and messages.
TEST(StatusTest, WireRoundTrip) {
  using apache::thrift::protocol::TBinaryProtocol;
  using apache::thrift::transport::TMemoryBuffer;
  Status original(StatusCode::MEM_LIMIT_EXCEEDED, "first");
  // The length is explicit because the text has a zero byte in it: 4 + 1 + 3 = 8. Built from the
  // bare literal, the string would end at "with".
  original.AddErrorMsg(std::string("with\0nul", 8));
  // An empty message counts as an entry, so three messages must come back.
  original.AddErrorMsg("");

  TStatus out;
  original.ToThrift(&out);
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  out.write(&protocol);
  TStatus in;
  in.read(&protocol);
  Status back(in);

  EXPECT_EQ(original.code(), back.code());
  EXPECT_EQ(Msgs(original), Msgs(back));
}

// Has the shape of a Thrift result struct: a status field and its presence flag under __isset.
struct FakeResult {
  TStatus status;
  struct { bool status = false; } __isset;
};

// The flag must be set for OK as well, otherwise a reader could not tell a successful status from
// one that was not filled in.
TEST(StatusTest, SetTStatusMarksPresentAlsoForOk) {
  FakeResult result;
  Status::OK.SetTStatus(&result);
  EXPECT_TRUE(result.__isset.status);
  EXPECT_EQ(TStatusCode::OK, result.status.status_code);

  FakeResult error;
  Status(StatusCode::CANCELLED, "c").SetTStatus(&error);
  EXPECT_TRUE(error.__isset.status);
  EXPECT_EQ(TStatusCode::CANCELLED, error.status.status_code);
  EXPECT_EQ(1u, error.status.error_msgs.size());
}

// Only the two success codes are success; every other code is an error that
// no caller mistakes for cancellation or a missing feature.
TEST(StatusTest, FromHiveServer2Status) {
  // The code is a plain int so that the table can also hold 9 and -1, which are given without an
  // enumerator and must count as errors.
  struct Case { int hs2_code; bool ok; };
  const Case cases[] = {
    {hs2::TStatusCode::SUCCESS_STATUS, true},
    {hs2::TStatusCode::SUCCESS_WITH_INFO_STATUS, true},
    {hs2::TStatusCode::STILL_EXECUTING_STATUS, false},
    {hs2::TStatusCode::ERROR_STATUS, false},
    {hs2::TStatusCode::INVALID_HANDLE_STATUS, false},
    {9, false},
    {-1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hs2_code);
    hs2::TStatus t;
    t.statusCode = static_cast<hs2::TStatusCode::type>(c.hs2_code);
    t.__set_errorMessage("x");
    t.__set_sqlState("HY000");
    Status s(t);
    // Starts as a different error, so that a code or message surviving the assignment would show.
    // The loop then holds constructor and assignment to the same results.
    Status assigned(StatusCode::CANCELLED, "old");
    assigned = t;
    for (const Status* st : {&s, &assigned}) {
      EXPECT_EQ(c.ok, st->ok());
      if (c.ok) continue;
      EXPECT_EQ(StatusCode::RUNTIME_ERROR, st->code());
      EXPECT_EQ((std::vector<std::string>{"x"}), Msgs(*st));
    }
  }
}

// reached goes up only when control gets past RETURN_IF_ERROR, which shows whether the macro
// returned early.
Status FailsThenPasses(bool fail, int* reached) {
  RETURN_IF_ERROR(fail ? Status("early") : Status::OK);
  ++*reached;
  return Status::OK;
}

TEST(StatusTest, ReturnIfError) {
  int reached = 0;
  EXPECT_EQ("early", FailsThenPasses(true, &reached).GetErrorMsg());
  EXPECT_EQ(0, reached);
  EXPECT_TRUE(FailsThenPasses(false, &reached).ok());
  EXPECT_EQ(1, reached);
}

// The code enumeration of this header and the wire enumeration are kept
// apart; every code crosses to the wire and back as the same number.
TEST(StatusTest, EveryCodeCrossesTheWireUnchanged) {
  // Covers the seven error codes; OK is tested in ToThrift and FromThrift. The bound is written
  // out, so a code added later is not covered until it is raised.
  for (int32_t code = 1; code <= 7; ++code) {
    SCOPED_TRACE(code);
    Status s(static_cast<StatusCode>(code), "m");
    TStatus t;
    s.ToThrift(&t);
    EXPECT_EQ(code, static_cast<int32_t>(t.status_code));
    EXPECT_EQ(code, static_cast<int32_t>(Status(t).code()));
  }
}

}  // namespace
}  // namespace orvex
