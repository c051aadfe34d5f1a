// Copyright (c) the Orvex developers.
//
// Rows for operator tests: a table of typed columns whose rows come from CSV
// text, and the plan node that serves them as row batches. The same CSV is
// what the PostgreSQL comparison loads, so both sides see the same rows.

#ifndef ORVEX_EXEC_TESTUTIL_TEST_SOURCE_NODE_H
#define ORVEX_EXEC_TESTUTIL_TEST_SOURCE_NODE_H

#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "exec/exec-node.h"
#include "runtime/types.h"

namespace orvex {

class MemPool;
class TupleDescriptor;

struct TestColumn {
  std::string name;
  ColumnType type;
};

// A table of rows given as CSV (RFC 4180: fields separated by commas,
// quoted with double quotes, a quote inside quotes doubled). An unquoted
// field that reads \N is NULL, as PostgreSQL's COPY reads it with NULL '\N';
// every other field is the value's text: true/false for BOOLEAN, decimal
// numbers, NaN and Infinity for FLOAT and DOUBLE, "yyyy-MM-dd HH:mm:ss[.f]"
// (or only a date or only a time) for TIMESTAMP, the bytes for STRING, the
// number for DECIMAL.
class TestTable {
 public:
  typedef std::vector<std::optional<std::string>> Row;

  TestTable(const std::string& name, const std::vector<TestColumn>& columns);

  // Appends the rows of 'csv'; an error names the line that does not parse
  // or has the wrong number of fields.
  Status AddCsv(const std::string& csv);
  // Appends one row of values (NULL as nullopt), which may hold any bytes.
  void AddRow(const Row& row);

  const std::string& name() const { return name_; }
  const std::vector<TestColumn>& columns() const { return columns_; }
  std::vector<ColumnType> types() const;
  const std::vector<Row>& rows() const { return rows_; }

  // The rows as CSV in the form AddCsv reads.
  std::string ToCsv() const;

  // Writes the text 'value' of a column of 'type' into 'slot'; string bytes
  // come from 'pool'. An error when the text is no value of the type.
  static Status WriteSlot(const std::string& value, const ColumnType& type, void* slot,
                          MemPool* pool);

 private:
  std::string name_;
  std::vector<TestColumn> columns_;
  std::vector<Row> rows_;
};

// A leaf that serves the rows of a TestTable, as one tuple per row, in
// batches of at most 'rows_per_batch' rows. Like a scan it keeps only the
// rows that pass its conjuncts and stops at its limit.
class TestSourceNode : public ExecNode {
 public:
  TestSourceNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs,
                 const TestTable* table, int rows_per_batch);

  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) override;
  void Close(RuntimeState* state) override;
  void DebugString(int indentation_level, std::stringstream* out) const override;

  int num_get_next_calls() const { return num_get_next_calls_; }
  bool opened() const { return opened_; }

 private:
  const TestTable* table_;
  const int rows_per_batch_;
  const TupleDescriptor* tuple_desc_ = nullptr;
  size_t next_row_ = 0;
  int num_get_next_calls_ = 0;
  bool opened_ = false;
};

}  // namespace orvex

#endif
