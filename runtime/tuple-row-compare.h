// Copyright (c) the Orvex developers.
//
// The row ordering of sorts, top-N and the merging of sorted runs: a list of
// key expressions, each with a direction and a place for NULLs, as the
// strict "less than" that std::sort and friends expect.

#ifndef ORVEX_RUNTIME_TUPLE_ROW_COMPARE_H
#define ORVEX_RUNTIME_TUPLE_ROW_COMPARE_H

#include <cstdint>
#include <vector>

#include <glog/logging.h>

#include "exprs/expr.h"
#include "runtime/raw-value.h"
#include "runtime/tuple-row.h"

namespace orvex {

class TupleRowComparator {
 public:
  // Key i is evaluated by key_exprs_lhs[i] on the left row and by
  // key_exprs_rhs[i] on the right row (the expressions are not owned); all
  // four lists have one entry per key. NULLs go first or last whatever the
  // direction.
  TupleRowComparator(const std::vector<Expr*>& key_exprs_lhs,
                     const std::vector<Expr*>& key_exprs_rhs, const std::vector<bool>& is_asc,
                     const std::vector<bool>& nulls_first)
    : key_exprs_lhs_(key_exprs_lhs),
      key_exprs_rhs_(key_exprs_rhs),
      is_asc_(is_asc.begin(), is_asc.end()),
      nulls_first_(nulls_first.begin(), nulls_first.end()) {
    DCHECK_EQ(key_exprs_lhs.size(), key_exprs_rhs.size());
    DCHECK_EQ(key_exprs_lhs.size(), is_asc.size());
    DCHECK_EQ(key_exprs_lhs.size(), nulls_first.size());
  }

  // True when 'lhs' orders strictly before 'rhs'. Evaluates the key
  // expressions, whose result buffers make a comparator serve one thread at
  // a time.
  bool operator()(TupleRow* lhs, TupleRow* rhs) const {
    for (size_t i = 0; i < key_exprs_lhs_.size(); ++i) {
      void* lhs_value = key_exprs_lhs_[i]->GetValue(lhs);
      void* rhs_value = key_exprs_rhs_[i]->GetValue(rhs);
      if (lhs_value == nullptr || rhs_value == nullptr) {
        if (lhs_value == rhs_value) continue;
        return lhs_value == nullptr ? nulls_first_[i] : !nulls_first_[i];
      }
      int result = RawValue::Compare(lhs_value, rhs_value, key_exprs_lhs_[i]->type());
      if (!is_asc_[i]) result = -result;
      if (result != 0) return result < 0;
    }
    return false;
  }

  // The same for rows of one tuple each.
  bool operator()(Tuple* lhs, Tuple* rhs) const {
    return (*this)(reinterpret_cast<TupleRow*>(&lhs), reinterpret_cast<TupleRow*>(&rhs));
  }

 private:
  std::vector<Expr*> key_exprs_lhs_;
  std::vector<Expr*> key_exprs_rhs_;
  std::vector<uint8_t> is_asc_;
  std::vector<uint8_t> nulls_first_;
};

}  // namespace orvex

#endif
