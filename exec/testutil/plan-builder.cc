// Copyright (c) the Orvex developers.

#include "exec/testutil/plan-builder.h"

#include <cctype>
#include <set>
#include <string>

#include <glog/logging.h>

#include "exprs/builtin-symbols.h"
#include "runtime/decimal-value.h"
#include "runtime/string-parser.h"

namespace orvex {

namespace {

// The node type the planner sends a call of the built-in as: operators as
// binary predicates and arithmetic expressions, casts as casts, functions of
// the compute-function ABI (Expr*, TupleRow*) as compute-function calls, and
// the others (the UDF ABI) as function calls.
TExprNodeType::type CallNodeType(const BuiltinEntry& entry) {
  static const std::set<std::string> predicates = {"eq", "ne", "gt", "lt", "ge", "le"};
  static const std::set<std::string> arithmetic = {
      "add", "subtract", "multiply", "divide", "int_divide", "mod",
      "bitand", "bitxor", "bitor", "bitnot"};
  // An operator in neither set is not an error; it falls through to the tests on its symbol.
  if (entry.family == "operators") {
    if (predicates.count(entry.sql_name) != 0) return TExprNodeType::BINARY_PRED;
    if (arithmetic.count(entry.sql_name) != 0) return TExprNodeType::ARITHMETIC_EXPR;
  }
  // Tested before the symbol, so a cast stays a cast whatever its parameters are.
  if (entry.family == "casts") return TExprNodeType::CAST_EXPR;
  // The parameters (Expr*, TupleRow*); a function template's symbol has its
  // return type (void*) right before them.
  static const std::string compute_fn_params = "PNS_4ExprEPNS_8TupleRowE";
  const std::string& s = entry.symbol;
  // Compares the end of the symbol. The size test comes first because the subtraction would wrap
  // around for a shorter symbol.
  if (s.size() >= compute_fn_params.size() &&
      s.compare(s.size() - compute_fn_params.size(), std::string::npos, compute_fn_params) == 0) {
    return TExprNodeType::COMPUTE_FUNCTION_CALL;
  }
  return TExprNodeType::FUNCTION_CALL;
}

// The census lists the prepare and close functions of a UDF-ABI built-in
// <Scope>::<Name> as <Scope>::<Name>Prepare and <Scope>::<Name>Close, with
// no SQL name; the symbol of one, or empty when the census has none.
std::string PrepareOrCloseSymbol(const BuiltinEntry& entry, const std::string& suffix) {
  // "_ZN" <scope parts> <length><name> "E" <parameters>: the last part
  // before the first "E" after the prefix is the function's name.
  const std::string& s = entry.symbol;
  // Only nested names start with _ZN; a function outside any scope has no partner of the form
  // searched for here.
  if (s.compare(0, 3, "_ZN") != 0) return "";
  size_t pos = 3;
  size_t last_start = std::string::npos;
  size_t last_len = 0;
  // Each part is a decimal length followed by that many characters. In _ZN5orvex3Foo3BarE the
  // parts start at 3, 9 and 13, and the loop stops at the E at 17 with last_start 13 and last_len
  // 4, the text "3Bar".
  while (pos < s.size() && isdigit(static_cast<unsigned char>(s[pos]))) {
    size_t digits_end = pos;
    while (digits_end < s.size() && isdigit(static_cast<unsigned char>(s[digits_end]))) {
      ++digits_end;
    }
    size_t len = std::stoul(s.substr(pos, digits_end - pos));
    last_start = pos;
    last_len = digits_end - pos + len;
    pos = digits_end + len;
  }
  // Gives up when no part was read, the symbol ended early, or something other than the closing E
  // follows, as with template arguments or a constructor.
  if (last_start == std::string::npos || pos >= s.size() || s[pos] != 'E') return "";
  const std::string name = s.substr(last_start, last_len);
  // An identifier cannot begin with a digit, so skipping the digits leaves exactly the name.
  const std::string name_text = name.substr(name.find_first_not_of("0123456789"));
  // The length has to be written anew for the longer name: "Bar" with "Prepare" has 3 + 7
  // characters and becomes "10BarPrepare".
  const std::string wanted_name = std::to_string(name_text.size() + suffix.size()) +
                                  name_text + suffix;
  const std::string prefix = s.substr(0, last_start) + wanted_name + "E";
  for (const BuiltinEntry& other : BuiltinCensus::All()) {
    // The parameters behind the E are not compared; the first entry of the same family whose
    // symbol starts with the prefix is taken.
    if (other.sql_name == "-" && other.family == entry.family &&
        other.symbol.compare(0, prefix.size(), prefix) == 0) {
      return other.symbol;
    }
  }
  return "";
}

// TYPE_INVALID, which ParseType gives for "ANY", accepts every type. Otherwise just the primitive
// type counts, so a decimal matches at any precision and scale.
bool TypeMatches(const ColumnType& wanted, const ColumnType& given) {
  return wanted.type == TYPE_INVALID || wanted.type == given.type;
}

}  // namespace

// Searches in table order and returns the first match, so the order of overloads matters where an
// entry takes ANY. Types are not widened: an INT argument does not match a BIGINT parameter.
// Returns null when nothing fits.
const BuiltinEntry* BuiltinCensus::Find(const std::string& sql_name,
                                        const std::vector<ColumnType>& arg_types) {
  for (const BuiltinEntry& entry : All()) {
    if (entry.sql_name != sql_name) continue;
    size_t fixed = entry.arg_types.size();
    // The last parameter of a variadic entry may occur zero or more times. With the parameters
    // STRING, INT... fixed is 2, so one argument is enough and five are fine.
    if (entry.varargs ? arg_types.size() < fixed - 1 : arg_types.size() != fixed) continue;
    bool match = true;
    for (size_t i = 0; i < arg_types.size() && match; ++i) {
      // Arguments beyond the listed parameters are all checked against the last one.
      const ColumnType& wanted = i < fixed ? entry.arg_types[i] : entry.arg_types.back();
      match = TypeMatches(wanted, arg_types[i]);
    }
    if (match) return &entry;
  }
  return nullptr;
}

// The table is converted once, at the first call, and is not freed, so the entries Find and
// PrepareOrCloseSymbol refer to remain valid for the life of the process.
const std::vector<BuiltinEntry>& BuiltinCensus::All() {
  static const std::vector<BuiltinEntry>* entries = [] {
    auto* result = new std::vector<BuiltinEntry>();
    for (const BuiltinSymbol& s : BuiltinSymbolTable()) {
      BuiltinEntry entry;
      entry.symbol = s.symbol;
      entry.sql_name = s.sql_name;
      entry.family = s.family;
      std::string ret = s.return_type;
      // A dash marks a missing return type, which is stored as TYPE_INVALID.
      entry.return_type = ParseType(ret == "-" ? "ANY" : ret);
      std::string args = s.arg_types;
      if (args != "-") {
        size_t start = 0;
        // Splits the list at its commas. "STRING,INT..." yields STRING from offset 0, then
        // "INT..." from offset 7, which loses its dots and sets varargs.
        while (start <= args.size()) {
          size_t comma = args.find(',', start);
          std::string arg = args.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start);
          if (arg.size() > 3 && arg.compare(arg.size() - 3, 3, "...") == 0) {
            entry.varargs = true;
            arg.resize(arg.size() - 3);
          }
          // Dots standing alone add no parameter of their own, so for "STRING,..." it is STRING
          // that repeats.
          if (arg == "...") {
            entry.varargs = true;
          } else {
            entry.arg_types.push_back(ParseType(arg));
          }
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      result->push_back(entry);
    }
    return result;
  }();
  return *entries;
}

ColumnType BuiltinCensus::ParseType(const std::string& name) {
  // Matched by primitive type only, so any precision or length serves;
  // the plain constructor refuses these two.
  if (name == "DECIMAL") return ColumnType::CreateDecimalType(ColumnType::MAX_PRECISION, 0);
  // The widest precision of each byte size.
  if (name == "DECIMAL4") return ColumnType::CreateDecimalType(9, 0);
  if (name == "DECIMAL8") return ColumnType::CreateDecimalType(18, 0);
  if (name == "DECIMAL16") return ColumnType::CreateDecimalType(ColumnType::MAX_PRECISION, 0);
  if (name == "CHAR") return ColumnType::CreateCharType(1);
  static const std::pair<const char*, PrimitiveType> names[] = {
      {"BOOLEAN", TYPE_BOOLEAN}, {"TINYINT", TYPE_TINYINT},   {"SMALLINT", TYPE_SMALLINT},
      {"INT", TYPE_INT},         {"BIGINT", TYPE_BIGINT},     {"FLOAT", TYPE_FLOAT},
      {"DOUBLE", TYPE_DOUBLE},   {"STRING", TYPE_STRING},     {"TIMESTAMP", TYPE_TIMESTAMP},
      {"DECIMAL", TYPE_DECIMAL}, {"CHAR", TYPE_CHAR},         {"ANY", TYPE_INVALID}};
  for (const auto& n : names) {
    if (name == n.first) return ColumnType(n.second);
  }
  // A name outside the table means that the census and this parser disagree, so the process stops
  // instead of matching wrongly.
  LOG(FATAL) << "not a type of the built-in census: " << name;
  return ColumnType();
}

// A TExpr is a flat list of nodes with the root first. This makes the list of one node, to which
// CallSymbol appends the arguments.
TExpr ExprBuilder::Leaf(TExprNode node) {
  TExpr expr;
  expr.nodes.push_back(std::move(node));
  return expr;
}

TExpr ExprBuilder::BoolLiteral(bool value) {
  TExprNode node;
  // The __set_ methods also mark a field as present. Plain assignment to an optional field would
  // leave it out when the structure is serialised.
  node.__set_node_type(TExprNodeType::BOOL_LITERAL);
  node.__set_type(ColumnType(TYPE_BOOLEAN).ToThrift());
  node.__set_num_children(0);
  TBoolLiteral literal;
  literal.__set_value(value);
  node.__set_bool_literal(literal);
  return Leaf(node);
}

// Every integer width travels in the same 64-bit field, and the node's type tells them apart. The
// value is not compared with the type's range, so the caller has to keep it inside.
TExpr ExprBuilder::IntLiteral(const ColumnType& type, int64_t value) {
  TExprNode node;
  node.__set_node_type(TExprNodeType::INT_LITERAL);
  node.__set_type(type.ToThrift());
  node.__set_num_children(0);
  TIntLiteral literal;
  literal.__set_value(value);
  node.__set_int_literal(literal);
  return Leaf(node);
}

TExpr ExprBuilder::FloatLiteral(const ColumnType& type, double value) {
  TExprNode node;
  node.__set_node_type(TExprNodeType::FLOAT_LITERAL);
  node.__set_type(type.ToThrift());
  node.__set_num_children(0);
  TFloatLiteral literal;
  literal.__set_value(value);
  node.__set_float_literal(literal);
  return Leaf(node);
}

TExpr ExprBuilder::StringLiteral(const std::string& value) {
  TExprNode node;
  node.__set_node_type(TExprNodeType::STRING_LITERAL);
  node.__set_type(ColumnType(TYPE_STRING).ToThrift());
  node.__set_num_children(0);
  TStringLiteral literal;
  literal.__set_value(value);
  node.__set_string_literal(literal);
  return Leaf(node);
}

// Carries a type but no value, because Call looks up the built-in by the types of its arguments
// and needs one for a NULL too.
TExpr ExprBuilder::NullLiteral(const ColumnType& type) {
  TExprNode node;
  node.__set_node_type(TExprNodeType::NULL_LITERAL);
  node.__set_type(type.ToThrift());
  node.__set_num_children(0);
  return Leaf(node);
}

// The slot id counts through the whole descriptor table and is not the column's position in its
// tuple; PlanBuilder::SlotRef converts from tuple and position.
TExpr ExprBuilder::SlotRef(int slot_id, const ColumnType& type) {
  TExprNode node;
  node.__set_node_type(TExprNodeType::SLOT_REF);
  node.__set_type(type.ToThrift());
  node.__set_num_children(0);
  TSlotRef ref;
  ref.__set_slot_id(slot_id);
  node.__set_slot_ref(ref);
  return Leaf(node);
}

// The root comes first in the list, so the first node's type is the type of the whole expression.
ColumnType ExprBuilder::TypeOf(const TExpr& expr) {
  CHECK(!expr.nodes.empty());
  return ColumnType(expr.nodes[0].type);
}

// Finds the built-in by name and exact argument types and stops the process if there is none.
// Arguments must therefore have the parameter's type already: comparing a BIGINT slot with a
// literal needs a literal made as BIGINT, unless the census has an entry for the mixed pair.
TExpr ExprBuilder::Call(const std::string& sql_name, const std::vector<TExpr>& args) {
  std::vector<ColumnType> arg_types;
  for (const TExpr& arg : args) arg_types.push_back(TypeOf(arg));
  const BuiltinEntry* entry = BuiltinCensus::Find(sql_name, arg_types);
  std::string signature = sql_name + "(";
  for (size_t i = 0; i < arg_types.size(); ++i) {
    signature += (i == 0 ? "" : ", ") + arg_types[i].DebugString();
  }
  signature += ")";
  CHECK(entry != nullptr) << "no built-in " << signature;
  TExpr call =
      CallSymbol(sql_name, entry->symbol, entry->return_type, args, CallNodeType(*entry));
  // Looks for prepare and close functions just for calls of the UDF ABI. A symbol that is not
  // found is left unset rather than set to an empty string.
  if (call.nodes[0].node_type == TExprNodeType::FUNCTION_CALL) {
    std::string prepare = PrepareOrCloseSymbol(*entry, "Prepare");
    std::string close = PrepareOrCloseSymbol(*entry, "Close");
    if (!prepare.empty()) call.nodes[0].fn.scalar_fn.__set_prepare_fn_symbol(prepare);
    if (!close.empty()) call.nodes[0].fn.scalar_fn.__set_close_fn_symbol(close);
  }
  return call;
}

// Builds the call from what it is given, without consulting the census, so the symbol, return type
// and node type must agree with each other.
TExpr ExprBuilder::CallSymbol(const std::string& sql_name, const std::string& symbol,
                              const ColumnType& return_type, const std::vector<TExpr>& args,
                              TExprNodeType::type node_type) {
  TFunction fn;
  TFunctionName name;
  name.__set_function_name(sql_name);
  fn.__set_name(name);
  fn.__set_binary_type(TFunctionBinaryType::BUILTIN);
  std::vector<TColumnType> arg_types;
  for (const TExpr& arg : args) arg_types.push_back(TypeOf(arg).ToThrift());
  fn.__set_arg_types(arg_types);
  fn.__set_ret_type(return_type.ToThrift());
  // The flag stays false for a variadic built-in as well; arg_types then has one entry for each
  // argument actually passed.
  fn.__set_has_var_args(false);
  TScalarFunction scalar_fn;
  scalar_fn.__set_symbol(symbol);
  fn.__set_scalar_fn(scalar_fn);

  TExprNode node;
  node.__set_node_type(node_type);
  node.__set_type(return_type.ToThrift());
  // Counts the direct arguments, not the nodes below them. For f(a, g(b)) the list is f, a, g, b
  // with the counts 2, 0, 1, 0, from which a reader can rebuild the tree.
  node.__set_num_children(static_cast<int32_t>(args.size()));
  node.__set_fn(fn);
  TExpr expr = Leaf(node);
  for (const TExpr& arg : args) {
    expr.nodes.insert(expr.nodes.end(), arg.nodes.begin(), arg.nodes.end());
  }
  return expr;
}

// Returns the node itself, as Conjunct and Child do, so that calls can be chained.
PlanNodeSpec& PlanNodeSpec::Limit(int64_t limit) {
  tnode.__set_limit(limit);
  return *this;
}

// Adds to the conjuncts already there. The list is copied and set again because the setter
// replaces the whole list and marks it present.
PlanNodeSpec& PlanNodeSpec::Conjunct(const TExpr& conjunct) {
  std::vector<TExpr> conjuncts = tnode.conjuncts;
  conjuncts.push_back(conjunct);
  tnode.__set_conjuncts(conjuncts);
  return *this;
}

// Stores a copy of the child, so finish the child first: changes made to it afterwards do not
// reach this node. The count in the thrift node is kept equal to the number of children, as
// Flatten depends on it.
PlanNodeSpec& PlanNodeSpec::Child(const PlanNodeSpec& child) {
  children.push_back(child);
  tnode.__set_num_children(static_cast<int32_t>(children.size()));
  return *this;
}

int PlanBuilder::AddTuple(const std::vector<ColumnType>& types) {
  // Must be read before descs_.AddTuple adds the new slots. If the first tuple has five columns,
  // the second starts at slot 5, and its column 2 has the slot id 7.
  int first_slot = static_cast<int>(descs_.thrift().slotDescriptors.size());
  int tuple_id = descs_.AddTuple(types);
  // Both vectors are indexed by tuple id, so they must grow by one entry with every tuple added.
  tuple_types_.push_back(types);
  first_slot_ids_.push_back(first_slot);
  return tuple_id;
}

// Needs a tuple id that AddTuple returned; the check covers the upper bound of the column
// position.
int PlanBuilder::SlotId(int tuple_id, int slot_idx) const {
  CHECK_LT(slot_idx, static_cast<int>(tuple_types_[tuple_id].size()));
  return first_slot_ids_[tuple_id] + slot_idx;
}

TExpr PlanBuilder::SlotRef(int tuple_id, int slot_idx) const {
  return ExprBuilder::SlotRef(SlotId(tuple_id, slot_idx), tuple_types_[tuple_id][slot_idx]);
}

// Sets the fields common to all plan nodes. Callers add the part belonging to their node type, and
// Limit, Conjunct and Child change the rest later.
PlanNodeSpec PlanBuilder::Node(TPlanNodeType::type type, int node_id,
                               const std::vector<int>& row_tuples) {
  PlanNodeSpec spec;
  spec.tnode.__set_node_id(node_id);
  spec.tnode.__set_node_type(type);
  spec.tnode.__set_num_children(0);
  spec.tnode.__set_limit(-1);
  spec.tnode.__set_row_tuples(std::vector<int32_t>(row_tuples.begin(), row_tuples.end()));
  // Runs parallel to row_tuples, with one flag for each tuple.
  spec.tnode.__set_nullable_tuples(std::vector<bool>(row_tuples.size(), false));
  spec.tnode.__set_compact_data(false);
  return spec;
}

PlanNodeSpec PlanBuilder::Source(int node_id, int tuple_id) {
  return Node(SOURCE_NODE_TYPE, node_id, {tuple_id});
}

// Appends a table with columns c0, c1 and so on and ties the tuple to it, so the tuple must have
// been added before.
void PlanBuilder::SetDataSourceTable(int tuple_id, const std::string& table_name) {
  TDescriptorTable& tbl = descs_.thrift();
  TTableDescriptor table;
  // The id is the table's position in the list. The other table setters number the same way, so
  // ids do not clash across table kinds.
  table.id = static_cast<int>(tbl.tableDescriptors.size());
  table.tableType = TTableType::DATA_SOURCE_TABLE;
  table.numCols = static_cast<int>(tuple_types_[tuple_id].size());
  table.numClusteringCols = 0;
  for (int i = 0; i < table.numCols; ++i) table.colNames.push_back("c" + std::to_string(i));
  // The names were pushed into the field directly, which does not mark it as present.
  table.__isset.colNames = true;
  table.tableName = table_name;
  table.dbName = "db";
  tbl.tableDescriptors.push_back(table);
  tbl.__isset.tableDescriptors = true;
  tbl.tupleDescriptors[tuple_id].__set_tableId(table.id);
}

PlanNodeSpec PlanBuilder::DataSourceScan(int node_id, int tuple_id, const TDataSource& source,
                                         const std::string& init_string) {
  PlanNodeSpec spec = Node(TPlanNodeType::DATA_SOURCE_NODE, node_id, {tuple_id});
  TDataSourceScanNode& scan = spec.tnode.data_source_node;
  scan.tuple_id = tuple_id;
  scan.data_source = source;
  scan.init_string = init_string;
  // The source's fields were filled through a reference, so the presence flag has to be set by
  // hand.
  spec.tnode.__isset.data_source_node = true;
  return spec;
}

// Families, qualifiers and encodings are three lists with one entry for each column, in the order
// of cols, and must stay the same length.
int PlanBuilder::SetHBaseTable(int tuple_id, const std::string& hbase_table_name,
                               const std::vector<HBaseColumnSpec>& cols) {
  TDescriptorTable& tbl = descs_.thrift();
  TTableDescriptor table;
  table.id = static_cast<int>(tbl.tableDescriptors.size());
  table.tableType = TTableType::HBASE_TABLE;
  table.numCols = static_cast<int>(cols.size());
  table.numClusteringCols = 1;
  std::vector<std::string> names;
  THBaseTable hbase;
  hbase.tableName = hbase_table_name;
  for (const HBaseColumnSpec& col : cols) {
    // An empty qualifier marks the row key, named "key". Other names join both parts: family d
    // with qualifier x gives d_x.
    names.push_back(col.qualifier.empty() ? "key" : col.family + "_" + col.qualifier);
    hbase.families.push_back(col.family);
    hbase.qualifiers.push_back(col.qualifier);
    hbase.binary_encoded.push_back(col.binary_encoded);
  }
  hbase.__isset.binary_encoded = true;
  table.__set_colNames(names);
  table.tableName = "t_" + hbase_table_name;
  table.dbName = "db";
  table.__set_hbaseTable(hbase);
  tbl.tableDescriptors.push_back(table);
  tbl.__isset.tableDescriptors = true;
  tbl.tupleDescriptors[tuple_id].__set_tableId(table.id);
  return table.id;
}

PlanNodeSpec PlanBuilder::HBaseScan(int node_id, int tuple_id, const std::string& table_name,
                                    const std::vector<THBaseFilter>& filters,
                                    int suggested_max_caching) {
  PlanNodeSpec spec = Node(TPlanNodeType::HBASE_SCAN_NODE, node_id, {tuple_id});
  THBaseScanNode& scan = spec.tnode.hbase_scan_node;
  scan.tuple_id = tuple_id;
  scan.table_name = table_name;
  // Empty filters and a negative caching value leave their fields unset, which differs from
  // setting an empty list or a number.
  if (!filters.empty()) scan.__set_filters(filters);
  if (suggested_max_caching >= 0) scan.__set_suggested_max_caching(suggested_max_caching);
  spec.tnode.__isset.hbase_scan_node = true;
  return spec;
}

THBaseFilter PlanBuilder::HBaseFilter(const std::string& family, const std::string& qualifier,
                                      int op, const std::string& constant) {
  THBaseFilter filter;
  filter.family = family;
  filter.qualifier = qualifier;
  filter.op_ordinal = op;
  filter.filter_constant = constant;
  return filter;
}

TScanRangeParams PlanBuilder::HBaseKeyRange(const std::string& start, const std::string& stop) {
  TScanRangeParams params;
  THBaseKeyRange range;
  // An empty key leaves that end of the range unset instead of setting it to an empty string.
  if (!start.empty()) range.__set_startKey(start);
  if (!stop.empty()) range.__set_stopKey(stop);
  params.scan_range.__set_hbase_key_range(range);
  return params;
}

PlanNodeSpec PlanBuilder::Exchange(int node_id, int tuple_id) {
  PlanNodeSpec spec = Node(TPlanNodeType::EXCHANGE_NODE, node_id, {tuple_id});
  // The rows coming in have the same single tuple as the rows going out.
  spec.tnode.exchange_node.input_row_tuples = {tuple_id};
  spec.tnode.__isset.exchange_node = true;
  return spec;
}

// A plain exchange with a sort order added. The three lists in the sort info are parallel, and the
// order of keys is the order of significance.
PlanNodeSpec PlanBuilder::MergingExchange(int node_id, int tuple_id,
                                          const std::vector<ExchangeKey>& keys,
                                          int64_t offset) const {
  PlanNodeSpec spec = Exchange(node_id, tuple_id);
  TSortInfo sort_info;
  for (const ExchangeKey& key : keys) {
    sort_info.ordering_exprs.push_back(SlotRef(tuple_id, key.slot_idx));
    sort_info.is_asc_order.push_back(key.asc);
    sort_info.nulls_first.push_back(key.nulls_first);
  }
  spec.tnode.exchange_node.__set_sort_info(sort_info);
  // A negative offset leaves the field unset, while 0 is sent as an explicit offset.
  if (offset >= 0) spec.tnode.exchange_node.__set_offset(offset);
  return spec;
}

namespace {

// Writes a node before its children, from left to right. A node J with the children A, which has a
// child B, and C becomes J, A, B, C; num_children in each node preserves the shape.
void FlattenInto(const PlanNodeSpec& spec, std::vector<TPlanNode>* nodes) {
  nodes->push_back(spec.tnode);
  for (const PlanNodeSpec& child : spec.children) FlattenInto(child, nodes);
}

}  // namespace

TPlan PlanBuilder::Flatten(const PlanNodeSpec& root) {
  TPlan plan;
  std::vector<TPlanNode> nodes;
  FlattenInto(root, &nodes);
  plan.__set_nodes(nodes);
  return plan;
}

}  // namespace orvex

// --- HDFS tables (the scan harness) ---

namespace orvex {

// Describes the table, ties the tuple to it and then adds the partitions one by one. The returned
// id can be given to AddHdfsPartition to add more.
int PlanBuilder::SetHdfsTable(int tuple_id, const HdfsTableSpec& spec) {
  TDescriptorTable& tbl = descs_.thrift();
  TTableDescriptor table;
  table.id = static_cast<int>(tbl.tableDescriptors.size());
  table.tableType = TTableType::HDFS_TABLE;
  // A negative num_cols takes the count from the tuple. Any other value stands, so a table may
  // have a different number of columns than the tuple.
  table.numCols =
      spec.num_cols >= 0 ? spec.num_cols : static_cast<int>(tuple_types_[tuple_id].size());
  table.numClusteringCols = spec.num_partition_keys;
  std::vector<std::string> names = spec.col_names;
  // Fills up missing names by position: with "id" given for three columns, the names become id,
  // c1, c2.
  for (int i = static_cast<int>(names.size()); i < table.numCols; ++i) {
    names.push_back("c" + std::to_string(i));
  }
  table.__set_colNames(names);
  table.tableName = spec.table_name;
  table.dbName = spec.db_name;
  THdfsTable hdfs;
  hdfs.hdfsBaseDir = spec.hdfs_base_dir;
  hdfs.colNames = names;
  hdfs.nullPartitionKeyValue = spec.null_partition_key_value;
  hdfs.nullColumnValue = spec.null_column_value;
  // Set only for a table that has a schema, so that other tables go out without the field.
  if (!spec.avro_schema.empty()) hdfs.__set_avroSchema(spec.avro_schema);
  table.__set_hdfsTable(hdfs);
  tbl.tableDescriptors.push_back(table);
  tbl.__isset.tableDescriptors = true;
  tbl.tupleDescriptors[tuple_id].__set_tableId(table.id);
  // Has to follow the push_back above, because AddHdfsPartition looks the table up in the list by
  // its id.
  for (const HdfsPartitionSpec& partition : spec.partitions) AddHdfsPartition(table.id, partition);
  return table.id;
}

void PlanBuilder::AddHdfsPartition(int table_id, const HdfsPartitionSpec& spec) {
  TDescriptorTable& tbl = descs_.thrift();
  TTableDescriptor* table = nullptr;
  // The pointer goes into the vector and holds only while no table is added, which is the case
  // until the end of this method.
  for (TTableDescriptor& t : tbl.tableDescriptors) {
    if (t.id == table_id) table = &t;
  }
  CHECK(table != nullptr && table->__isset.hdfsTable) << "no HDFS table " << table_id;
  THdfsPartition partition;
  partition.lineDelim = spec.line_delim;
  partition.fieldDelim = spec.field_delim;
  partition.collectionDelim = spec.collection_delim;
  partition.mapKeyDelim = spec.map_key_delim;
  partition.escapeChar = spec.escape_char;
  partition.fileFormat = spec.file_format;
  partition.__set_partitionKeyExprs(spec.key_values);
  partition.blockSize = spec.block_size;
  partition.compression = spec.compression;
  partition.__set_location(spec.location);
  partition.__set_id(spec.id);
  // Partitions are keyed by id, and a second one with the same id replaces the first. Scan ranges
  // refer to a partition by this id, so files must be registered under the same number.
  table->hdfsTable.partitions[spec.id] = partition;
}

// Slot ids serve as positions in the list. The pointer can dangle once another AddTuple makes the
// list grow, so use it before adding tuples.
TSlotDescriptor* PlanBuilder::MutableSlot(int tuple_id, int slot_idx) {
  return &descs_.thrift().slotDescriptors[SlotId(tuple_id, slot_idx)];
}

// The node names just the tuple. The table is reached through the table id that SetHdfsTable puts
// into the tuple's descriptor, so that call is needed for the same tuple.
PlanNodeSpec PlanBuilder::HdfsScan(int node_id, int tuple_id, bool compact_data) {
  PlanNodeSpec spec = Node(TPlanNodeType::HDFS_SCAN_NODE, node_id, {tuple_id});
  THdfsScanNode scan;
  scan.tuple_id = tuple_id;
  spec.tnode.__set_hdfs_scan_node(scan);
  spec.tnode.__set_compact_data(compact_data);
  return spec;
}

TExpr PlanBuilder::PartitionKeyLiteral(const ColumnType& type, const std::string& text) {
  // The text NULL gives a null for every type, strings included, so a string key with that very
  // text cannot be expressed.
  if (text == "NULL") return ExprBuilder::NullLiteral(type);
  switch (type.type) {
    case TYPE_BOOLEAN:
      // Only the exact text "true" is true; everything else, "TRUE" included, gives false.
      return ExprBuilder::BoolLiteral(text == "true");
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
      // Throws if the text does not start with a number, as does stod for the floating-point
      // types.
      return ExprBuilder::IntLiteral(type, std::stoll(text));
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
      return ExprBuilder::FloatLiteral(type, std::stod(text));
    case TYPE_STRING:
      return ExprBuilder::StringLiteral(text);
    case TYPE_DECIMAL: {
      StringParser::ParseResult result;
      // Parses by the precision and scale of the type: "1.5" at scale 2 gives the unscaled value
      // 150.
      Decimal16Value value = StringParser::StringToDecimal<int128_t>(
          text.data(), static_cast<int>(text.size()), type, &result);
      CHECK_EQ(result, StringParser::PARSE_SUCCESS) << "not a " << type.DebugString() << ": "
                                                    << text;
      // The unscaled value, big-endian two's complement in 16 bytes.
      std::string bytes(16, '\0');
      // Unsigned, so that the shifts bring in zeros while a negative value keeps its two's
      // complement bits.
      uint128_t u = static_cast<uint128_t>(value.value());
      // Fills from the last byte, taking the lowest eight bits each time: 258 ends in the bytes 01
      // 02 after fourteen zero bytes, and -1 gives sixteen bytes of ff.
      for (int i = 15; i >= 0; --i) {
        bytes[i] = static_cast<char>(u & 0xff);
        u >>= 8;
      }
      TExprNode node;
      node.__set_node_type(TExprNodeType::DECIMAL_LITERAL);
      node.__set_type(type.ToThrift());
      node.__set_num_children(0);
      TDecimalLiteral literal;
      literal.__set_value(bytes);
      node.__set_decimal_literal(literal);
      TExpr expr;
      expr.nodes.push_back(node);
      return expr;
    }
    default:
      LOG(FATAL) << "no partition-key literal of type " << type.DebugString();
      return TExpr();
  }
}

}  // namespace orvex
