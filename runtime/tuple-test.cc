// Copyright (c) the Orvex developers.

#include "runtime/tuple.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "exprs/expr.h"
#include "generated/Exprs_types.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/mem-tracker.h"
#include "runtime/tuple-row.h"
#include "util/object-pool.h"

namespace orvex {

// Tuples of (INT, STRING, STRING): 1 null byte, INT at 4, strings at 8 and
// 24, 40 bytes.
class TupleTest : public testing::Test {
 protected:
  TupleTest() : pool_(&tracker_) {
    builder_.AddTuple({ColumnType(TYPE_INT), ColumnType(TYPE_STRING), ColumnType(TYPE_STRING)});
    tbl_ = builder_.Build(&obj_pool_);
    desc_ = tbl_->GetTupleDescriptor(0);
    int_slot_ = tbl_->GetSlotDescriptor(0);
    str1_ = tbl_->GetSlotDescriptor(1);
    str2_ = tbl_->GetSlotDescriptor(2);
  }
  ~TupleTest() override { pool_.FreeAll(); }

  Tuple* MakeTuple(int32_t i, const char* s1, const char* s2) {
    Tuple* t = Tuple::Create(desc_->byte_size(), &pool_);
    t->SetSlotValue(int_slot_->tuple_offset(), i);
    SetString(t, str1_, s1);
    SetString(t, str2_, s2);
    return t;
  }

  // Null for a null value.
  void SetString(Tuple* t, const SlotDescriptor* slot, const char* s) {
    if (s == nullptr) {
      t->SetNull(slot->null_indicator_offset());
      t->SetSlotValue(slot->tuple_offset(), StringValue(const_cast<char*>("junk"), 4));
    } else {
      t->SetSlotValue(slot->tuple_offset(), StringValue(const_cast<char*>(s), strlen(s)));
    }
  }

  static StringValue GetString(const Tuple* t, const SlotDescriptor* slot) {
    return t->GetSlotValue<StringValue>(slot->tuple_offset());
  }

  MemTracker tracker_;
  MemPool pool_;
  ObjectPool obj_pool_;
  DescriptorTblBuilder builder_;
  DescriptorTbl* tbl_;
  TupleDescriptor* desc_;
  const SlotDescriptor* int_slot_;
  const SlotDescriptor* str1_;
  const SlotDescriptor* str2_;
};

TEST_F(TupleTest, CreateAndNullBits) {
  EXPECT_EQ(40, desc_->byte_size());
  EXPECT_EQ(nullptr, Tuple::Create(0, &pool_));
  EXPECT_EQ(0, pool_.total_allocated_bytes());
  Tuple* t = Tuple::Create(12, &pool_);
  const uint8_t zeros[12] = {};
  EXPECT_EQ(0, memcmp(t, zeros, 12));

  NullIndicatorOffset bit(1, 3);
  t->SetNull(bit);
  EXPECT_TRUE(t->IsNull(bit));
  EXPECT_EQ(0x08, reinterpret_cast<uint8_t*>(t)[1]);
  t->SetNotNull(bit);
  EXPECT_FALSE(t->IsNull(bit));
  // Without a null bit nothing is read or written, wherever the byte offset
  // points.
  NullIndicatorOffset none(1000, -1);
  t->SetNull(none);
  EXPECT_FALSE(t->IsNull(none));
  EXPECT_EQ(0, memcmp(t, zeros, 12));
}

TEST_F(TupleTest, DeepCopyIntoPool) {
  Tuple* src = MakeTuple(7, "abc", nullptr);
  int64_t before = pool_.total_allocated_bytes();
  Tuple* copy = src->DeepCopy(*desc_, &pool_);
  // The tuple and the three characters (rounded to 8); the null string takes
  // nothing and keeps the source's pointer field.
  EXPECT_EQ(40 + 8, pool_.total_allocated_bytes() - before);
  EXPECT_EQ(7, copy->GetSlotValue<int32_t>(int_slot_->tuple_offset()));
  StringValue s1 = GetString(copy, str1_);
  EXPECT_EQ("abc", s1.DebugString());
  EXPECT_NE(GetString(src, str1_).ptr, s1.ptr);
  EXPECT_TRUE(copy->IsNull(str2_->null_indicator_offset()));
  EXPECT_EQ(GetString(src, str2_).ptr, GetString(copy, str2_).ptr);

  // Into a given tuple, with offsets instead of addresses: "abc" goes to the
  // pool's next offset, an empty string to the offset after it (and takes
  // no bytes), with its length 0.
  Tuple* src2 = MakeTuple(8, "xyz", "");
  Tuple* dst = Tuple::Create(desc_->byte_size(), &pool_);
  int64_t offset = pool_.total_allocated_bytes();
  src2->DeepCopy(dst, *desc_, &pool_, true);
  EXPECT_EQ(offset, reinterpret_cast<int64_t>(GetString(dst, str1_).ptr));
  EXPECT_EQ(offset + 8, reinterpret_cast<int64_t>(GetString(dst, str2_).ptr));
  EXPECT_EQ(0, GetString(dst, str2_).len);

  // Without conversion an empty string gets a null pointer.
  src2->DeepCopy(dst, *desc_, &pool_, false);
  EXPECT_EQ(nullptr, GetString(dst, str2_).ptr);
  EXPECT_EQ("xyz", GetString(dst, str1_).DebugString());
}

// The flat form of the serialised batch: the tuple, then its strings' bytes,
// back to back with no alignment.
TEST_F(TupleTest, DeepCopyIntoFlatBuffer) {
  Tuple* src = MakeTuple(5, "ab", "");
  for (bool convert : {true, false}) {
    SCOPED_TRACE(convert);
    // The cursor starts at an odd address: nothing in the copy may rely on
    // alignment.
    alignas(8) char buffer[64];
    memset(buffer, 0xee, sizeof(buffer));
    char* start = buffer + 1;
    char* cursor = start;
    int64_t offset = 100;
    src->DeepCopy(*desc_, &cursor, &offset, convert);
    EXPECT_EQ(142, offset);
    EXPECT_EQ(start + 42, cursor);
    EXPECT_EQ(0, memcmp(start + 40, "ab", 2));
    const Tuple* copy = reinterpret_cast<const Tuple*>(start);
    EXPECT_EQ(5, copy->GetSlotValue<int32_t>(int_slot_->tuple_offset()));
    StringValue s1 = GetString(copy, str1_);
    StringValue s2 = GetString(copy, str2_);
    EXPECT_EQ(2, s1.len);
    EXPECT_EQ(0, s2.len);
    if (convert) {
      EXPECT_EQ(140, reinterpret_cast<int64_t>(s1.ptr));
      EXPECT_EQ(142, reinterpret_cast<int64_t>(s2.ptr));
    } else {
      EXPECT_EQ(start + 40, s1.ptr);
      EXPECT_EQ(start + 42, s2.ptr);
    }
    EXPECT_EQ(42, src->TotalByteSize(*desc_));
  }

  // A null string adds no bytes and keeps its pointer field.
  Tuple* with_null = MakeTuple(6, nullptr, "xyz");
  char buffer[64];
  char* cursor = buffer;
  int64_t offset = 0;
  with_null->DeepCopy(*desc_, &cursor, &offset, true);
  EXPECT_EQ(43, offset);
  EXPECT_EQ(43, with_null->TotalByteSize(*desc_));
  const Tuple* copy = reinterpret_cast<const Tuple*>(buffer);
  EXPECT_EQ(GetString(with_null, str1_).ptr, GetString(copy, str1_).ptr);
  EXPECT_EQ(40, reinterpret_cast<int64_t>(GetString(copy, str2_).ptr));
}

// A copy differs from its source only in the string slots' pointer fields:
// every other byte, the padding after each length included, is the
// source's, so serialising a batch twice gives the same bytes.
TEST_F(TupleTest, DeepCopyRewritesOnlyStringPointers) {
  Tuple* src = MakeTuple(9, "pq", "rst");
  uint8_t* src_bytes = reinterpret_cast<uint8_t*>(src);
  for (const SlotDescriptor* slot : {str1_, str2_}) {
    memset(src_bytes + slot->tuple_offset() + 12, 0x5a, 4);
  }
  auto expect_same_but_pointers = [&](const uint8_t* copy) {
    for (int i = 0; i < desc_->byte_size(); ++i) {
      bool in_pointer = false;
      for (const SlotDescriptor* slot : {str1_, str2_}) {
        in_pointer |= i >= slot->tuple_offset() && i < slot->tuple_offset() + 8;
      }
      if (!in_pointer) {
        EXPECT_EQ(src_bytes[i], copy[i]) << "byte " << i;
      }
    }
  };
  for (bool convert : {true, false}) {
    SCOPED_TRACE(convert);
    alignas(8) char buffer[64];
    char* cursor = buffer;
    int64_t offset = 0;
    src->DeepCopy(*desc_, &cursor, &offset, convert);
    expect_same_but_pointers(reinterpret_cast<uint8_t*>(buffer));
    Tuple* dst = Tuple::Create(desc_->byte_size(), &pool_);
    src->DeepCopy(dst, *desc_, &pool_, convert);
    expect_same_but_pointers(reinterpret_cast<uint8_t*>(dst));
  }
}

TEST_F(TupleTest, RowDeepCopy) {
  // Rows of two tuples of the same descriptor.
  std::vector<TupleDescriptor*> descs = {desc_, desc_};
  Tuple* a = MakeTuple(1, "a", "b");
  Tuple* existing = MakeTuple(2, "c", "d");
  struct {
    const char* name;
    Tuple* src1;
    Tuple* dst0;
    Tuple* dst1;
    bool reuse;
    bool dst1_kept;
  } cases[] = {
      {"null source tuple gives a null entry", nullptr, nullptr, existing, true, false},
      {"reuse without a destination tuple makes one", a, nullptr, nullptr, true, false},
      {"reuse copies into the destination tuple", a, nullptr, existing, true, true},
      {"no reuse makes a new tuple", a, nullptr, existing, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tuple* src_row[2] = {a, c.src1};
    Tuple* dst_row[2] = {c.dst0, c.dst1};
    reinterpret_cast<TupleRow*>(src_row)->DeepCopy(reinterpret_cast<TupleRow*>(dst_row), descs,
                                                   &pool_, c.reuse);
    ASSERT_NE(nullptr, dst_row[0]);
    EXPECT_NE(a, dst_row[0]);
    EXPECT_EQ("a", GetString(dst_row[0], str1_).DebugString());
    if (c.src1 == nullptr) {
      EXPECT_EQ(nullptr, dst_row[1]);
      continue;
    }
    ASSERT_NE(nullptr, dst_row[1]);
    EXPECT_EQ(c.dst1_kept, dst_row[1] == existing);
    EXPECT_NE(c.src1, dst_row[1]);
    EXPECT_EQ(1, dst_row[1]->GetSlotValue<int32_t>(int_slot_->tuple_offset()));
    EXPECT_EQ("b", GetString(dst_row[1], str2_).DebugString());
    EXPECT_NE(GetString(a, str2_).ptr, GetString(dst_row[1], str2_).ptr);
  }
}

namespace {

Expr* MakeLiteral(ObjectPool* pool, TExprNodeType::type node_type, const ColumnType& type,
                  int64_t int_value, const std::string& string_value) {
  TExprNode node;
  node.node_type = node_type;
  node.type = type.ToThrift();
  node.num_children = 0;
  node.__set_int_literal(TIntLiteral());
  node.int_literal.value = int_value;
  node.__set_string_literal(TStringLiteral());
  node.string_literal.value = string_value;
  TExpr texpr;
  texpr.nodes.push_back(node);
  Expr* expr;
  Status status = Expr::CreateExprTree(pool, texpr, &expr);
  CHECK(status.ok()) << status.GetErrorMsg();
  return expr;
}

}  // namespace

TEST_F(TupleTest, MaterializeExprs) {
  const ColumnType kInt(TYPE_INT), kString(TYPE_STRING);
  struct {
    const char* name;
    std::vector<Expr*> exprs;
    bool int_null, str1_null, str2_null;
    std::vector<std::string> listed;
  } cases[] = {
      {"all values",
       {MakeLiteral(&obj_pool_, TExprNodeType::INT_LITERAL, kInt, 42, ""),
        MakeLiteral(&obj_pool_, TExprNodeType::STRING_LITERAL, kString, 0, "hello"),
        MakeLiteral(&obj_pool_, TExprNodeType::STRING_LITERAL, kString, 0, "")},
       false, false, false, {"hello", ""}},
      {"nulls",
       {MakeLiteral(&obj_pool_, TExprNodeType::NULL_LITERAL, kInt, 0, ""),
        MakeLiteral(&obj_pool_, TExprNodeType::NULL_LITERAL, kString, 0, ""),
        MakeLiteral(&obj_pool_, TExprNodeType::STRING_LITERAL, kString, 0, "abc")},
       true, true, false, {"abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier contents: every null bit set, slots of garbage.
    Tuple* t = reinterpret_cast<Tuple*>(pool_.Allocate(desc_->byte_size()));
    memset(t, 0xff, desc_->byte_size());
    std::vector<StringValue*> listed = {nullptr};
    int total = -1;
    t->MaterializeExprs<true>(nullptr, *desc_, c.exprs, &pool_, &listed, &total);
    EXPECT_EQ(c.int_null, t->IsNull(int_slot_->null_indicator_offset()));
    EXPECT_EQ(c.str1_null, t->IsNull(str1_->null_indicator_offset()));
    EXPECT_EQ(c.str2_null, t->IsNull(str2_->null_indicator_offset()));
    // A null value writes nothing.
    EXPECT_EQ(c.int_null ? -1 : 42, t->GetSlotValue<int32_t>(int_slot_->tuple_offset()));
    std::vector<std::string> listed_text;
    int expected_total = 0;
    for (StringValue* sv : listed) {
      listed_text.push_back(sv->DebugString());
      expected_total += sv->len;
    }
    EXPECT_EQ(c.listed, listed_text);
    EXPECT_EQ(expected_total, total);
    // The characters were copied into the pool, not shared with the literal.
    StringValue last = GetString(t, str2_);
    EXPECT_NE(static_cast<StringValue*>(c.exprs[2]->GetValue(nullptr))->ptr, last.ptr);

    // Without collecting, the same tuple.
    Tuple* t2 = reinterpret_cast<Tuple*>(pool_.Allocate(desc_->byte_size()));
    memset(t2, 0xff, desc_->byte_size());
    t2->MaterializeExprs<false>(nullptr, *desc_, c.exprs, &pool_);
    EXPECT_EQ(0, memcmp(t, t2, int_slot_->tuple_offset() + 4));
  }
}

}  // namespace orvex
