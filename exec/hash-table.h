// Copyright (c) the Orvex developers.
//
// The chained in-memory hash table of the operators: the aggregation node
// keeps one aggregation tuple per group in it, the hash join every build row.
// The table stores rows (their tuple pointers plus the row's 32-bit hash),
// not keys. The key values of the one row being inserted or looked up are
// evaluated once into a flat key buffer, hashed from there, and compared
// against by re-evaluating the build expressions over each candidate row.
//
// Buckets and nodes live in two arrays addressed by index, so growing either
// never invalidates a chain. All memory is charged to the owner's tracker;
// when a charge is refused the table stops inserting (every later row is
// dropped) and records MEM_LIMIT_EXCEEDED in the runtime state. Owners must
// therefore check the query state (RuntimeState::CheckQueryState) after
// inserting and before they emit rows computed from the table.
//
// FLOAT and DOUBLE key values are written to the key buffer in their
// canonical key form (RawValue::CanonicalKey: -0.0 as +0.0, every NaN as one
// NaN), so that values the owner treats as one key hash alike. Whether a NaN
// key equals a NaN is the owner's rule: grouping puts every NaN in one group
// (NanKeys::EQUAL), a join matches a NaN with nothing (NanKeys::UNEQUAL, the
// rule of SQL equality).
//
// One thread uses an instance at a time.

#ifndef ORVEX_EXEC_HASH_TABLE_H
#define ORVEX_EXEC_HASH_TABLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "common/status.h"

namespace llvm {
class Function;
}

namespace orvex {

class Expr;
class LlvmCodeGen;
class MemTracker;
class RowDescriptor;
class RuntimeState;
class Tuple;
class TupleRow;

class HashTable {
 private:
  struct Bucket;
  struct Node;

 public:
  class Iterator;

  // How a FLOAT or DOUBLE key that is NaN compares with another NaN.
  enum class NanKeys {
    UNEQUAL,  // SQL equality: a NaN matches nothing, itself included
    EQUAL,    // every NaN is one key
  };

  // The name of this class's structure type in the precompiled IR module.
  static const char* const LLVM_CLASS_NAME;

  // Bytes charged per bucket.
  static constexpr int64_t BUCKET_BYTES = 16;

  // 'build_exprs' are evaluated over stored rows, 'probe_exprs' over looked
  // up rows; both lists have the same length and must be prepared by the
  // owner (and opened before the first Insert or Find). 'num_buckets' must
  // be a power of two. 'state' may be null (then a refused charge is not
  // reported). A key type the key buffer cannot hold (CHAR) makes
  // init_status() an error, which the owner must check before using the
  // table.
  HashTable(RuntimeState* state, const std::vector<Expr*>& build_exprs,
            const std::vector<Expr*>& probe_exprs, int num_build_tuples, bool stores_nulls,
            bool finds_nulls, int32_t initial_seed, MemTracker* mem_tracker,
            int64_t num_buckets, NanKeys nan_keys = NanKeys::UNEQUAL);
  ~HashTable();

  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // OK, or why the keys cannot be laid out.
  const Status& init_status() const { return init_status_; }

  // Frees the key buffer and the node array and releases every charge.
  // Once only; the table must not be used afterwards.
  void Close();

  // Stores the row's first num_build_tuples tuple pointers under its build
  // key. Drops the row when its key holds a NULL and NULL keys are not
  // stored, and every row once a memory charge was refused.
  void Insert(TupleRow* row);

  // Insert and Find in their steps, for the operators' row loops: spelled
  // out there, each row operation is one direct call in the loop, which code
  // generation swaps for the table's generated form. Insert(row) is
  //   if (ReadyToInsert() && (!EvalBuildRow(row) || stores_nulls()))
  //     InsertHashed(row, HashCurrentRow());
  // and Find(row) is
  //   if (EvalProbeRow(row) && !finds_null_keys()) return End();
  //   Iterator it = ChainStart(HashCurrentRow());
  //   while (!it.AtEnd() && !(it.HashMatches() && Equals(it.CandidateRow())))
  //     it.NextInChain();
  //
  // Grows the buckets when due; false once a memory charge was refused
  // (nothing is stored any more).
  bool ReadyToInsert();
  // Stores the row just evaluated with EvalBuildRow under 'hash'.
  void InsertHashed(TupleRow* row, uint32_t hash);
  // The first row of the chain that 'hash' falls in, whatever its key.
  Iterator ChainStart(uint32_t hash);
  bool stores_nulls() const { return stores_nulls_; }
  // Whether a probe key holding a NULL can match a stored key.
  bool finds_null_keys() const { return stores_nulls_ && finds_nulls_; }

  // Lookups of a window of rows, for the operators' row loops, so that the
  // memory accesses of many rows overlap instead of following one another:
  //   for each row i of the window (at most BATCH_WINDOW):
  //     has_null = EvalProbeRow(row_i); hash = HashCurrentRow();
  //     SaveCurrentRow(i, hash, skip_i); if (!skip_i) PrefetchBucket(hash);
  //   PrefetchWindowNodes(n); PrefetchWindowRows(n);
  //   for each row i: if (!WindowRowSkipped(i)) { hash = RestoreRow(i);
  //     walk ChainStart(hash) as Find does }
  // The key buffer holds one row: SaveCurrentRow copies its key bytes and
  // NULL flags aside and RestoreRow copies them back, so every row is
  // evaluated once, as Find does. The prefetches only warm the caches; the
  // walk reads the buckets and nodes afresh, so rows inserted (and buckets
  // doubled, nodes moved) between the passes are seen.
  static constexpr int BATCH_WINDOW = 64;
  // Below this many buckets the table and its rows sit in the core's own
  // caches, where the prefetch passes only add work (and mispredicted
  // branches) to every row: they do nothing.
  static constexpr int64_t PREFETCH_MIN_BUCKETS = 8192;
  void SaveCurrentRow(int idx, uint32_t hash, bool skip) {
    uint64_t* saved = window_keys_.get() + idx * key_words_;
    const uint64_t* key = reinterpret_cast<const uint64_t*>(key_buffer_.get());
    for (int w = 0; w < key_words_; ++w) saved[w] = key[w];
    uint8_t* saved_flags = window_null_flags_.get() + idx * num_keys_;
    for (int k = 0; k < num_keys_; ++k) saved_flags[k] = key_null_flags_[k];
    window_hashes_[idx] = hash;
    window_skip_[idx] = skip;
    if (!window_copied_keys_.empty() && !skip) CopyWindowStrings(idx);
  }
  // Puts the key saved at 'idx' back into the key buffer; its hash.
  uint32_t RestoreRow(int idx) {
    const uint64_t* saved = window_keys_.get() + idx * key_words_;
    uint64_t* key = reinterpret_cast<uint64_t*>(key_buffer_.get());
    for (int w = 0; w < key_words_; ++w) key[w] = saved[w];
    const uint8_t* saved_flags = window_null_flags_.get() + idx * num_keys_;
    for (int k = 0; k < num_keys_; ++k) key_null_flags_[k] = saved_flags[k];
    return window_hashes_[idx];
  }
  bool WindowRowSkipped(int idx) const { return window_skip_[idx] != 0; }
  void PrefetchBucket(uint32_t hash) const {
    __builtin_prefetch(bucket_array_.data() + (hash & (bucket_count_ - 1)));
  }
  // The bucket of saved row 'idx', or null when the row is left out or its
  // bucket is empty.
  const Bucket* WindowBucket(int idx) const {
    if (window_skip_[idx]) return nullptr;
    const Bucket* bucket = &bucket_array_[window_hashes_[idx] & (bucket_count_ - 1)];
    return bucket->first_node_ == Bucket::EMPTY ? nullptr : bucket;
  }
  // What each saved row's walk reads first, decided from its bucket alone:
  // a head whose hash is the row's is the candidate (for rows of one tuple
  // the tuple itself, whose key Equals reads, else the head node with the
  // row's tuple pointers); a head with another hash is passed over, and only
  // a chain that goes on needs its head node (for the link). An empty
  // bucket, or a head of another hash alone in its chain, costs nothing more.
  void PrefetchWindowNodes(int n) const {
    if (bucket_count_ < PREFETCH_MIN_BUCKETS) return;
    for (int i = 0; i < n; ++i) {
      const Bucket* filled = WindowBucket(i);
      if (filled == nullptr) continue;
      const Bucket& bucket = *filled;
      if (bucket.HeadMayMatch(window_hashes_[i])) {
        if (single_tuple_) {
          __builtin_prefetch(bucket.head_tuple_);
        } else {
          __builtin_prefetch(GetNode(bucket.first_node_));
        }
      } else if (bucket.ChainGoesOn()) {
        __builtin_prefetch(GetNode(bucket.first_node_));
      }
    }
  }
  // The step after PrefetchWindowNodes, from the lines it fetched: for rows
  // of several tuples the first tuple of a candidate head node (Equals reads
  // it through the node); for a head of another hash whose chain goes on,
  // the chain's second node, which the walk reads next.
  void PrefetchWindowRows(int n) const {
    if (bucket_count_ < PREFETCH_MIN_BUCKETS) return;
    for (int i = 0; i < n; ++i) {
      const Bucket* filled = WindowBucket(i);
      if (filled == nullptr) continue;
      const Bucket& bucket = *filled;
      if (bucket.HeadMayMatch(window_hashes_[i])) {
        if (!single_tuple_) {
          __builtin_prefetch(*reinterpret_cast<void* const*>(GetNode(bucket.first_node_)->data()));
        }
      } else if (bucket.ChainGoesOn()) {
        __builtin_prefetch(GetNode(GetNode(bucket.first_node_)->next_node_));
      }
    }
    // A pass later, those second nodes have come: the first tuple of each
    // whose hash is the row's.
    for (int i = 0; i < n; ++i) {
      const Bucket* bucket = WindowBucket(i);
      const uint32_t hash = window_hashes_[i];
      if (bucket == nullptr || bucket->HeadMayMatch(hash) || !bucket->ChainGoesOn()) continue;
      Node* second = GetNode(GetNode(bucket->first_node_)->next_node_);
      if (second->hash_ == hash) {
        __builtin_prefetch(*reinterpret_cast<void* const*>(second->data()));
      }
    }
  }

  // The first stored row whose build key equals the row's probe key (the
  // newest first), or End().
  Iterator Find(TupleRow* row);

  // The first stored row in bucket order, or End() when empty.
  Iterator Begin();
  Iterator End();

  int64_t size() const { return node_count_; }
  int64_t num_buckets() const { return bucket_count_; }
  float load_factor() const {
    return static_cast<float>(filled_buckets_) / static_cast<float>(bucket_count_);
  }
  bool mem_limit_exceeded() const { return mem_limit_exceeded_; }

  // The four row operations. Public because the precompiled loops of the
  // operators call them by these names and the code generator replaces
  // those calls.
  //
  // Evaluate the build (probe) expressions over the row into the key
  // buffer; true when a key value was NULL.
  bool EvalBuildRow(TupleRow* row) { return EvalRow(row, build_exprs_); }
  bool EvalProbeRow(TupleRow* row) { return EvalRow(row, probe_exprs_); }
  // The hash of the key buffer (the row evaluated last).
  uint32_t HashCurrentRow();
  // Whether the stored row's build key equals the key buffer.
  bool Equals(TupleRow* build_row);

  // The key value at 'expr_idx' of the row evaluated last, in the key
  // buffer (a STRING as a StringValue pointing into that row's memory).
  void* last_expr_value(int expr_idx) const { return key_buffer_.get() + key_offsets_[expr_idx]; }
  bool last_expr_value_null(int expr_idx) const { return key_null_flags_[expr_idx] != 0; }

  // Publishes, through the runtime state, one bitmap of the stored keys'
  // hashes per key position whose probe expression is a slot reference.
  void AddBitmapFilters();

  // Buckets and their chains, one line each; 'desc' (may be null) prints
  // the rows.
  std::string DebugString(bool skip_empty, const RowDescriptor* desc);

  // Generated replacements of EvalBuildRow/EvalProbeRow, HashCurrentRow and
  // Equals, specialised to this table. Null when they cannot be generated;
  // the owner then keeps its interpreted loop.
  llvm::Function* CodegenEvalTupleRow(LlvmCodeGen* codegen, bool build);
  llvm::Function* CodegenHashCurrentRow(LlvmCodeGen* codegen);
  llvm::Function* CodegenEquals(LlvmCodeGen* codegen);

  // Replaces the reallocation of the node array; tests use it to make the
  // allocator fail. Null restores realloc.
  typedef void* (*ReallocFn)(void* ptr, size_t size);
  static void SetReallocForTesting(ReallocFn fn);

  class Iterator {
   public:
    Iterator() : table_(nullptr), bucket_(-1), node_(-1), match_hash_(0) {}

    // Steps to the next stored row of the whole table (check_match false)
    // or to the next row of the current chain whose key equals the key
    // buffer (check_match true). Nothing happens at the end.
    template <bool check_match>
    void Next();

    // The stored row itself (its address identifies it): valid until an
    // insertion grows the node array.
    TupleRow* GetRow() {
      DCHECK(!AtEnd());
      return table_->GetNode(node_)->data();
    }
    // The current row's tuple pointers, read without touching its node
    // where the bucket holds them (the head of a chain of one-tuple rows):
    // the same tuples as GetRow(), at another address. For comparing and
    // copying the row, not for telling rows apart; valid until an insertion.
    TupleRow* CandidateRow() const {
      DCHECK(!AtEnd());
      return row_;
    }

    // Whether the current row's stored hash is the one looked for (at a
    // chain's head from the bucket's copy, which may let through a row whose
    // hash differs in its lowest bit; Equals decides).
    bool HashMatches() const { return node_hash_ == match_hash_; }
    // Steps to the next row of the current chain, whatever its key; End()
    // after the last. Leaving a chain's head reads its node only when the
    // bucket says the chain goes on.
    void NextInChain() {
      int64_t next = next_;
      if (next == NEXT_UNREAD) next = table_->GetNode(node_)->next_node_;
      if (next == -1) {
        *this = Iterator();
        return;
      }
      SetNode(next);
    }

    bool AtEnd() const { return node_ == -1; }
    bool operator!=(const Iterator& rhs) const {
      return bucket_ != rhs.bucket_ || node_ != rhs.node_;
    }

   private:
    friend class HashTable;

    // next_ when the link is still in the node.
    static constexpr int64_t NEXT_UNREAD = -2;

    // At 'node' of 'bucket', its hash, row and link read from the node.
    Iterator(HashTable* table, int64_t bucket, int64_t node, uint32_t hash)
      : table_(table), bucket_(bucket), node_(-1), match_hash_(hash) {
      SetNode(node);
    }
    // At the head of 'bucket' (not empty), from the bucket alone.
    Iterator(HashTable* table, int64_t bucket_idx, const Bucket& bucket, uint32_t hash)
      : table_(table),
        bucket_(bucket_idx),
        node_(bucket.first_node_),
        match_hash_(hash),
        node_hash_((bucket.tag_ & ~1u) | (hash & 1u)),
        next_(bucket.ChainGoesOn() ? NEXT_UNREAD : -1) {
      row_ = table->single_tuple_ ? reinterpret_cast<TupleRow*>(const_cast<Tuple**>(&bucket.head_tuple_))
                                  : table->GetNode(node_)->data();
    }
    void SetNode(int64_t node_idx) {
      Node* node = table_->GetNode(node_idx);
      node_ = node_idx;
      node_hash_ = node->hash_;
      row_ = node->data();
      next_ = node->next_node_;
    }

    HashTable* table_;
    int64_t bucket_;
    int64_t node_;
    uint32_t match_hash_;
    // The current row's hash, tuple pointers and next node (NEXT_UNREAD:
    // not read yet), cached when the iterator moved there.
    uint32_t node_hash_ = 0;
    TupleRow* row_ = nullptr;
    int64_t next_ = -1;
  };

 private:
  friend class Iterator;

  // A stored row: chain link, the row's hash, then num_build_tuples tuple
  // pointers. node_size_ bytes, 8-aligned.
  struct Node {
    int64_t next_node_;
    uint32_t hash_;
    uint32_t padding_;

    TupleRow* data() { return reinterpret_cast<TupleRow*>(this + 1); }
  };

  // A bucket: its chain's head node, and what a lookup needs to pass over
  // that head or take it as a candidate without reading the node: the
  // head's hash (bit 0, which the bucket index already holds in every table
  // of two or more buckets, instead says whether the chain goes on past the
  // head) and the head row's first tuple pointer. A lookup of a key that
  // is absent, or whose bucket is headed by another key alone, thus reads
  // only the bucket; a hit in a table of one-tuple rows reads the bucket
  // and the tuple. Node indexes are 32 bits: a table holds fewer than 2^32
  // rows.
  struct Bucket {
    static constexpr uint32_t EMPTY = 0xFFFFFFFFu;
    uint32_t tag_ = 0;
    uint32_t first_node_ = EMPTY;
    Tuple* head_tuple_ = nullptr;

    bool ChainGoesOn() const { return (tag_ & 1u) != 0; }
    // The head's hash equals 'hash' but perhaps in bit 0.
    bool HeadMayMatch(uint32_t hash) const { return ((tag_ ^ hash) >> 1) == 0; }
    int64_t first() const { return first_node_ == EMPTY ? int64_t{-1} : int64_t{first_node_}; }
  };

  static_assert(sizeof(Bucket) == BUCKET_BYTES, "buckets are charged as they are laid out");
  static constexpr float MAX_BUCKET_OCCUPANCY_FRACTION = 0.75f;
  // The most nodes a 32-bit node index addresses (EMPTY excluded).
  static constexpr int64_t MAX_NODES = Bucket::EMPTY;
  static constexpr int64_t INITIAL_NODE_CAPACITY = 1024;

  bool EvalRow(TupleRow* row, const std::vector<Expr*>& exprs);
  // Whether the generated operations can be built for this table; logs the
  // refusal of 'operation' when not.
  bool CanGenerate(LlvmCodeGen* codegen, const char* operation) const;
  uint32_t HashVariableLenRow();
  Node* GetNode(int64_t idx) const {
    DCHECK_NE(idx, -1);
    return reinterpret_cast<Node*>(node_array_ + idx * node_size_);
  }
  void AddToBucket(Bucket* bucket, int64_t node_idx, Node* node);
  // Sets the bucket's copy of its head's hash, link and tuple from the node.
  void RefreshHead(Bucket* bucket);
  void MoveNode(Bucket* from_bucket, Bucket* to_bucket, int64_t node_idx, Node* node,
                Node* previous_node);
  // The next non-empty bucket after '*bucket_idx', or null (index -1).
  Bucket* NextBucket(int64_t* bucket_idx);
  void ResizeBuckets(int64_t num_buckets);
  // Points the STRING keys of window_copied_keys_ saved at 'idx' at copies
  // of their bytes owned by the window.
  void CopyWindowStrings(int idx);
  void GrowNodeArray();
  void MemLimitExceeded(int64_t bytes);
  // The bytes the process gauge holds for this table's node array.
  void UpdateGauge(int64_t delta);

  RuntimeState* state_;
  const std::vector<Expr*> build_exprs_;
  const std::vector<Expr*> probe_exprs_;
  const int num_build_tuples_;
  // Rows of one tuple: the bucket's head tuple is the whole head row.
  const bool single_tuple_;
  const bool stores_nulls_;
  const bool finds_nulls_;
  const NanKeys nan_keys_;
  const int32_t hash_seed_;
  const int node_size_;
  int64_t filled_buckets_;
  uint8_t* node_array_;
  int64_t node_count_;
  int64_t node_capacity_;
  MemTracker* mem_tracker_;
  bool mem_limit_exceeded_;
  std::vector<Bucket> bucket_array_;
  int64_t bucket_count_;
  int64_t resize_threshold_;
  std::vector<int> key_offsets_;
  int var_len_offset_;
  int key_buffer_size_;
  std::unique_ptr<uint8_t[]> key_buffer_;
  std::unique_ptr<uint8_t[]> key_null_flags_;
  // The window of saved keys (BATCH_WINDOW rows of key_words_ words of key
  // bytes and num_keys_ NULL flags), their hashes and whether each row is
  // left out of the lookup. Like the key buffer, not charged: a fixed size.
  int key_words_;
  int num_keys_;
  std::unique_ptr<uint64_t[]> window_keys_;
  std::unique_ptr<uint8_t[]> window_null_flags_;
  std::unique_ptr<uint32_t[]> window_hashes_;
  std::unique_ptr<uint8_t[]> window_skip_;
  // The STRING keys computed by an expression other than a slot: their bytes
  // live in the expression's result, which the next row's evaluation
  // overwrites, while a slot's bytes stay in the row's batch. The window
  // keeps copies of them (BATCH_WINDOW x the keys' count), reused from one
  // window to the next.
  std::vector<int> window_copied_keys_;
  std::vector<std::string> window_strings_;
  Status init_status_;
  // Charged bytes still to release in Close.
  int64_t charged_bytes_;
  bool closed_;
};

// Inline so that the precompiled loops of the code generator's module, which
// call it once per row, can have it inlined rather than calling into the
// program.
inline HashTable::Iterator HashTable::ChainStart(uint32_t hash) {
  int64_t bucket_idx = hash & (bucket_count_ - 1);
  const Bucket& bucket = bucket_array_[bucket_idx];
  if (bucket.first_node_ == Bucket::EMPTY) return Iterator();
  return Iterator(this, bucket_idx, bucket, hash);
}

}  // namespace orvex

#endif
