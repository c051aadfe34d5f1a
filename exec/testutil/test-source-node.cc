// Copyright (c) the Orvex developers.

#include "exec/testutil/test-source-node.h"

#include <cstring>

#include <glog/logging.h>

#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-parser.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/stopwatch.h"

namespace orvex {

namespace {

// Parses CSV into rows of optional text and serves them as tuples through a plan node. AddCsv and
// AddRow fill the table with text only; conversion to typed values waits until WriteSlot is called
// for a slot, so a badly formed number shows up in GetNext and not when the CSV is loaded. The
// node reads the table through a pointer and keeps its place in next_row_, which only moves
// forward. Prepare has to run before GetNext, because it sets the tuple descriptor and checks that
// slots and columns agree in number.
const char NULL_FIELD[] = "\\N";

// Splits one CSV record starting at '*pos' and moves past it. False when a
// quote is left open.
bool ReadRecord(const std::string& csv, size_t* pos, TestTable::Row* row) {
  row->clear();
  std::string field;
  bool quoted = false;
  size_t i = *pos;
  while (true) {
    if (i == csv.size() || csv[i] == '\n' || csv[i] == ',') {
      // Only the unquoted form is NULL; "\N" in quotes stays a two-character string.
      if (!quoted && field == NULL_FIELD) {
        row->push_back(std::nullopt);
      } else {
        row->push_back(field);
      }
      if (i == csv.size() || csv[i] == '\n') {
        *pos = i == csv.size() ? i : i + 1;
        return true;
      }
      field.clear();
      quoted = false;
      ++i;
      continue;
    }
    // A quote opens a quoted field only as the field's first character; later ones, as in 5"x, are
    // kept as text. Characters after the closing quote are appended, so "ab"c reads as abc.
    if (csv[i] == '"' && field.empty() && !quoted) {
      // A quoted field runs to the next lone quote.
      quoted = true;
      ++i;
      while (true) {
        if (i == csv.size()) return false;
        if (csv[i] == '"') {
          // A doubled quote stands for one quote character and does not end the field.
          if (i + 1 < csv.size() && csv[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += csv[i++];
      }
      continue;
    }
    // Drops the carriage return of a CRLF line end. Inside quotes the loop above keeps it, and a
    // lone carriage return is data.
    if (csv[i] == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
      ++i;
      continue;
    }
    field += csv[i++];
  }
}

std::string QuoteField(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

TestTable::TestTable(const std::string& name, const std::vector<TestColumn>& columns)
  : name_(name), columns_(columns) {}

std::vector<ColumnType> TestTable::types() const {
  std::vector<ColumnType> result;
  for (const TestColumn& c : columns_) result.push_back(c.type);
  return result;
}

// Records are appended as they are read, so those before a bad one stay in the table when an error
// is returned.
Status TestTable::AddCsv(const std::string& csv) {
  size_t pos = 0;
  int line = 1;
  while (pos < csv.size()) {
    Row row;
    if (!ReadRecord(csv, &pos, &row)) {
      return Status("CSV record at line " + std::to_string(line) + " has an open quote");
    }
    ++line;
    if (row.size() == 1 && row[0].has_value() && row[0]->empty()) continue;  // a blank line
    if (row.size() != columns_.size()) {
      // The counter has already moved past this record, hence the minus one: a bad first record is
      // reported as 1.
      return Status("CSV record at line " + std::to_string(line - 1) + " has " +
                    std::to_string(row.size()) + " fields for " +
                    std::to_string(columns_.size()) + " columns");
    }
    rows_.push_back(row);
  }
  return Status::OK;
}

void TestTable::AddRow(const Row& row) {
  // A wrong field count here ends the process, unlike in AddCsv, which returns an error.
  CHECK_EQ(row.size(), columns_.size());
  rows_.push_back(row);
}

std::string TestTable::ToCsv() const {
  std::string out;
  for (const Row& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      // Values are quoted even when they need not be, which keeps the text \N distinct from NULL
      // and protects commas and line ends. The value a"b is written as "a""b".
      out += row[i].has_value() ? QuoteField(*row[i]) : NULL_FIELD;
    }
    out += '\n';
  }
  return out;
}

// Each case parses into the slot first and the outcome is checked once at the end, so after an
// error the slot may hold a meaningless value and the row must not be used.
Status TestTable::WriteSlot(const std::string& value, const ColumnType& type, void* slot,
                            MemPool* pool) {
  StringParser::ParseResult result = StringParser::PARSE_SUCCESS;
  const char* s = value.data();
  int len = static_cast<int>(value.size());
  switch (type.type) {
    case TYPE_BOOLEAN:
      StoreSlot<uint8_t>(slot, StringParser::StringToBool(s, len, &result) ? 1 : 0);
      break;
    case TYPE_TINYINT:
      StoreSlot(slot, StringParser::StringToInt<int8_t>(s, len, &result));
      break;
    case TYPE_SMALLINT:
      StoreSlot(slot, StringParser::StringToInt<int16_t>(s, len, &result));
      break;
    case TYPE_INT:
      StoreSlot(slot, StringParser::StringToInt<int32_t>(s, len, &result));
      break;
    case TYPE_BIGINT:
      StoreSlot(slot, StringParser::StringToInt<int64_t>(s, len, &result));
      break;
    case TYPE_FLOAT:
      StoreSlot(slot, StringParser::StringToFloat<float>(s, len, &result));
      break;
    case TYPE_DOUBLE:
      StoreSlot(slot, StringParser::StringToFloat<double>(s, len, &result));
      break;
    case TYPE_STRING: {
      // The slot holds just a pointer and a length, so the bytes are copied into 'pool' and stay
      // valid as long as its memory does. An empty string stores a null pointer with length 0.
      char* bytes = reinterpret_cast<char*>(pool->Allocate(len));
      if (len > 0) memcpy(bytes, s, len);
      StoreSlot(slot, StringValue(len > 0 ? bytes : nullptr, len));
      break;
    }
    case TYPE_TIMESTAMP: {
      TimestampValue ts(s, len);
      if (ts.NotADateTime()) result = StringParser::PARSE_FAILURE;
      StoreSlot(slot, ts);
      break;
    }
    case TYPE_DECIMAL: {
      // The type's byte size picks the integer width that is stored: 4, 8, or otherwise 16 bytes.
      int bytes = type.GetByteSize();
      if (bytes == 4) {
        StoreSlot(slot, StringParser::StringToDecimal<int32_t>(s, len, type, &result).value());
      } else if (bytes == 8) {
        StoreSlot(slot, StringParser::StringToDecimal<int64_t>(s, len, type, &result).value());
      } else {
        StoreSlot(slot, StringParser::StringToDecimal<__int128>(s, len, type, &result).value());
      }
      break;
    }
    default:
      return Status("test rows cannot hold values of type " + type.DebugString());
  }
  // Any outcome but plain success is an error, so a value the parser flags as out of range is
  // refused too.
  if (result != StringParser::PARSE_SUCCESS) {
    return Status("'" + value + "' is no " + type.DebugString() + " value");
  }
  return Status::OK;
}

TestSourceNode::TestSourceNode(ObjectPool* pool, const TPlanNode& tnode,
                               const DescriptorTbl& descs, const TestTable* table,
                               int rows_per_batch)
  : ExecNode(pool, tnode, descs), table_(table), rows_per_batch_(rows_per_batch) {}

Status TestSourceNode::Prepare(RuntimeState* state) {
  Status status = ExecNode::Prepare(state);
  if (!status.ok()) return status;
  if (row_descriptor_.tuple_descriptors().size() != 1) {
    return Status("a test source produces rows of one tuple");
  }
  tuple_desc_ = row_descriptor_.tuple_descriptors()[0];
  // GetNext uses the slot index to pick the value from the row, so the counts must match. The
  // types are not compared.
  if (tuple_desc_->slots().size() != table_->columns().size()) {
    return Status("the source's tuple has " + std::to_string(tuple_desc_->slots().size()) +
                  " slots for " + std::to_string(table_->columns().size()) + " columns");
  }
  return Status::OK;
}

Status TestSourceNode::Open(RuntimeState* state) {
  Status status = ExecNode::Open(state);
  if (!status.ok()) return status;
  opened_ = true;
  return Status::OK;
}

Status TestSourceNode::GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) {
  // Counted before the prologue, so calls that fail there are included.
  ++num_get_next_calls_;
  Status status = GetNextPrologue(state);
  if (!status.ok()) return status;
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  *eos = false;
  const std::vector<SlotDescriptor*>& slots = tuple_desc_->slots();
  int added = 0;
  // 'added' counts rows read, not rows kept, so a batch can come back empty before the end. With
  // three rows, two per batch and conjuncts that reject the first two, the first call returns no
  // rows and *eos false; the second reads the last row and sets *eos.
  while (next_row_ < table_->rows().size() && added < rows_per_batch_ &&
         !row_batch->AtCapacity() && !ReachedLimit()) {
    // The position advances before conversion, so a row whose value fails to parse is not read
    // again by a later call.
    const TestTable::Row& values = table_->rows()[next_row_++];
    int idx = row_batch->AddRow();
    TupleRow* row = row_batch->GetRow(idx);
    Tuple* tuple = Tuple::Create(tuple_desc_->byte_size(), row_batch->tuple_data_pool());
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!values[i].has_value()) {
        tuple->SetNull(slots[i]->null_indicator_offset());
        continue;
      }
      status = TestTable::WriteSlot(*values[i], slots[i]->type(),
                                    tuple->GetSlot(slots[i]->tuple_offset()),
                                    row_batch->tuple_data_pool());
      if (!status.ok()) return status;
    }
    row->SetTuple(0, tuple);
    ++added;
    // A rejected row is simply left uncommitted and does not become part of the batch. Only kept
    // rows raise num_rows_returned_, so rejected ones do not count as returned.
    if (EvalConjuncts(conjuncts_.data(), static_cast<int>(conjuncts_.size()), row)) {
      row_batch->CommitLastRow();
      ++num_rows_returned_;
    }
  }
  // num_rows_returned_ is a running total over all calls, so the counter is set, not added to.
  if (rows_returned_counter_ != nullptr) rows_returned_counter_->Set(num_rows_returned_);
  *eos = next_row_ == table_->rows().size() || ReachedLimit();
  return Status::OK;
}

void TestSourceNode::Close(RuntimeState* state) {
  // A repeated Close returns here and does not reach the base class again.
  if (is_closed()) return;
  ExecNode::Close(state);
}

void TestSourceNode::DebugString(int indentation_level, std::stringstream* out) const {
  *out << std::string(indentation_level * 2, ' ') << "TestSourceNode(table=" << table_->name()
       << " rows=" << table_->rows().size();
  ExecNode::DebugString(indentation_level, out);
  *out << ")";
}

}  // namespace orvex
