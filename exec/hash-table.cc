// Copyright (c) the Orvex developers.

#include "exec/hash-table.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "exprs/expr.h"
#include "exprs/slot-ref.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "util/bitmap.h"
#include "util/debug-util.h"
#include "util/hash-util.h"
#include "util/orvexd-metrics.h"

namespace orvex {

// The name under which the LLVM module knows this class. CodegenHashCurrentRow and
// RowKeyFnPrototype look the type up by this string and CHECK that it was found, so it has to
// follow a change of the class's name or namespace.
const char* const HashTable::LLVM_CLASS_NAME = "class.orvex::HashTable";

namespace {

// Written where a key value is NULL (as many bytes as the key's type takes),
// so that a NULL key hashes apart from a zero. The 32-bit FNV offset basis,
// zero-extended, twice.
const uint64_t NULL_VALUE[2] = {HashUtil::FNV_SEED, HashUtil::FNV_SEED};

// One hook for the whole process; while it is null, node arrays come from std::realloc. Whatever
// it returns ends up in std::free, in Close or the destructor, so a replacement must hand out
// memory that std::free accepts.
HashTable::ReallocFn realloc_fn = nullptr;

// Keeps the contract of realloc: a null ptr allocates, and a null result leaves the old block
// valid. GrowNodeArray depends on the second point to keep its rows after a failure.
void* ReallocNodes(void* ptr, size_t size) {
  return realloc_fn != nullptr ? realloc_fn(ptr, size) : std::realloc(ptr, size);
}

// Copies the value out with memcpy, so it needs no alignment from the caller. Types other than
// FLOAT and DOUBLE give false.
bool IsNan(const void* value, PrimitiveType type) {
  if (type == TYPE_FLOAT) {
    float f;
    memcpy(&f, value, sizeof(f));
    return std::isnan(f);
  }
  if (type == TYPE_DOUBLE) {
    double d;
    memcpy(&d, value, sizeof(d));
    return std::isnan(d);
  }
  return false;
}

}  // namespace

void HashTable::SetReallocForTesting(ReallocFn fn) { realloc_fn = fn; }

// Builds an empty table that can take rows at once. A node is two 8-byte words (link, hash and
// padding) followed by one pointer per build tuple, so two tuples make (2 + 2) * 8 = 32 bytes.
// Sizes in multiples of 8 keep each node aligned, which InsertHashed checks. The constructor can't
// return an error: a bad key layout is left in init_status_, a failed node allocation in
// mem_limit_exceeded_.
HashTable::HashTable(RuntimeState* state, const std::vector<Expr*>& build_exprs,
                     const std::vector<Expr*>& probe_exprs, int num_build_tuples,
                     bool stores_nulls, bool finds_nulls, int32_t initial_seed,
                     MemTracker* mem_tracker, int64_t num_buckets, NanKeys nan_keys)
  : state_(state),
    build_exprs_(build_exprs),
    probe_exprs_(probe_exprs),
    num_build_tuples_(num_build_tuples),
    single_tuple_(num_build_tuples == 1),
    stores_nulls_(stores_nulls),
    finds_nulls_(finds_nulls),
    nan_keys_(nan_keys),
    hash_seed_(initial_seed),
    node_size_((num_build_tuples + 2) * 8),
    filled_buckets_(0),
    node_array_(nullptr),
    node_count_(0),
    node_capacity_(0),
    mem_tracker_(mem_tracker),
    mem_limit_exceeded_(false),
    bucket_count_(0),
    resize_threshold_(0),
    var_len_offset_(-1),
    key_buffer_size_(0),
    key_words_(0),
    num_keys_(0),
    charged_bytes_(0),
    closed_(false) {
  // The tracker is used without a null test from here on, unlike state_, which may be null.
  CHECK(mem_tracker != nullptr);
  CHECK_EQ(build_exprs_.size(), probe_exprs_.size());
  // Buckets are picked with hash & (count - 1), which reaches every bucket only for a power of
  // two: 1024 buckets give the mask 1023.
  CHECK_EQ(num_buckets & (num_buckets - 1), 0) << "num_buckets must be a power of 2";
  // Zero passes the test above, since 0 & -1 is 0, and has to be refused on its own.
  CHECK_GT(num_buckets, 0);
  bucket_array_.resize(num_buckets);
  bucket_count_ = num_buckets;
  resize_threshold_ = static_cast<int64_t>(static_cast<float>(bucket_count_) *
                                           MAX_BUCKET_OCCUPANCY_FRACTION);

  init_status_ = Expr::ComputeResultsLayout(build_exprs_, &key_offsets_, &var_len_offset_,
                                            &key_buffer_size_);
  if (!init_status_.ok()) {
    // Keys the buffer cannot hold: no key is ever evaluated (the owner fails
    // on init_status()); an empty layout keeps every access in bounds.
    key_offsets_.assign(build_exprs_.size(), 0);
    key_buffer_size_ = 16;
    var_len_offset_ = -1;
  }
  // Room for the NULL placeholder at the last offset whatever the types,
  // and whole words for the window's copies.
  key_words_ = (key_buffer_size_ + 7) / 8;
  num_keys_ = static_cast<int>(build_exprs_.size());
  // A 13-byte layout makes (13 + 7) / 8 = 2 words, so 2 * 8 + 16 = 32 bytes are allocated here.
  // The trailing parentheses zero the buffer: bytes between keys that no key writes stay the same
  // from row to row and can't disturb the hash. The address must not change later, because
  // generated code holds it as a constant.
  key_buffer_.reset(new uint8_t[key_words_ * 8 + sizeof(NULL_VALUE)]());
  // The extra element here and in the window arrays keeps the allocation non-empty for a table
  // without keys.
  key_null_flags_.reset(new uint8_t[build_exprs_.size() + 1]());
  window_keys_.reset(new uint64_t[BATCH_WINDOW * key_words_ + 1]());
  window_null_flags_.reset(new uint8_t[BATCH_WINDOW * num_keys_ + 1]());
  window_hashes_.reset(new uint32_t[BATCH_WINDOW]());
  window_skip_.reset(new uint8_t[BATCH_WINDOW]());
  // Picks the string keys that the probe side computes. CopyWindowStrings gives those a copy owned
  // by the window; a string read straight from a slot is left where it is.
  for (int i = 0; i < num_keys_; ++i) {
    if (probe_exprs_[i]->type().type == TYPE_STRING && !probe_exprs_[i]->is_slotref()) {
      window_copied_keys_.push_back(i);
    }
  }
  // Sized once, with one string per window row and copied key. CopyWindowStrings stores pointers
  // into these strings, and a short string may keep its bytes inside the object itself, so
  // resizing the vector would leave those pointers dangling.
  window_strings_.resize(BATCH_WINDOW * window_copied_keys_.size());

  node_array_ = static_cast<uint8_t*>(ReallocNodes(nullptr, INITIAL_NODE_CAPACITY * node_size_));
  // The first buckets and nodes are charged with Consume, which can't refuse, while later growth
  // asks with TryConsume. charged_bytes_ adds up just what was charged, so that Close gives back
  // the same amount.
  int64_t bucket_bytes = bucket_count_ * static_cast<int64_t>(sizeof(Bucket));
  mem_tracker_->Consume(bucket_bytes);
  charged_bytes_ = bucket_bytes;
  // Returning here leaves node_capacity_ at 0 and the node bytes uncharged. ReadyToInsert then
  // refuses every row, and Close takes nothing off the gauge.
  if (node_array_ == nullptr) {
    MemLimitExceeded(INITIAL_NODE_CAPACITY * node_size_);
    return;
  }
  node_capacity_ = INITIAL_NODE_CAPACITY;
  int64_t node_bytes = node_capacity_ * node_size_;
  UpdateGauge(node_bytes);
  mem_tracker_->Consume(node_bytes);
  charged_bytes_ += node_bytes;
}

HashTable::~HashTable() {
  // An owner that failed before Close must not leak the array; its charges
  // go with its tracker.
  if (!closed_) std::free(node_array_);
}

// May be called more than once; later calls do nothing. The key buffer and the nodes are gone
// afterwards, so neither the interpreted row operations nor generated code, which has the buffer's
// address built in, may run after it.
void HashTable::Close() {
  if (closed_) return;
  closed_ = true;
  key_buffer_.reset();
  key_null_flags_.reset();
  window_keys_.reset();
  window_null_flags_.reset();
  window_hashes_.reset();
  window_skip_.reset();
  std::free(node_array_);
  node_array_ = nullptr;
  // node_capacity_ still has its last value here, so this takes back what the constructor and
  // GrowNodeArray added to the gauge.
  UpdateGauge(-node_capacity_ * node_size_);
  mem_tracker_->Release(charged_bytes_);
  charged_bytes_ = 0;
}

// The gauge follows node arrays alone: bucket memory is charged to the tracker but not counted
// here. The metric may be null, in which case the change is dropped.
void HashTable::UpdateGauge(int64_t delta) {
  if (OrvexdMetrics::HASH_TABLE_TOTAL_BYTES != nullptr && delta != 0) {
    OrvexdMetrics::HASH_TABLE_TOTAL_BYTES->Increment(delta);
  }
}

// Makes row idx of the window independent of the memory its computed strings point to. Each saved
// StringValue is read back from the window's key bytes, its characters are copied into
// window_strings_, and the struct is written back with the new pointer and the same length.
void HashTable::CopyWindowStrings(int idx) {
  uint8_t* saved = reinterpret_cast<uint8_t*>(window_keys_.get() + idx * key_words_);
  const uint8_t* saved_flags = window_null_flags_.get() + idx * num_keys_;
  const size_t n = window_copied_keys_.size();
  for (size_t j = 0; j < n; ++j) {
    const int k = window_copied_keys_[j];
    // A NULL key's bytes are the placeholder, not a pointer and length, and must not be followed.
    if (saved_flags[k]) continue;
    StringValue str;
    memcpy(&str, saved + key_offsets_[k], sizeof(str));
    // Strings lie row by row: with n = 2 copied keys, the second one (j = 1) of row 3 is at 3 * 2
    // + 1 = 7. Reusing the string object lets it keep its capacity from earlier windows.
    std::string& copy = window_strings_[idx * n + j];
    copy.assign(str.ptr, str.len);
    str.ptr = copy.empty() ? nullptr : &copy[0];
    memcpy(saved + key_offsets_[k], &str, sizeof(str));
  }
}

// Evaluates one row's keys, build or probe, into the key buffer and the null flags, the shared
// state that HashCurrentRow and Equals read next. The result says whether a key was NULL. If NULLs
// are not stored, it returns at the first one: later keys and flags still belong to an earlier
// row, so the buffer must not be hashed or compared then.
bool HashTable::EvalRow(TupleRow* row, const std::vector<Expr*>& exprs) {
  bool has_null = false;
  for (size_t i = 0; i < exprs.size(); ++i) {
    void* loc = key_buffer_.get() + key_offsets_[i];
    // The build side's type is used for probe rows as well, so both sides leave the same bytes for
    // equal keys.
    const ColumnType& type = build_exprs_[i]->type();
    void* value = exprs[i]->GetValue(row);
    if (value == nullptr) {
      key_null_flags_[i] = 1;
      if (!stores_nulls_) return true;
      has_null = true;
      // As many bytes as a value of the type takes; a STRING gets all 16,
      // a pointer and length that are never dereferenced.
      memcpy(loc, NULL_VALUE, type.type == TYPE_STRING ? 16 : type.GetByteSize());
      continue;
    }
    key_null_flags_[i] = 0;
    // Values that compare equal must also hash equal, and the hash reads raw bytes: 0.0 and -0.0
    // differ in their sign bit, so both are brought to one form before they are stored.
    if (type.type == TYPE_FLOAT) {
      float f;
      memcpy(&f, value, sizeof(f));
      f = RawValue::CanonicalKey(f);
      memcpy(loc, &f, sizeof(f));
    } else if (type.type == TYPE_DOUBLE) {
      double d;
      memcpy(&d, value, sizeof(d));
      d = RawValue::CanonicalKey(d);
      memcpy(loc, &d, sizeof(d));
    } else {
      RawValue::Write(value, loc, type, nullptr);
    }
  }
  return has_null;
}

// Hashes whatever EvalRow left in the key buffer. A var_len_offset_ of -1 means there is no string
// key, and the whole buffer is hashed in one call.
uint32_t HashTable::HashCurrentRow() {
  if (var_len_offset_ == -1) {
    return HashUtil::Hash(key_buffer_.get(), key_buffer_size_, hash_seed_);
  }
  return HashVariableLenRow();
}

// Hashes the fixed-size keys at the front of the buffer as one block, then each string in
// expression order, with each result as the seed of the next call. CodegenHashCurrentRow has to
// keep the same order, or rows stored by one form would not be found by the other.
uint32_t HashTable::HashVariableLenRow() {
  uint32_t hash = hash_seed_;
  // An offset of 0 means that all keys are strings. The call is then skipped, as hashing zero
  // bytes would change the seed.
  if (var_len_offset_ > 0) hash = HashUtil::Hash(key_buffer_.get(), var_len_offset_, hash);
  for (size_t i = 0; i < build_exprs_.size(); ++i) {
    if (build_exprs_[i]->type().type != TYPE_STRING) continue;
    const uint8_t* loc = key_buffer_.get() + key_offsets_[i];
    // The placeholder's own 16 bytes are hashed, because its pointer and length must not be
    // followed.
    if (key_null_flags_[i]) {
      hash = HashUtil::Hash(loc, 16, hash);
    } else {
      StringValue str;
      memcpy(&str, loc, sizeof(str));
      hash = HashUtil::Hash(str.ptr, str.len, hash);
    }
  }
  return hash;
}

// Evaluates the build expressions on a stored row and compares them with the key buffer, so the
// buffer must still hold the row being looked up. A NULL equals another NULL if the table stores
// NULLs, and nothing else.
bool HashTable::Equals(TupleRow* build_row) {
  for (size_t i = 0; i < build_exprs_.size(); ++i) {
    void* value = build_exprs_[i]->GetValue(build_row);
    if (value == nullptr) {
      if (!stores_nulls_ || !key_null_flags_[i]) return false;
      continue;
    }
    if (key_null_flags_[i]) return false;
    const void* key = key_buffer_.get() + key_offsets_[i];
    const ColumnType& type = build_exprs_[i]->type();
    if (!RawValue::Eq(key, value, type)) {
      // Reached after Eq has said no. Under NanKeys::EQUAL two NaNs are one key whatever their
      // bits, which keeps rows with a NaN key in one group.
      if (nan_keys_ == NanKeys::EQUAL && IsNan(key, type.type) && IsNan(value, type.type)) {
        continue;
      }
      return false;
    }
  }
  return true;
}

// Adds the row without looking for an equal one, so duplicates each get a node in the same chain.
// A row is dropped without a return value if memory has run out, or if it has a NULL key that the
// table does not store; the owner learns of the first case through the query state.
void HashTable::Insert(TupleRow* row) {
  if (!ReadyToInsert()) return;
  if (EvalBuildRow(row) && !stores_nulls_) return;
  InsertHashed(row, HashCurrentRow());
}

// Has to come before InsertHashed for each row. It doubles the buckets when too many are filled,
// and it does so before the bucket index is worked out, since the index depends on bucket_count_.
// False means that no more rows can be stored.
bool HashTable::ReadyToInsert() {
  if (mem_limit_exceeded_) return false;
  // Filled buckets are counted, not rows: a thousand rows with one key fill one bucket and cause
  // no doubling.
  if (filled_buckets_ > resize_threshold_) ResizeBuckets(bucket_count_ * 2);
  return !mem_limit_exceeded_;
}

// Stores a row whose hash is already known; the hash must come from the same keys and seed as
// HashCurrentRow. With 256 buckets, hash 0x1234 goes to bucket 0x34, that is 52.
void HashTable::InsertHashed(TupleRow* row, uint32_t hash) {
  int64_t bucket_idx = hash & (bucket_count_ - 1);
  // Growing may move the whole array, so it has to happen before GetNode takes an address. The
  // bucket index above stays valid, as growth does not touch the buckets.
  if (node_count_ == node_capacity_) {
    GrowNodeArray();
    if (mem_limit_exceeded_) return;
  }
  Node* node = GetNode(node_count_);
  DCHECK_EQ(reinterpret_cast<uint64_t>(node) % 8, 0u);
  node->hash_ = hash;
  node->padding_ = 0;
  // Copies the row's tuple pointers and not the tuples, which therefore have to outlive the table.
  memcpy(node->data(), row, sizeof(void*) * num_build_tuples_);
  AddToBucket(&bucket_array_[bucket_idx], node_count_, node);
  ++node_count_;
}

// Pushes a node on the front of a chain and renews the bucket's own copy of its head: a tag and
// the first tuple. Chains therefore run from the newest row to the oldest.
void HashTable::AddToBucket(Bucket* bucket, int64_t node_idx, Node* node) {
  const bool filled = bucket->first_node_ != Bucket::EMPTY;
  if (!filled) ++filled_buckets_;
  // Must read the old head before the next line replaces it; for an empty bucket the link becomes
  // -1, the end of the chain.
  node->next_node_ = bucket->first();
  bucket->first_node_ = static_cast<uint32_t>(node_idx);
  // Bit 0 of the hash gives way to a flag that says more nodes follow. Hash 0x2B is stored as 0x2A
  // in a bucket that was empty and as 0x2B in one that was filled. Code that compares tags has to
  // leave bit 0 out.
  bucket->tag_ = (node->hash_ & ~1u) | (filled ? 1u : 0u);
  bucket->head_tuple_ = num_build_tuples_ > 0 ? node->data()->GetTuple(0) : nullptr;
}

// Rebuilds the tag and head tuple from the head node, by the same rule as AddToBucket. It is
// needed where a chain's head or length changed without that method.
void HashTable::RefreshHead(Bucket* bucket) {
  if (bucket->first_node_ == Bucket::EMPTY) return;
  Node* head = GetNode(bucket->first_node_);
  bucket->tag_ = (head->hash_ & ~1u) | (head->next_node_ != -1 ? 1u : 0u);
  bucket->head_tuple_ = num_build_tuples_ > 0 ? head->data()->GetTuple(0) : nullptr;
}

// Unlinks a node from one chain and pushes it on another. previous_node is the node before it in
// the old chain, or null if it is the head. filled_buckets_ stays right because an emptied source
// is taken off here and a newly filled target is added in AddToBucket.
void HashTable::MoveNode(Bucket* from_bucket, Bucket* to_bucket, int64_t node_idx, Node* node,
                         Node* previous_node) {
  // Read first, because AddToBucket overwrites the link.
  int64_t next_idx = node->next_node_;
  if (previous_node != nullptr) {
    previous_node->next_node_ = next_idx;
  } else {
    // The bucket's copy of its head is set again once every chain is split.
    from_bucket->first_node_ = next_idx == -1 ? Bucket::EMPTY : static_cast<uint32_t>(next_idx);
    if (next_idx == -1) --filled_buckets_;
  }
  AddToBucket(to_bucket, node_idx, node);
}

// Returns the first stored row whose keys match, or End(). The stored hash is compared before
// Equals, which has to evaluate expressions. The probe row's keys stay in the key buffer, and
// Next<true> relies on them to find further matches.
HashTable::Iterator HashTable::Find(TupleRow* row) {
  if (EvalProbeRow(row) && !finds_null_keys()) return End();
  Iterator it = ChainStart(HashCurrentRow());
  while (!it.AtEnd() && !(it.HashMatches() && Equals(it.CandidateRow()))) it.NextInChain();
  return it;
}

// Starts a walk over all rows, bucket by bucket. No key is being looked up, so the iterator gets 0
// in place of a hash and should be advanced with Next<false>.
HashTable::Iterator HashTable::Begin() {
  // NextBucket steps forward before it looks, so -1 makes it begin at bucket 0.
  int64_t bucket_idx = -1;
  Bucket* bucket = NextBucket(&bucket_idx);
  if (bucket != nullptr) return Iterator(this, bucket_idx, bucket->first_node_, 0u);
  return End();
}

HashTable::Iterator HashTable::End() { return Iterator(); }

// Finds the next filled bucket after *bucket_idx and stores its index there. At the end it returns
// null and sets the index to -1, the value Iterator::Next takes for a finished walk.
HashTable::Bucket* HashTable::NextBucket(int64_t* bucket_idx) {
  ++*bucket_idx;
  for (; *bucket_idx < bucket_count_; ++*bucket_idx) {
    if (bucket_array_[*bucket_idx].first_node_ != Bucket::EMPTY) return &bucket_array_[*bucket_idx];
  }
  *bucket_idx = -1;
  return nullptr;
}

// Changes the number of buckets and splits the chains in place: nodes are relinked, not copied,
// and the stored hashes spare evaluating any key again. If the tracker refuses, nothing has
// changed yet and the table keeps its rows.
void HashTable::ResizeBuckets(int64_t num_buckets) {
  CHECK_EQ(num_buckets & (num_buckets - 1), 0)
      << "num_buckets=" << num_buckets << " must be a power of 2";
  int64_t old_count = bucket_count_;
  int64_t delta_bytes = (num_buckets - old_count) * static_cast<int64_t>(sizeof(Bucket));
  // Asked before the array grows, so that a refusal needs no undoing.
  if (!mem_tracker_->TryConsume(delta_bytes)) {
    MemLimitExceeded(delta_bytes);
    return;
  }
  charged_bytes_ += delta_bytes;
  // May move the array, so Bucket pointers taken before this call are no longer valid.
  bucket_array_.resize(num_buckets);

  bool doubled = num_buckets == 2 * old_count;
  for (int64_t i = 0; i < old_count; ++i) {
    Bucket* bucket = &bucket_array_[i];
    Node* previous = nullptr;
    // The first node that stays and whether another stays after it: the
    // bucket's copy of its head, known from the walk without another read.
    Node* staying_head = nullptr;
    bool more_stay = false;
    int64_t node_idx = bucket->first();
    while (node_idx != -1) {
      Node* node = GetNode(node_idx);
      // Saved before MoveNode, which rewrites the link for the new chain.
      int64_t next_idx = node->next_node_;
      uint32_t hash = node->hash_;
      bool moves;
      int64_t target;
      // A doubling adds one bit to the mask, and that bit alone decides. From 4 to 8 buckets,
      // bucket 1 may hold hashes 5 and 9: 5 & 4 is 4, so 5 moves to 1 + 4 = 5, while 9 & 4 is 0,
      // so 9 stays in bucket 1.
      if (doubled) {
        moves = (hash & old_count) != 0;
        target = i + old_count;
      } else {
        target = hash & (num_buckets - 1);
        moves = target != i;
      }
      if (moves) {
        MoveNode(bucket, &bucket_array_[target], node_idx, node, previous);
      } else {
        if (staying_head == nullptr) {
          staying_head = node;
        } else {
          more_stay = true;
        }
        // Advances over staying nodes only: a moved node is no longer in this chain and can't be
        // the one whose link is mended next.
        previous = node;
      }
      node_idx = next_idx;
    }
    // MoveNode changes first_node_ but not the tag or the tuple, and removing later nodes may
    // leave the head alone in its chain, so both are written again for a bucket that keeps a node.
    if (doubled && staying_head != nullptr) {
      bucket->tag_ = (staying_head->hash_ & ~1u) | (more_stay ? 1u : 0u);
      bucket->head_tuple_ = num_build_tuples_ > 0 ? staying_head->data()->GetTuple(0) : nullptr;
    }
  }
  // A doubling fills bucket i + old only from bucket i, at its head, so
  // AddToBucket kept those copies true. Another split can move nodes into
  // buckets not walked yet: each bucket's copy of its head again.
  if (!doubled) {
    for (Bucket& bucket : bucket_array_) RefreshHead(&bucket);
  }
  bucket_count_ = num_buckets;
  resize_threshold_ = static_cast<int64_t>(static_cast<float>(bucket_count_) *
                                           MAX_BUCKET_OCCUPANCY_FRACTION);
}

// Makes the node array half as large again: 1000 nodes become 1500. Nodes link to each other by
// index, so chains survive a move of the array, but a Node pointer held across this call does not.
// Each failure leaves the old array in use and sets mem_limit_exceeded_.
void HashTable::GrowNodeArray() {
  int64_t extra_nodes = node_capacity_ / 2;
  // Half of a capacity of 0 or 1 is 0, which would otherwise look like a full table below.
  if (extra_nodes == 0) extra_nodes = INITIAL_NODE_CAPACITY;
  // Buckets address nodes with 32 bits; a table that would outgrow them
  // stops inserting as if the tracker had refused, and the query fails.
  extra_nodes = std::min(extra_nodes, MAX_NODES - node_capacity_);
  int64_t amount = extra_nodes * node_size_;
  // Zero extra nodes now means that the capacity has reached MAX_NODES.
  if (extra_nodes == 0) {
    LOG(ERROR) << "Hash table holds the most rows one table can: " << node_capacity_;
    MemLimitExceeded(amount);
    return;
  }
  if (!mem_tracker_->TryConsume(amount)) {
    MemLimitExceeded(amount);
    return;
  }
  int64_t new_capacity = node_capacity_ + extra_nodes;
  void* grown = ReallocNodes(node_array_, static_cast<size_t>(new_capacity * node_size_));
  if (grown == nullptr) {
    // Out of address space: the old array is still valid and keeps the rows
    // stored so far; the query fails as if the tracker had refused.
    mem_tracker_->Release(amount);
    MemLimitExceeded(amount);
    return;
  }
  // Reached once the allocation has succeeded, so charged_bytes_, the capacity and the gauge
  // change together and Close can undo them exactly.
  charged_bytes_ += amount;
  node_array_ = static_cast<uint8_t*>(grown);
  node_capacity_ = new_capacity;
  UpdateGauge(amount);
}

// May run once per table, as the CHECK enforces. Callers therefore have to stop inserting as soon
// as mem_limit_exceeded_ is set; calling InsertHashed on a full array again would end the process.
void HashTable::MemLimitExceeded(int64_t bytes) {
  CHECK(!mem_limit_exceeded_);
  mem_limit_exceeded_ = true;
  // The owner reads the status at its next query-state check.
  if (state_ != nullptr) static_cast<void>(state_->SetMemLimitExceeded(mem_tracker_, bytes));
}

// Summarises the build side's key values as one bitmap per probe key that is a plain slot, and
// hands them to the query state under the slot's id. It walks the rows present at the time, so it
// belongs after the last insert.
void HashTable::AddBitmapFilters() {
  CHECK_EQ(build_exprs_.size(), probe_exprs_.size());
  if (state_ == nullptr) return;
  std::vector<std::pair<int, std::unique_ptr<Bitmap>>> bitmaps;
  std::vector<int> positions;
  for (size_t i = 0; i < probe_exprs_.size(); ++i) {
    // A filter is registered by slot id, which a computed probe key doesn't have.
    if (!probe_exprs_[i]->is_slotref()) continue;
    int slot_id = static_cast<SlotRef*>(probe_exprs_[i])->slot_id();
    bitmaps.emplace_back(slot_id, std::make_unique<Bitmap>(state_->slot_filter_bitmap_size()));
    // Runs parallel to bitmaps: positions[b] is the key that bitmap b belongs to. With keys 0 and
    // 2 as slots, bitmap 1 belongs to key 2.
    positions.push_back(static_cast<int>(i));
  }
  if (bitmaps.empty()) return;
  for (Iterator it = Begin(); !it.AtEnd(); it.Next<false>()) {
    TupleRow* row = it.GetRow();
    for (size_t b = 0; b < bitmaps.size(); ++b) {
      // The build expression supplies the values, though the filter is for the probe expression's
      // slot at the same position.
      Expr* expr = build_exprs_[positions[b]];
      void* value = expr->GetValue(row);
      uint32_t hash = RawValue::GetHashValue(value, expr->type(), hash_seed_);
      bitmaps[b].second->Set<true>(hash, true);
    }
  }
  for (auto& entry : bitmaps) {
    state_->AddBitmapFilter(entry.first, entry.second.get());
    VLOG(2) << "Bitmap filter added on slot: " << entry.first;
  }
}

// Prints one line per bucket, with its chain from newest to oldest: full rows if a descriptor is
// given, otherwise node indexes and row addresses. With skip_empty, empty buckets are left out.
std::string HashTable::DebugString(bool skip_empty, const RowDescriptor* desc) {
  std::stringstream out;
  out << std::endl;
  for (int64_t i = 0; i < bucket_count_; ++i) {
    int64_t node_idx = bucket_array_[i].first();
    if (skip_empty && node_idx == -1) continue;
    out << i << ": ";
    bool first = true;
    while (node_idx != -1) {
      Node* node = GetNode(node_idx);
      if (!first) out << ",";
      first = false;
      if (desc != nullptr) {
        out << node->data() << " " << PrintRow(node->data(), *desc);
      } else {
        out << node_idx << "(" << node->data() << ")";
      }
      node_idx = node->next_node_;
    }
    out << std::endl;
  }
  return out.str();
}

// Generated forms of the row operations ------------------------------------
//
// Each is specialised to this table: key offsets, types, the seed, the NULL
// mode and the addresses of the key buffer and the null flags (allocated once,
// in the constructor) are constants of the code. They must leave the key
// buffer and the flags with the bytes the interpreted operations leave, and
// return the same hashes: one table may be filled by generated code and read
// by interpreted code.

namespace {

// Stores at the host address 'loc' the bytes EvalRow copies from NULL_VALUE
// for a NULL key of 'type'.
void CodegenStoreNullPlaceholder(LlvmCodeGen* codegen, llvm::IRBuilder<>* builder, void* loc,
                                 const ColumnType& type) {
  llvm::LLVMContext& context = codegen->context();
  // The widths must match the memcpy in EvalRow byte for byte. A type not listed ends the process,
  // so CanGenerate has to turn such keys away first.
  switch (type.type) {
    case TYPE_STRING: {
      // Pointer and length fields and the padding: all 16 bytes are hashed.
      llvm::Type* i64 = llvm::Type::getInt64Ty(context);
      llvm::Value* seed = llvm::ConstantInt::get(i64, NULL_VALUE[0]);
      uint8_t* bytes = static_cast<uint8_t*>(loc);
      builder->CreateStore(seed, codegen->CastPtrToLlvmPtr(codegen->GetPtrType(i64), bytes));
      builder->CreateStore(seed, codegen->CastPtrToLlvmPtr(codegen->GetPtrType(i64), bytes + 8));
      return;
    }
    case TYPE_NULL:
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
    case TYPE_FLOAT:
    case TYPE_DOUBLE: {
      // The low bytes of the constant, as an integer of the key's width;
      // for FLOAT and DOUBLE that is the value with this bit pattern.
      llvm::Type* int_type = llvm::Type::getIntNTy(context, 8 * type.GetByteSize());
      // An integer of the key's width takes the low bytes of the constant; on a little-endian
      // machine these are the bytes memcpy copies from its start.
      builder->CreateStore(llvm::ConstantInt::get(int_type, NULL_VALUE[0]),
                           codegen->CastPtrToLlvmPtr(codegen->GetPtrType(int_type), loc));
      return;
    }
    default: CHECK(false);
  }
}

// The canonical key form of a FLOAT or DOUBLE value (RawValue::CanonicalKey).
llvm::Value* CodegenCanonicalKey(llvm::IRBuilder<>* builder, llvm::Value* value,
                                 const ColumnType& type) {
  llvm::Type* fp_type = value->getType();
  llvm::Constant* nan;
  // The constant is made by RawValue::CanonicalKey itself, so generated and interpreted code store
  // the same NaN bits.
  if (type.type == TYPE_FLOAT) {
    nan = llvm::ConstantFP::get(fp_type, RawValue::CanonicalKey(std::nanf("")));
  } else {
    nan = llvm::ConstantFP::get(fp_type, RawValue::CanonicalKey(std::nan("")));
  }
  llvm::Value* zero = llvm::ConstantFP::get(fp_type, 0.0);
  // An ordered comparison finds -0.0 equal to 0.0, so both become the constant 0.0. The unordered
  // one below is true for a value compared with itself just when it is NaN.
  llvm::Value* is_zero = builder->CreateFCmpOEQ(value, zero, "is_zero");
  llvm::Value* is_nan = builder->CreateFCmpUNO(value, value, "is_nan");
  llvm::Value* canonical = builder->CreateSelect(is_nan, nan, value);
  return builder->CreateSelect(is_zero, zero, canonical, "canonical");
}

// bool <name>(HashTable* this_ptr, TupleRow* row): the form of the generated
// per-row functions that evaluate or compare a row's keys. Fills 'args' and
// leaves 'builder' in the entry block.
llvm::Function* RowKeyFnPrototype(LlvmCodeGen* codegen, const char* name,
                                  llvm::IRBuilder<>* builder, llvm::Value** args) {
  llvm::Type* tuple_row_type = codegen->GetType(TupleRow::LLVM_CLASS_NAME);
  CHECK(tuple_row_type != NULL);
  llvm::Type* this_type = codegen->GetType(HashTable::LLVM_CLASS_NAME);
  CHECK(this_type != NULL);
  LlvmCodeGen::FnPrototype prototype(codegen, name, codegen->boolean_type());
  prototype.AddArgument(LlvmCodeGen::NamedVariable("this_ptr", codegen->GetPtrType(this_type)));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("row", codegen->GetPtrType(tuple_row_type)));
  return prototype.GeneratePrototype(builder, args);
}

}  // namespace

// The gate for all the generators here. A null codegen, a failed key layout or an expression that
// can't be generated gives false, and the generator returns null, which leaves the interpreted
// operation as the one to use.
bool HashTable::CanGenerate(LlvmCodeGen* codegen, const char* operation) const {
  if (codegen == nullptr || !init_status_.ok()) return false;
  bool available = Expr::IsCodegenAvailable(build_exprs_) && Expr::IsCodegenAvailable(probe_exprs_);
  // Expressions that need a scratch buffer are turned away too, since the generated calls pass a
  // null pointer and no buffer.
  for (size_t i = 0; available && i < build_exprs_.size(); ++i) {
    // The generated functions of both sides write and compare one type.
    available = Expr::HasGeneratedWrapper(build_exprs_[i]->type()) &&
                build_exprs_[i]->type() == probe_exprs_[i]->type() &&
                build_exprs_[i]->scratch_buffer_size() == 0 &&
                probe_exprs_[i]->scratch_buffer_size() == 0;
  }
  if (!available) {
    VLOG(1) << "Could not codegen " << operation << " because one of the exprs "
            << "could not be codegen'd.";
  }
  return available;
}

// Generates the counterpart of EvalRow for one side, with the loop over the keys unrolled: each
// key gets a call, a store of its null flag and a branch. The function returns true if a key was
// NULL, as EvalRow does.
llvm::Function* HashTable::CodegenEvalTupleRow(LlvmCodeGen* codegen, bool build) {
  if (!CanGenerate(codegen, "EvalTupleRow")) return nullptr;
  const std::vector<Expr*>& exprs = build ? build_exprs_ : probe_exprs_;
  llvm::LLVMContext& context = codegen->context();
  llvm::IRBuilder<> builder(context);
  llvm::Value* args[2];
  llvm::Function* fn =
      RowKeyFnPrototype(codegen, build ? "EvaBuildRow" : "EvalProbeRow", &builder, args);
  // Without keys nothing can be NULL, so the answer is false, as from EvalRow's empty loop.
  if (exprs.empty()) {
    builder.CreateRet(codegen->false_value());
    return codegen->FinalizeFunction(fn);
  }
  llvm::Value* row = builder.CreateBitCast(args[1], codegen->GetPtrType(codegen->ptr_type()), "row_ptrs");
  // One stack slot serves every key in turn: the expression's call writes it and the load right
  // after reads it.
  llvm::Value* is_null_ptr =
      codegen->CreateEntryBlockAlloca(fn, LlvmCodeGen::NamedVariable("is_null_ptr", codegen->boolean_type()));
  llvm::Value* has_null_ptr = nullptr;
  // Needed just when evaluation goes on past a NULL; otherwise the null block returns true at once
  // and the end of the function means that no key was NULL.
  if (stores_nulls_) {
    has_null_ptr = codegen->CreateEntryBlockAlloca(
        fn, LlvmCodeGen::NamedVariable("has_null", codegen->boolean_type()));
    builder.CreateStore(codegen->false_value(), has_null_ptr);
  }
  llvm::Type* byte_type = llvm::Type::getInt8Ty(context);
  for (size_t i = 0; i < exprs.size(); ++i) {
    const ColumnType& type = build_exprs_[i]->type();
    void* loc = key_buffer_.get() + key_offsets_[i];
    llvm::BasicBlock* null_block = llvm::BasicBlock::Create(context, "null", fn);
    llvm::BasicBlock* not_null_block = llvm::BasicBlock::Create(context, "not_null", fn);
    llvm::BasicBlock* continue_block = llvm::BasicBlock::Create(context, "continue", fn);

    llvm::Value* value = builder.CreateCall(exprs[i]->codegen_fn(),
                                            {row, codegen->null_ptr_value(), is_null_ptr}, "value");
    llvm::Value* is_null = builder.CreateLoad(codegen->boolean_type(), is_null_ptr, "is_null");
    // Stored before the branch, so the flag is right on both paths, even when the null path
    // returns early. HashCurrentRow and Equals read it in either form.
    builder.CreateStore(builder.CreateZExt(is_null, byte_type),
                        codegen->CastPtrToLlvmPtr(codegen->GetPtrType(byte_type),
                                                  key_null_flags_.get() + i));
    builder.CreateCondBr(is_null, null_block, not_null_block);

    builder.SetInsertPoint(null_block);
    if (stores_nulls_) {
      CodegenStoreNullPlaceholder(codegen, &builder, loc, type);
      builder.CreateStore(codegen->true_value(), has_null_ptr);
      builder.CreateBr(continue_block);
    } else {
      builder.CreateRet(codegen->true_value());
    }

    builder.SetInsertPoint(not_null_block);
    // Each case writes the bytes the interpreted code would write, since HashCurrentRow hashes
    // them raw.
    switch (type.type) {
      case TYPE_NULL:
      case TYPE_BOOLEAN:
        // One byte holding 0 or 1, as a bool is stored.
        builder.CreateStore(builder.CreateZExt(value, byte_type),
                            codegen->CastPtrToLlvmPtr(codegen->GetPtrType(byte_type), loc));
        break;
      case TYPE_FLOAT:
      case TYPE_DOUBLE:
        builder.CreateStore(CodegenCanonicalKey(&builder, value, type),
                            codegen->CastPtrToLlvmPtr(codegen->GetPtrType(type), loc));
        break;
      default:
        codegen->CodegenAssign(&builder, codegen->CastPtrToLlvmPtr(codegen->GetPtrType(type), loc),
                               value, type);
        break;
    }
    builder.CreateBr(continue_block);
    builder.SetInsertPoint(continue_block);
  }
  if (stores_nulls_) {
    builder.CreateRet(builder.CreateLoad(codegen->boolean_type(), has_null_ptr, "has_null"));
  } else {
    builder.CreateRet(codegen->false_value());
  }
  return codegen->FinalizeFunction(fn);
}

// Generates HashCurrentRow, with the null branch for strings left out if the table stores no
// NULLs. The generated function reads the key buffer at its fixed address and has no use for its
// argument.
llvm::Function* HashTable::CodegenHashCurrentRow(LlvmCodeGen* codegen) {
  if (!CanGenerate(codegen, "HashCurrentRow")) return nullptr;
  // The interpreted hash of zero bytes is not the seed (CRC rotates it, FNV
  // folds it to 0); a table without keys keeps its interpreted hash.
  if (build_exprs_.empty()) return nullptr;
  llvm::Type* this_type = codegen->GetType(LLVM_CLASS_NAME);
  CHECK(this_type != NULL);
  llvm::Type* i32 = codegen->int_type();

  // The hash functions first: each may come back null.
  llvm::Function* fixed_hash_fn = nullptr;
  llvm::Function* string_hash_fn = nullptr;
  llvm::Function* null_string_hash_fn = nullptr;
  // The block of fixed-size keys: the whole buffer without strings, otherwise what lies before the
  // first string, which may be 0 bytes.
  int fixed_len = var_len_offset_ == -1 ? key_buffer_size_ : var_len_offset_;
  if (fixed_len > 0) {
    fixed_hash_fn = codegen->GetHashFunction(fixed_len);
    if (fixed_hash_fn == nullptr) return nullptr;
  }
  if (var_len_offset_ != -1) {
    string_hash_fn = codegen->GetHashFunction(-1);
    if (string_hash_fn == nullptr) return nullptr;
    // A NULL string is hashed as a fixed 16 bytes, so it gets a hash function of that length.
    if (stores_nulls_) {
      null_string_hash_fn = codegen->GetHashFunction(sizeof(NULL_VALUE));
      if (null_string_hash_fn == nullptr) return nullptr;
    }
  }

  LlvmCodeGen::FnPrototype prototype(codegen, "HashCurrentRow", i32);
  prototype.AddArgument(LlvmCodeGen::NamedVariable("this_ptr", codegen->GetPtrType(this_type)));
  llvm::LLVMContext& context = codegen->context();
  llvm::IRBuilder<> builder(context);
  llvm::Value* this_arg;
  llvm::Function* fn = prototype.GeneratePrototype(&builder, &this_arg);

  llvm::Value* key_buffer = codegen->CastPtrToLlvmPtr(codegen->ptr_type(), key_buffer_.get());
  // The cast to unsigned keeps a negative seed within 32 bits: -1 is passed as 0xFFFFFFFF and not
  // widened to 64 bits with its sign.
  llvm::Value* hash = llvm::ConstantInt::get(i32, static_cast<uint32_t>(hash_seed_));
  if (fixed_hash_fn != nullptr) {
    hash = builder.CreateCall(fixed_hash_fn,
                              {key_buffer, llvm::ConstantInt::get(i32, fixed_len), hash}, "hash");
  }
  if (var_len_offset_ != -1) {
    llvm::Type* string_type = codegen->GetType(ColumnType(TYPE_STRING));
    llvm::Type* byte_type = llvm::Type::getInt8Ty(context);
    // Goes through the strings in expression order and passes each hash on as the next seed, as
    // HashVariableLenRow does.
    for (size_t i = 0; i < build_exprs_.size(); ++i) {
      if (build_exprs_[i]->type().type != TYPE_STRING) continue;
      uint8_t* loc = key_buffer_.get() + key_offsets_[i];
      llvm::BasicBlock* null_block = nullptr;
      llvm::BasicBlock* not_null_block = llvm::BasicBlock::Create(context, "not_null", fn);
      llvm::BasicBlock* continue_block = nullptr;
      llvm::Value* null_hash = nullptr;
      if (stores_nulls_) {
        null_block = llvm::BasicBlock::Create(context, "null", fn);
        continue_block = llvm::BasicBlock::Create(context, "continue", fn);
        llvm::Value* flag = builder.CreateLoad(
            byte_type, codegen->CastPtrToLlvmPtr(codegen->GetPtrType(byte_type),
                                                 key_null_flags_.get() + i));
        builder.CreateCondBr(builder.CreateICmpNE(flag, llvm::ConstantInt::get(byte_type, 0)),
                             null_block, not_null_block);
        builder.SetInsertPoint(null_block);
        null_hash = builder.CreateCall(
            null_string_hash_fn,
            {codegen->CastPtrToLlvmPtr(codegen->ptr_type(), loc),
             llvm::ConstantInt::get(i32, sizeof(NULL_VALUE)), hash},
            "null_hash");
        builder.CreateBr(continue_block);
      } else {
        // No null test is generated here: with stores_nulls_ off, Insert drops a row with a NULL
        // key before hashing it.
        builder.CreateBr(not_null_block);
      }
      builder.SetInsertPoint(not_null_block);
      llvm::Value* str = codegen->CastPtrToLlvmPtr(codegen->GetPtrType(string_type), loc);
      llvm::Value* ptr = builder.CreateLoad(codegen->ptr_type(),
                                            builder.CreateStructGEP(string_type, str, 0), "ptr");
      llvm::Value* len =
          builder.CreateLoad(i32, builder.CreateStructGEP(string_type, str, 1), "len");
      llvm::Value* str_hash = builder.CreateCall(string_hash_fn, {ptr, len, hash}, "str_hash");
      if (stores_nulls_) {
        builder.CreateBr(continue_block);
        builder.SetInsertPoint(continue_block);
        // The two paths meet with different hashes; the phi picks the one from the path taken and
        // becomes the seed for the next string.
        llvm::PHINode* phi = builder.CreatePHI(i32, 2, "hash");
        phi->addIncoming(null_hash, null_block);
        phi->addIncoming(str_hash, not_null_block);
        hash = phi;
      } else {
        hash = str_hash;
      }
    }
  }
  builder.CreateRet(hash);
  return codegen->FinalizeFunction(fn);
}

// Generates the comparison of a stored row with the key buffer. Keys are tested in order; the
// first that differs jumps to the shared false_block, and true is returned after the last one
// matches.
llvm::Function* HashTable::CodegenEquals(LlvmCodeGen* codegen) {
  if (!CanGenerate(codegen, "Equals")) return nullptr;
  llvm::LLVMContext& context = codegen->context();
  llvm::IRBuilder<> builder(context);
  llvm::Value* args[2];
  llvm::Function* fn = RowKeyFnPrototype(codegen, "Equals", &builder, args);
  // Without keys all rows are equal, as in the interpreted loop that runs zero times.
  if (build_exprs_.empty()) {
    builder.CreateRet(codegen->true_value());
    return codegen->FinalizeFunction(fn);
  }
  llvm::Value* row = builder.CreateBitCast(args[1], codegen->GetPtrType(codegen->ptr_type()), "row_ptrs");
  llvm::Value* is_null_ptr =
      codegen->CreateEntryBlockAlloca(fn, LlvmCodeGen::NamedVariable("is_null_ptr", codegen->boolean_type()));
  llvm::BasicBlock* false_block = llvm::BasicBlock::Create(context, "false_block", fn);
  llvm::Type* byte_type = llvm::Type::getInt8Ty(context);
  llvm::Value* zero_byte = llvm::ConstantInt::get(byte_type, 0);
  for (size_t i = 0; i < build_exprs_.size(); ++i) {
    const ColumnType& type = build_exprs_[i]->type();
    void* loc = key_buffer_.get() + key_offsets_[i];
    llvm::BasicBlock* null_block = llvm::BasicBlock::Create(context, "null", fn, false_block);
    llvm::BasicBlock* not_null_block =
        llvm::BasicBlock::Create(context, "not_null", fn, false_block);
    llvm::BasicBlock* continue_block =
        llvm::BasicBlock::Create(context, "continue", fn, false_block);

    llvm::Value* value = builder.CreateCall(build_exprs_[i]->codegen_fn(),
                                            {row, codegen->null_ptr_value(), is_null_ptr}, "value");
    llvm::Value* is_null = builder.CreateLoad(codegen->boolean_type(), is_null_ptr, "is_null");
    // With stores_nulls_ off this stays the constant false, so a NULL in the stored row leads
    // straight to false_block.
    llvm::Value* stored_null = codegen->false_value();
    if (stores_nulls_) {
      llvm::Value* flag = builder.CreateLoad(
          byte_type,
          codegen->CastPtrToLlvmPtr(codegen->GetPtrType(byte_type), key_null_flags_.get() + i));
      stored_null = builder.CreateICmpNE(flag, zero_byte, "stored_null");
    }
    llvm::Value* stored;
    // A string is handed on by address, other types by value. A boolean is held as a byte in the
    // buffer and has to become a one-bit value to be compared with the expression's result.
    // Reading before the null test does no harm, as the buffer has bytes at this offset in either
    // case.
    switch (type.type) {
      case TYPE_STRING:
        stored = codegen->CastPtrToLlvmPtr(codegen->GetPtrType(type), loc);
        break;
      case TYPE_NULL:
      case TYPE_BOOLEAN:
        stored = builder.CreateICmpNE(
            builder.CreateLoad(byte_type,
                               codegen->CastPtrToLlvmPtr(codegen->GetPtrType(byte_type), loc)),
            zero_byte, "stored");
        break;
      default:
        stored = builder.CreateLoad(codegen->GetType(type),
                                    codegen->CastPtrToLlvmPtr(codegen->GetPtrType(type), loc),
                                    "stored");
        break;
    }
    builder.CreateCondBr(is_null, null_block, not_null_block);

    // A NULL value matches a stored NULL only.
    builder.SetInsertPoint(null_block);
    builder.CreateCondBr(stored_null, continue_block, false_block);

    builder.SetInsertPoint(not_null_block);
    // The stored row's value is not NULL here, so a NULL in the key buffer means a mismatch, and
    // its placeholder bytes must not be compared as a value.
    if (stores_nulls_) {
      llvm::BasicBlock* compare_block =
          llvm::BasicBlock::Create(context, "compare", fn, continue_block);
      builder.CreateCondBr(stored_null, false_block, compare_block);
      builder.SetInsertPoint(compare_block);
    }
    llvm::Value* equal = codegen->CodegenEquals(&builder, stored, value, type);
    // Decided while generating: other types and other NaN modes get no extra instructions.
    if (nan_keys_ == NanKeys::EQUAL && (type.type == TYPE_FLOAT || type.type == TYPE_DOUBLE)) {
      // The stored key is canonical; a NaN value is one key with it.
      llvm::Value* both_nan = builder.CreateAnd(builder.CreateFCmpUNO(stored, stored),
                                                builder.CreateFCmpUNO(value, value), "both_nan");
      equal = builder.CreateOr(equal, both_nan, "equal");
    }
    builder.CreateCondBr(equal, continue_block, false_block);
    builder.SetInsertPoint(continue_block);
  }
  builder.CreateRet(codegen->true_value());
  builder.SetInsertPoint(false_block);
  builder.CreateRet(codegen->false_value());
  return codegen->FinalizeFunction(fn);
}

// Next<true> goes on to the next match of a lookup and stays within one chain; Next<false> visits
// all rows. The first compares with the key buffer, so no other row may be evaluated into it, by
// Insert or another Find, between the Find and the last Next<true>.
template <bool check_match>
void HashTable::Iterator::Next() {
  // Advancing an iterator that is already at the end is allowed and does nothing.
  if (bucket_ == -1) return;
  if (check_match) {
    NextInChain();
    while (!AtEnd() && !(HashMatches() && table_->Equals(CandidateRow()))) NextInChain();
    return;
  }
  int64_t next = table_->GetNode(node_)->next_node_;
  if (next != -1) {
    SetNode(next);
    return;
  }
  // The chain is used up. NextBucket moves bucket_ itself forward, so only the node is left to
  // set.
  Bucket* bucket = table_->NextBucket(&bucket_);
  if (bucket == nullptr) {
    *this = Iterator();
  } else {
    SetNode(bucket->first_node_);
  }
}

// The template's body is in this source file, so both forms are instantiated here for callers in
// other files to link against.
template void HashTable::Iterator::Next<false>();
template void HashTable::Iterator::Next<true>();

}  // namespace orvex
