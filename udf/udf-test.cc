// Copyright (c) the Orvex developers.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/expr.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/udf-internal.h"
#include "udf/udf-test-util.h"
#include "udf/udf.h"

using namespace orvex_udf;

namespace orvex {

// Drives function contexts through the edges of their contract and checks what the context, its
// fragment and the memory tracker show afterwards. Most cases are rows of a table: a row acts on a
// fresh context, may close it, and then the error, the query status and the last logged warning
// are compared. The other tests cover warning limits, arguments, debug fills, the memory limit,
// per-batch release of local buffers and the plain value types. The fixture owns the contexts it
// makes and closes those a test leaves open, because destroying an unclosed context trips a
// DCHECK.
class FunctionContextTest : public ::testing::Test {
 protected:
  FunctionContextTest() : tracker_(-1, "udf"), pool_(&tracker_) {}
  // Contexts go before the pool's memory is freed, since the free pool inside each one was built
  // on pool_. A late Close may still report a leak to fragment_, which is a member and therefore
  // still alive here.
  ~FunctionContextTest() override {
    for (auto& ctx : contexts_) {
      if (!ctx->impl()->closed()) ctx->impl()->Close();
    }
    contexts_.clear();
    pool_.FreeAll();
  }

  // The fixture keeps ownership. The returned pointer stays valid until teardown even when
  // contexts_ grows, because growth moves the unique_ptrs and not the contexts they point to.
  FunctionContext* NewContext(bool with_state = true, bool debug = false,
                              std::vector<FunctionContext::TypeDesc> args = {}) {
    contexts_.emplace_back(FunctionContextImpl::CreateContext(
        with_state ? &fragment_ : nullptr, &pool_, args, debug));
    return contexts_.back().get();
  }

  FakeUdfFragment fragment_;
  MemTracker tracker_;
  MemPool pool_;
  std::vector<std::unique_ptr<FunctionContext>> contexts_;
};

// One case per edge of the context's contract: what it does to the context
// and what the context and its fragment then show.
struct ContextCase {
  const char* name;
  bool with_state;
  bool debug;
  bool abort_on_error;
  // A plain function pointer, so the lambdas in the table capture nothing and can only work
  // through the context they are given.
  void (*act)(FunctionContext* ctx);
  // Expected afterwards (after Close when 'close' is set).
  bool close;
  const char* error;          // null: no error
  // Compared even for rows without a fragment, where it must stay empty although the context
  // itself holds an error.
  const char* query_status;   // "" : untouched
  const char* last_warning;   // null: no warning logged
};

// Values follow the field order of ContextCase: the three flags after the name are with_state,
// debug and abort_on_error, and the one after the lambda is close.
const ContextCase kCases[] = {
    {"first error wins", true, false, false,
     [](FunctionContext* ctx) {
       EXPECT_EQ(nullptr, ctx->error_msg());
       ctx->SetError("first");
       // Dropped because a message is already stored, so neither the context nor the query status
       // changes.
       ctx->SetError("second");
     },
     false, "first", "UDF ERROR: first", nullptr},
    {"empty error reaches the fragment but is no error", true, false, false,
     [](FunctionContext* ctx) { ctx->SetError(""); }, false, nullptr, "UDF ERROR: ", nullptr},
    {"zero-byte allocations and null frees", true, false, false,
     [](FunctionContext* ctx) {
       // Zero bytes return before the pool is asked and nothing is recorded, so the Close that
       // follows has no leak to report.
       EXPECT_EQ(nullptr, ctx->Allocate(0));
       EXPECT_EQ(nullptr, StringVal(ctx, 0).ptr);
       ctx->Free(static_cast<uint8_t*>(nullptr));
     },
     true, nullptr, "", nullptr},
    {"unknown scope", true, false, false,
     [](FunctionContext* ctx) {
       int marker;
       ctx->SetFunctionState(FunctionContext::EXPR_SCOPE, &marker);
       ctx->SetFunctionState(FunctionContext::SPARE_SCOPE, ctx);
       // The value 2 matches neither scope in the switch: setting it records an error, while
       // reading it just gives null. The two known scopes keep their own pointers.
       auto bad = static_cast<FunctionContext::FunctionStateScope>(2);
       ctx->SetFunctionState(bad, &marker);
       EXPECT_EQ(nullptr, ctx->GetFunctionState(bad));
       EXPECT_EQ(&marker, ctx->GetFunctionState(FunctionContext::EXPR_SCOPE));
       EXPECT_EQ(ctx, ctx->GetFunctionState(FunctionContext::SPARE_SCOPE));
     },
     false, "Unknown FunctionStateScope: 2", "UDF ERROR: Unknown FunctionStateScope: 2",
     nullptr},
    {"over-free of tracked bytes", true, false, false,
     [](FunctionContext* ctx) {
       ctx->TrackAllocation(40);
       // 50 is more than the 40 tracked, so the call is refused and the count stays at 40. The
       // next call brings it to 0, which is why Close adds no leak report.
       ctx->Free(int64_t{50});
       ctx->Free(int64_t{40});
     },
     true,
     "FunctionContext::Free() called with 50 bytes, but only 40 bytes are tracked via "
     "FunctionContext::TrackAllocation()",
     "UDF ERROR: FunctionContext::Free() called with 50 bytes, but only 40 bytes are tracked "
     "via FunctionContext::TrackAllocation()",
     nullptr},
    {"leak is a warning without abort_on_error", true, false, false,
     [](FunctionContext* ctx) {
       // The two buffers are summed, 10 + 6 = 16, while the 100 tracked bytes are counted apart;
       // Close joins both parts in one message.
       ctx->Allocate(10);
       ctx->Allocate(6);
       ctx->TrackAllocation(100);
     },
     true, nullptr, "", "UDF WARNING: 16 bytes leaked via FunctionContext::Allocate(), "
     "100 bytes leaked via FunctionContext::TrackAllocation()"},
    {"leak is an error with abort_on_error", true, false, true,
     [](FunctionContext* ctx) { ctx->Allocate(10); }, true,
     "10 bytes leaked via FunctionContext::Allocate()",
     "UDF ERROR: 10 bytes leaked via FunctionContext::Allocate()", nullptr},
    {"leak is an error without a fragment", false, false, false,
     [](FunctionContext* ctx) { ctx->TrackAllocation(3); }, true,
     "3 bytes leaked via FunctionContext::TrackAllocation()", "", nullptr},
    {"freed buffers are no leak", true, false, true,
     [](FunctionContext* ctx) {
       uint8_t* a = ctx->Allocate(10);
       // Reallocate replaces the record of the 8-byte buffer with one of 300 bytes for the new
       // address, so freeing a and b leaves no record behind.
       uint8_t* b = ctx->Reallocate(ctx->Allocate(8), 300);
       ctx->Free(a);
       ctx->Free(b);
     },
     true, nullptr, "", nullptr},
    {"double free is refused", true, false, false,
     [](FunctionContext* ctx) {
       uint8_t* a = ctx->Allocate(10);
       ctx->Free(a);
       // The first Free erased the record, so this one finds none and stops before the pool sees
       // the pointer.
       ctx->Free(a);
     },
     false, "FunctionContext::Free() on buffer that is not freed or was not allocated.",
     "UDF ERROR: FunctionContext::Free() on buffer that is not freed or was not allocated.",
     nullptr},
    {"freeing a local buffer is refused", true, true, false,
     [](FunctionContext* ctx) { ctx->Free(StringVal(ctx, 5).ptr); }, true,
     "FunctionContext::Free() on buffer that is not freed or was not allocated.",
     "UDF ERROR: FunctionContext::Free() on buffer that is not freed or was not allocated.",
     nullptr},
    {"negative size", true, false, false,
     [](FunctionContext* ctx) { EXPECT_EQ(nullptr, ctx->Allocate(-5)); }, false,
     "FunctionContext::Allocate() called with a negative size: -5",
     "UDF ERROR: FunctionContext::Allocate() called with a negative size: -5", nullptr},
    {"negative tracked sizes", true, false, false,
     [](FunctionContext* ctx) {
       ctx->TrackAllocation(10);
       // Refused without touching the count, which stays at 10. The negative Free below fails too,
       // but its message is lost to this earlier one, and the last Free returns the count to 0.
       ctx->TrackAllocation(-10);
       ctx->Free(int64_t{-4});
       ctx->Free(int64_t{10});
     },
     true, "FunctionContext::TrackAllocation() called with a negative size: -10",
     "UDF ERROR: FunctionContext::TrackAllocation() called with a negative size: -10", nullptr},
    {"negative string length gives NULL", true, false, false,
     [](FunctionContext* ctx) {
       // The size check refuses -1 before any allocation, and the constructor turns the null
       // buffer into a NULL value.
       StringVal s(ctx, -1);
       EXPECT_TRUE(s.is_null);
       EXPECT_EQ(nullptr, s.ptr);
     },
     false, "FunctionContextImpl::AllocateLocal() called with a negative size: -1",
     "UDF ERROR: FunctionContextImpl::AllocateLocal() called with a negative size: -1",
     nullptr},
};

TEST_F(FunctionContextTest, EdgeCases) {
  for (const ContextCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Assigned in place rather than replaced by a new object, so contexts from earlier rows that
    // are still open keep a valid fragment pointer for their Close at teardown.
    fragment_ = FakeUdfFragment();
    fragment_.abort_on_error_ = c.abort_on_error;
    FunctionContext* ctx = NewContext(c.with_state, c.debug);
    c.act(ctx);
    // Leaks only surface in Close, so it has to run before the expectations are checked.
    if (c.close) ctx->impl()->Close();
    if (c.error == nullptr) {
      EXPECT_FALSE(ctx->has_error());
      EXPECT_EQ(nullptr, ctx->error_msg());
    } else {
      EXPECT_TRUE(ctx->has_error());
      EXPECT_STREQ(c.error, ctx->error_msg());
    }
    EXPECT_EQ(c.query_status, fragment_.query_status_);
    if (c.last_warning == nullptr) {
      EXPECT_TRUE(fragment_.errors_.empty());
    } else {
      ASSERT_FALSE(fragment_.errors_.empty());
      EXPECT_EQ(c.last_warning, fragment_.errors_.back());
    }
  }
}

TEST_F(FunctionContextTest, WarningsStopAfterOneThousand) {
  FunctionContext* ctx = NewContext();
  // The counter is compared before it is raised: calls 1 to 1000 see 0 to 999 and pass, call 1001
  // sees 1000 and is refused without reaching the log.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ctx->AddWarning("w")) << i;
  EXPECT_FALSE(ctx->AddWarning("w"));
  EXPECT_EQ(1000u, fragment_.errors_.size());
  EXPECT_EQ("UDF WARNING: w", fragment_.errors_.back());
  // A full fragment log refuses too.
  fragment_.max_errors_ = 0;
  // A new context starts with a count of 0, so this refusal can only come from the fragment's log.
  FunctionContext* other = NewContext();
  EXPECT_FALSE(other->AddWarning("w"));
}

TEST_F(FunctionContextTest, ArgumentsAndIdentity) {
  FunctionContext::TypeDesc int_type{FunctionContext::TYPE_INT, 0, 0};
  FunctionContext::TypeDesc dec_type{FunctionContext::TYPE_DECIMAL, 12, 3};
  FunctionContext* ctx = NewContext(true, false, {int_type, dec_type});
  EXPECT_EQ(1, ctx->version());
  EXPECT_STREQ("alice", ctx->user());
  EXPECT_EQ(7, ctx->query_id().hi);
  EXPECT_EQ(9, ctx->query_id().lo);
  // One below the range, the first index past the two arguments, and one far beyond.
  for (int i : {-1, 2, 1000}) {
    EXPECT_EQ(nullptr, ctx->GetArgType(i)) << i;
    EXPECT_FALSE(ctx->IsArgConstant(i)) << i;
    EXPECT_EQ(nullptr, ctx->GetConstantArg(i)) << i;
  }
  // Not constant before the node is opened.
  EXPECT_FALSE(ctx->IsArgConstant(0));
  ASSERT_NE(nullptr, ctx->GetArgType(1));
  EXPECT_EQ(FunctionContext::TYPE_DECIMAL, ctx->GetArgType(1)->type);
  EXPECT_EQ(12, ctx->GetArgType(1)->precision);
  EXPECT_EQ(3, ctx->GetArgType(1)->scale);
  IntVal constant(5);
  // The context stores the pointers and not the values, so the same address comes back below. The
  // constant must live as long as it may be read through the context.
  ctx->impl()->SetConstantArgs({&constant, nullptr});
  EXPECT_TRUE(ctx->IsArgConstant(0));
  EXPECT_EQ(&constant, ctx->GetConstantArg(0));
  // In range, but a null entry means not constant.
  EXPECT_FALSE(ctx->IsArgConstant(1));
  EXPECT_EQ(nullptr, NewContext(false)->user());
}

TEST_F(FunctionContextTest, DebugModePoisonsBuffers) {
  FunctionContext* ctx = NewContext(true, true);
  uint8_t* buffer = ctx->Allocate(16);
  ASSERT_NE(nullptr, buffer);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0xff, buffer[i]);
  uint8_t* grown = ctx->Reallocate(buffer, 100);
  ASSERT_NE(nullptr, grown);
  // In debug mode this overwrites the 100 bytes recorded by Reallocate before the buffer returns
  // to the pool.
  ctx->Free(grown);
  EXPECT_FALSE(ctx->has_error());
}

// An allocation over the memory limit is an error on the context, never a
// stop of the process.
TEST_F(FunctionContextTest, MemoryLimit) {
  MemTracker limited(4096, "limited");
  MemPool pool(&limited);
  std::unique_ptr<FunctionContext> ctx(
      FunctionContextImpl::CreateContext(&fragment_, &pool, {}, false));
  // 65536 bytes against a limit of 4096: the size itself is acceptable, so the refusal comes from
  // the pool.
  EXPECT_EQ(nullptr, ctx->Allocate(64 * 1024));
  EXPECT_STREQ("memory limit exceeded", ctx->error_msg());
  EXPECT_EQ("UDF ERROR: memory limit exceeded", fragment_.query_status_);
  StringVal s(ctx.get(), 64 * 1024);
  EXPECT_TRUE(s.is_null);
  // A null pointer makes Reallocate act as a first allocation, which meets the same limit.
  EXPECT_EQ(nullptr, ctx->Reallocate(nullptr, 64 * 1024));
  EXPECT_LE(limited.consumption(), 4096);
  // This context is not in contexts_, so the test closes and destroys it itself, before the local
  // pool it draws on is freed.
  ctx->impl()->Close();
  ctx.reset();
  pool.FreeAll();
}

TEST_F(FunctionContextTest, LocalAllocationsFreedWithoutClose) {
  FunctionContext* ctx = NewContext();
  int64_t before = tracker_.consumption();
  // A string function over a long scan: freeing per batch keeps the memory
  // flat instead of holding every result.
  for (int batch = 0; batch < 100; ++batch) {
    for (int row = 0; row < 100; ++row) {
      StringVal s(ctx, 1000);
      ASSERT_NE(nullptr, s.ptr);
      memset(s.ptr, 'x', s.len);
    }
    // The counter holds the bytes asked for, 100 rows of 1000, without any overhead of the pool.
    EXPECT_EQ(100 * 1000, ctx->impl()->local_allocations_bytes());
    ctx->impl()->FreeLocalAllocations();
    EXPECT_EQ(0, ctx->impl()->local_allocations_bytes());
  }
  // All batches together ask for 10,000,000 bytes. Staying below 204,800 requires later batches to
  // reuse what earlier ones gave back.
  EXPECT_LT(tracker_.consumption() - before, 100 * 1024 * 2);
}

// The per-batch release reaches every scalar context of a tree.
class FnCallExpr : public Expr {
 public:
  explicit FnCallExpr(FunctionContext* ctx) : Expr(ColumnType(TYPE_STRING)), ctx_(ctx) {}

 protected:
  // Lets the release walk over the expression tree find the context of this node.
  FunctionContext* scalar_fn_context() const override { return ctx_; }

 private:
  FunctionContext* ctx_;
};

TEST_F(FunctionContextTest, ExprFreeLocalAllocations) {
  FunctionContext* a = NewContext();
  FunctionContext* b = NewContext();
  FnCallExpr child(b);
  FnCallExpr root(a);
  root.AddChild(&child);
  // The temporary value is gone at once, but its 10 bytes stay with the context until the release.
  StringVal(a, 10);
  StringVal(b, 20);
  // Only the root is passed, so b is reached through its child. The null entry must be skipped.
  Expr::FreeLocalAllocations({&root, nullptr});
  EXPECT_EQ(0, a->impl()->local_allocations_bytes());
  EXPECT_EQ(0, b->impl()->local_allocations_bytes());
}

TEST(StringValTest, Equality) {
  uint8_t a[] = "abc";
  uint8_t b[] = "abc";
  uint8_t c[] = "abd";
  // Two NULLs are equal whatever their length and pointer hold, yet NULL differs from the empty
  // string that StringVal() makes.
  StringVal null_with_junk = StringVal::null();
  null_with_junk.len = 3;
  null_with_junk.ptr = a;
  struct Case {
    StringVal lhs, rhs;
    bool equal;
  } cases[] = {
      {StringVal::null(), StringVal::null(), true},
      {StringVal::null(), null_with_junk, true},
      {StringVal::null(), StringVal(), false},
      {StringVal(a, 3), StringVal(b, 3), true},
      {StringVal(a, 3), StringVal(c, 3), false},
      {StringVal(a, 3), StringVal(a, 2), false},
      {StringVal("abc"), StringVal(b, 3), true},
  };
  // Checks both operand orders, and that != is the exact opposite of ==.
  for (const Case& c : cases) {
    EXPECT_EQ(c.equal, c.lhs == c.rhs);
    EXPECT_EQ(c.equal, c.rhs == c.lhs);
    EXPECT_EQ(!c.equal, c.lhs != c.rhs);
  }
}

TEST(ValueTypesTest, ConstructorsAndNulls) {
  // A 32-bit -1 must be sign-extended through the full 16 bytes, so that reading it at any width
  // gives -1 and every byte is 0xff.
  DecimalVal minus_one(static_cast<int32_t>(-1));
  EXPECT_EQ(-1, minus_one.val4);
  EXPECT_EQ(-1, minus_one.val8);
  EXPECT_TRUE(minus_one.val16 == -1);
  uint8_t bytes[16];
  memcpy(bytes, &minus_one.val16, 16);
  for (uint8_t byte : bytes) EXPECT_EQ(0xff, byte);
  EXPECT_TRUE(DecimalVal(int64_t{-5}).val16 == -5);
  EXPECT_FALSE(minus_one.is_null);
  EXPECT_TRUE(DecimalVal().val16 == 0);

  DecimalVal dnull = DecimalVal::null();
  // A NULL decimal also has its value zeroed, not just its flag set.
  EXPECT_TRUE(dnull.is_null);
  EXPECT_TRUE(dnull.val16 == 0);
  StringVal snull = StringVal::null();
  EXPECT_TRUE(snull.is_null);
  EXPECT_EQ(nullptr, snull.ptr);
  EXPECT_EQ(0, snull.len);
  TimestampVal t(3, 4);
  EXPECT_EQ(3, t.date);
  EXPECT_EQ(4, t.time_of_day);
  EXPECT_TRUE(TimestampVal::null().is_null);
  EXPECT_EQ(0, TimestampVal::null().date);
  EXPECT_TRUE(BigIntVal::null().is_null);
  EXPECT_EQ(0, BigIntVal::null().val);
  EXPECT_FALSE(IntVal(3).is_null);
}

}  // namespace orvex
