// Copyright (c) the Orvex developers.
//
// What reading a hostile message costs in memory, counted by replacing the
// global allocation functions in this test program (the resident set would
// miss reservations never touched). A list announces as many elements as
// the message has bytes; whatever the element, refusing it must take no
// more than a small multiple of the message.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "generated/Descriptors_types.h"
#include "generated/PlanNodes_types.h"
#include "generated/Results_types.h"
#include "rpc/thrift-util.h"

namespace {

std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};

void* Counted(std::size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  int64_t now = g_current += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Uncounted(void* p) {
  if (p == nullptr) return;
  g_current -= static_cast<int64_t>(malloc_usable_size(p));
  free(p);
}

}  // namespace

void* operator new(std::size_t size) { return Counted(size); }
void* operator new[](std::size_t size) { return Counted(size); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }

namespace orvex {
namespace {

const int64_t kMessageBytes = 2 << 20;

// Thrift type codes of the list's element type, per protocol.
struct ElementType {
  uint8_t binary;
  uint8_t compact;
};
const ElementType kStruct = {12, 12};
const ElementType kI32 = {8, 5};
const ElementType kString = {11, 8};

// A message whose field 'field_id' is a list of 'type' announcing one element
// per byte of the message, followed by 'filler' bytes up to kMessageBytes.
// 0xff is no element of any of these types (a field of an unknown type, a
// length too long or negative), except a binary i32 (-1).
std::string Announcing(bool compact, int16_t field_id, ElementType type, char filler = '\xff') {
  std::string out;
  const uint32_t count = static_cast<uint32_t>(kMessageBytes);
  if (compact) {
    out.push_back(static_cast<char>(field_id << 4 | 9));  // field delta, T_LIST
    out.push_back(static_cast<char>(0xf0 | type.compact));
    for (uint32_t v = count; ; v >>= 7) {
      if (v < 0x80) {
        out.push_back(static_cast<char>(v));
        break;
      }
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    }
  } else {
    out.push_back(15);  // T_LIST
    out.push_back(static_cast<char>(field_id >> 8));
    out.push_back(static_cast<char>(field_id & 0xff));
    out.push_back(static_cast<char>(type.binary));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(count >> shift));
  }
  out.resize(kMessageBytes, filler);
  return out;
}

// The most bytes held at once while reading 'bytes' as a T; the read must
// fail.
template <class T>
int64_t PeakWhileRefusing(const std::string& bytes, bool compact) {
  T message;
  uint32_t len = static_cast<uint32_t>(bytes.size());
  const int64_t base = g_current.load();
  g_peak = base;
  Status status = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &len,
                                       compact, &message, /*quiet=*/true);
  EXPECT_FALSE(status.ok());
  return g_peak.load() - base;
}

TEST(ThriftAmplificationTest, ListsAnnouncingOneElementPerByteCostLittle) {
  // The counter sees this program's allocations.
  const int64_t before = g_current.load();
  { std::string probe(1000, 'x'); EXPECT_GE(g_current.load() - before, 1000); }

  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "binary");
    // A plan node is over a kilobyte in memory: presizing the list would
    // take 2 GiB for this 2 MiB message.
    ASSERT_GT(sizeof(TPlanNode), 512u);
    struct Case {
      const char* what;
      int64_t peak;
    };
    const Case cases[] = {
        {"list<TPlanNode>", PeakWhileRefusing<TPlan>(Announcing(compact, 1, kStruct), compact)},
        // A field stop where a node's first field should be: a node missing
        // its required fields.
        {"list<TPlanNode> of empty nodes",
         PeakWhileRefusing<TPlan>(Announcing(compact, 1, kStruct, '\0'), compact)},
        {"list<TSlotDescriptor>",
         PeakWhileRefusing<TDescriptorTable>(Announcing(compact, 1, kStruct), compact)},
        {"list<i32>", PeakWhileRefusing<TRowBatch>(Announcing(compact, 2, kI32), compact)},
        {"list<string>",
         PeakWhileRefusing<TTableDescriptor>(Announcing(compact, 10, kString), compact)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_LT(c.peak, 16 * kMessageBytes);
    }
  }
}

// Lists that really hold their elements still read in full.
TEST(ThriftAmplificationTest, LongListsStillRead) {
  for (bool compact : {false, true}) {
    TPlan plan;
    plan.nodes.resize(3000);
    for (size_t i = 0; i < plan.nodes.size(); ++i) {
      plan.nodes[i].node_id = static_cast<int32_t>(i);
      plan.nodes[i].row_tuples = {static_cast<int32_t>(i), 7};
    }
    ThriftSerializer serializer(compact);
    std::string bytes;
    ASSERT_TRUE(serializer.Serialize(plan, &bytes).ok());
    TPlan read;
    uint32_t len = static_cast<uint32_t>(bytes.size());
    ASSERT_TRUE(DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &len,
                                     compact, &read)
                    .ok());
    EXPECT_EQ(bytes.size(), len);
    EXPECT_TRUE(plan == read);
  }
}

}  // namespace
}  // namespace orvex
