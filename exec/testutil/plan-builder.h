// Copyright (c) the Orvex developers.
//
// Plans for tests, built the way the planner sends them: descriptor tables,
// expressions as flattened TExpr node lists whose function calls name the
// built-in by its symbol (looked up from the built-in census by SQL name and
// argument types), and plan nodes flattened into a TPlan in pre-order.
//
//   PlanBuilder b;
//   int t = b.AddTuple({TYPE_INT, TYPE_INT});
//   TExpr sum = ExprBuilder::Call("add", {b.SlotRef(t, 0), b.SlotRef(t, 1)});
//   TExpr pred = ExprBuilder::Call("gt", {sum, ExprBuilder::IntLiteral(TYPE_INT, 10)});
//   PlanNodeSpec root = b.Source(1, t).Conjunct(pred);
//   TPlan plan = PlanBuilder::Flatten(root);

#ifndef ORVEX_EXEC_TESTUTIL_PLAN_BUILDER_H
#define ORVEX_EXEC_TESTUTIL_PLAN_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "generated/Descriptors_types.h"
#include "generated/Exprs_types.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/PlanNodes_types.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/types.h"

namespace orvex {

// One entry of the built-in census: a function the planner can name.
struct BuiltinEntry {
  std::string symbol;
  std::string sql_name;
  ColumnType return_type;
  std::vector<ColumnType> arg_types;
  bool varargs = false;
  // The table it is listed in (exprs/builtins/<family>.tsv).
  std::string family;
};

// The built-ins of this build, by SQL name and argument types. Types are
// matched by their primitive type only (a DECIMAL or CHAR of any precision
// or length), and ANY matches every type.
class BuiltinCensus {
 public:
  // The entry, or null when the census lists none.
  static const BuiltinEntry* Find(const std::string& sql_name,
                                  const std::vector<ColumnType>& arg_types);
  // Every entry, in the order of the census.
  static const std::vector<BuiltinEntry>& All();
  // A type of the census: "INT", "STRING", ...; TYPE_INVALID for "ANY".
  static ColumnType ParseType(const std::string& name);
};

class ExprBuilder {
 public:
  static TExpr BoolLiteral(bool value);
  // TINYINT, SMALLINT, INT or BIGINT.
  static TExpr IntLiteral(const ColumnType& type, int64_t value);
  // FLOAT or DOUBLE.
  static TExpr FloatLiteral(const ColumnType& type, double value);
  static TExpr StringLiteral(const std::string& value);
  static TExpr NullLiteral(const ColumnType& type);
  static TExpr SlotRef(int slot_id, const ColumnType& type);

  // A call of the built-in the census lists for 'sql_name' and the result
  // types of 'args' (a fatal check when there is none: a test names only
  // what exists), with the node type the planner gives it: BINARY_PRED and
  // ARITHMETIC_EXPR for the operators, CAST_EXPR for the casts,
  // COMPUTE_FUNCTION_CALL for other functions of the compute-function ABI,
  // FUNCTION_CALL for the UDF ABI. The return type is the census's; for a
  // generic one ("ANY") use CallSymbol. A function call of the UDF ABI
  // names the prepare and close functions the census lists beside it
  // (<Name>Prepare, <Name>Close).
  static TExpr Call(const std::string& sql_name, const std::vector<TExpr>& args);

  // A call naming 'symbol' directly, for plans the census does not describe
  // (a missing symbol, an empty one, a name that is no built-in, a generic
  // return type, another node type such as CASE_EXPR with its payload set
  // afterwards on nodes[0]).
  static TExpr CallSymbol(const std::string& sql_name, const std::string& symbol,
                          const ColumnType& return_type, const std::vector<TExpr>& args,
                          TExprNodeType::type node_type = TExprNodeType::FUNCTION_CALL);

  // The type of the root node.
  static ColumnType TypeOf(const TExpr& expr);

 private:
  static TExpr Leaf(TExprNode node);
};

// One partition of an HDFS table (SetHdfsTable). Partition keys are the
// table's first columns.
struct HdfsPartitionSpec {
  int64_t id = 0;
  // The partition's directory, an HDFS path ("/warehouse/t/p=1").
  std::string location;
  THdfsFileFormat::type file_format = THdfsFileFormat::TEXT;
  THdfsCompression::type compression = THdfsCompression::NONE;
  char line_delim = '\n';
  char field_delim = ',';
  char collection_delim = ',';
  char map_key_delim = ':';
  // 0: none.
  char escape_char = '\0';
  int32_t block_size = 0;
  // One constant per partition key, in column order (PartitionKeyLiteral).
  std::vector<TExpr> key_values;
};

// An HDFS table over the slots of one tuple: slot i is column i unless a
// test moves it (MutableSlot).
struct HdfsTableSpec {
  std::string table_name = "t";
  std::string db_name = "db";
  std::string hdfs_base_dir = "/warehouse/t";
  // Empty: "c0", "c1", ...
  std::vector<std::string> col_names;
  // -1: the tuple's number of slots. More columns than slots leave the
  // rest unmaterialised.
  int num_cols = -1;
  int num_partition_keys = 0;
  // The text of NULL in the table's files.
  std::string null_column_value = "\\N";
  std::string null_partition_key_value = "__HIVE_DEFAULT_PARTITION__";
  // Empty: none.
  std::string avro_schema;
  std::vector<HdfsPartitionSpec> partitions;
};

// One column of an HBase table (SetHBaseTable); column 0 is the row key,
// whose qualifier is empty.
struct HBaseColumnSpec {
  std::string family;
  std::string qualifier;
  bool binary_encoded = false;
};

// A plan node and its subtree, to be flattened into a TPlan.
struct PlanNodeSpec {
  TPlanNode tnode;
  std::vector<PlanNodeSpec> children;

  PlanNodeSpec& Limit(int64_t limit);
  PlanNodeSpec& Conjunct(const TExpr& conjunct);
  PlanNodeSpec& Child(const PlanNodeSpec& child);
};

class PlanBuilder {
 public:
  // The plan node type test sources are sent as: a leaf that takes no scan
  // ranges.
  static constexpr TPlanNodeType::type SOURCE_NODE_TYPE = TPlanNodeType::EXCHANGE_NODE;

  // A tuple of one nullable slot per type; returns its id.
  int AddTuple(const std::vector<ColumnType>& types);
  // The slot id of slot 'slot_idx' of tuple 'tuple_id'.
  int SlotId(int tuple_id, int slot_idx) const;
  // A reference to that slot.
  TExpr SlotRef(int tuple_id, int slot_idx) const;
  const std::vector<ColumnType>& TupleTypes(int tuple_id) const { return tuple_types_[tuple_id]; }
  const TDescriptorTable& descriptor_table() { return descs_.thrift(); }

  // A node of 'type' with id 'node_id' whose rows are the tuples
  // 'row_tuples' (none nullable), no limit, no conjuncts.
  static PlanNodeSpec Node(TPlanNodeType::type type, int node_id,
                           const std::vector<int>& row_tuples);
  // A source node (PlanRunner serves its rows) over tuple 'tuple_id'.
  static PlanNodeSpec Source(int node_id, int tuple_id);

  // Makes tuple 'tuple_id' the tuple of a data-source table named
  // 'table_name' in database "db", whose columns "c0", "c1", ... are the
  // tuple's slots.
  void SetDataSourceTable(int tuple_id, const std::string& table_name);
  // A scan of that table through 'source', opened with 'init_string'.
  static PlanNodeSpec DataSourceScan(int node_id, int tuple_id, const TDataSource& source,
                                     const std::string& init_string);

  // The nodes in pre-order, each with the number of its children.
  static TPlan Flatten(const PlanNodeSpec& root);

  // --- HDFS tables (the scan harness) ---

  // Makes tuple 'tuple_id' the tuple of an HDFS table; returns the table id.
  int SetHdfsTable(int tuple_id, const HdfsTableSpec& spec);
  // Adds a partition to table 'table_id' (from SetHdfsTable).
  void AddHdfsPartition(int table_id, const HdfsPartitionSpec& partition);
  // The thrift of a slot or of the whole table, for plans a peer may send
  // but the builder does not make (a moved, unmaterialised or out-of-range
  // column position, a missing table).
  TSlotDescriptor* MutableSlot(int tuple_id, int slot_idx);
  TDescriptorTable* mutable_descriptor_table() { return &descs_.thrift(); }
  // Lays a tuple out over its materialised slots only, as the planner does
  // (after slots were switched off through MutableSlot).
  void RelayoutTuple(int tuple_id) { descs_.Relayout(tuple_id); }
  // A slot of no column after the tuple's column slots (which keep their
  // indexes); returns its id.
  int AddSlotOfNoColumn(int tuple_id, const ColumnType& type) {
    return descs_.AddSlot(tuple_id, type);
  }
  // A scan of that tuple's HDFS table.
  static PlanNodeSpec HdfsScan(int node_id, int tuple_id, bool compact_data = false);
  // The constant the planner sends for a partition-key value of 'type'
  // written as 'text' (the directory name's value); "NULL" is the null
  // literal. BOOLEAN, the integers, FLOAT, DOUBLE, STRING and DECIMAL.
  static TExpr PartitionKeyLiteral(const ColumnType& type, const std::string& text);

  // --- HBase tables ---

  // Makes tuple 'tuple_id' the tuple of the HBase table 'hbase_table_name'
  // (catalog name "t_" + it) with the columns 'cols', the row key first;
  // slot i reads column i unless a test moves it (MutableSlot). Returns the
  // table id.
  int SetHBaseTable(int tuple_id, const std::string& hbase_table_name,
                    const std::vector<HBaseColumnSpec>& cols);
  // A scan of that tuple's HBase table with 'filters'; a negative
  // 'suggested_max_caching' leaves it unset.
  static PlanNodeSpec HBaseScan(int node_id, int tuple_id, const std::string& table_name,
                                const std::vector<THBaseFilter>& filters = {},
                                int suggested_max_caching = -1);
  // One filter: 'op' is the position of the comparison in the HBase
  // client's CompareOp.values() (LESS 0, LESS_OR_EQUAL 1, EQUAL 2,
  // NOT_EQUAL 3, GREATER_OR_EQUAL 4, GREATER 5, NO_OP 6).
  static THBaseFilter HBaseFilter(const std::string& family, const std::string& qualifier,
                                  int op, const std::string& constant);
  // A key range [start, stop) as the scheduler assigns it; an empty key is
  // left unset (no bound).
  static TScanRangeParams HBaseKeyRange(const std::string& start, const std::string& stop);

  // --- Exchanges ---

  // Exchanges: the receiving end of a fragment, fed by TransmitData calls
  // (the fragment executor, or a test, sets the number of senders).
  //
  // An exchange node receiving rows of tuple 'tuple_id' in arrival order.
  static PlanNodeSpec Exchange(int node_id, int tuple_id);
  // One sort key of a merging exchange: a slot of the received tuple.
  struct ExchangeKey {
    int slot_idx;
    bool asc = true;
    bool nulls_first = false;
  };
  // An exchange merging the senders' streams, each sorted by 'keys';
  // 'offset' leading rows of the merged stream are dropped (-1: no offset
  // in the plan).
  PlanNodeSpec MergingExchange(int node_id, int tuple_id, const std::vector<ExchangeKey>& keys,
                               int64_t offset = -1) const;

 private:
  DescriptorTblBuilder descs_;
  std::vector<std::vector<ColumnType>> tuple_types_;
  std::vector<int> first_slot_ids_;
};

}  // namespace orvex

#endif
