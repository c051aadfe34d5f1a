// Copyright (c) the Orvex developers.

#include "runtime/descriptors.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include "exprs/expr.h"
#include "generated/Descriptors_types.h"
#include "gutil/strings/substitute.h"
#include "runtime/mem-pool.h"
#include "util/object-pool.h"

using strings::Substitute;

namespace orvex {

// Turns the planner's Thrift descriptor table into the back end's table, tuple and slot objects,
// and rejects the bad input its checks find. DescriptorTbl::Create() drives the work: tables
// first, then tuples that point at them, then slots that attach to their tuples, and last a check
// that slots do not overlap. Descriptors are allocated in the caller's ObjectPool, and the maps
// hold plain pointers to them. RowDescriptor then strings tuple descriptors together and maps
// tuple ids to row positions. GetLlvmStructFields() and LayoutMatches() relate the planner's byte
// offsets to a code-generation struct.
std::string NullIndicatorOffset::DebugString() const {
  std::stringstream out;
  // The cast makes the uint8_t mask print as a number instead of a character. The offset is
  // written before std::hex and so stays decimal: bit 4 of byte 12 prints as offset=12 mask=10.
  out << "(offset=" << byte_offset << " mask=" << std::hex << static_cast<int>(bit_mask)
      << std::dec << ")";
  return out.str();
}

std::ostream& operator<<(std::ostream& os, const NullIndicatorOffset& null_indicator) {
  return os << null_indicator.DebugString();
}

// 'type' comes in already converted, because AddSlot() has to report a bad wire type as a Status
// and a constructor cannot. The null bit becomes a mask here: bit 3 gives 1 << 3 = 8, and -1 gives
// 0, which is_nullable() reads as not nullable.
SlotDescriptor::SlotDescriptor(const TSlotDescriptor& tdesc, const ColumnType& type)
  : id_(tdesc.id),
    type_(type),
    parent_(tdesc.parent),
    col_pos_(tdesc.columnPos),
    tuple_offset_(tdesc.byteOffset),
    null_indicator_offset_(tdesc.nullIndicatorByte, tdesc.nullIndicatorBit),
    slot_idx_(tdesc.slotIdx),
    slot_size_(type.GetByteSize()),
    field_idx_(-1),
    is_materialized_(tdesc.isMaterialized),
    is_null_fn_(nullptr),
    set_not_null_fn_(nullptr),
    set_null_fn_(nullptr) {}

std::string SlotDescriptor::DebugString() const {
  std::stringstream out;
  out << "Slot(id=" << id_ << " type=" << type_.DebugString() << " col=" << col_pos_
      << " offset=" << tuple_offset_ << " null=" << null_indicator_offset_.DebugString()
      << " slot_idx=" << slot_idx_ << " field_idx=" << field_idx_ << ")";
  return out.str();
}

TableDescriptor::TableDescriptor(const TTableDescriptor& tdesc)
  : name_(tdesc.tableName),
    database_(tdesc.dbName),
    id_(tdesc.id),
    num_cols_(tdesc.numCols),
    num_clustering_cols_(tdesc.numClusteringCols),
    col_names_(tdesc.colNames) {}

std::string TableDescriptor::DebugString() const {
  std::stringstream out;
  out << "#cols=" << num_cols_ << " #clustering_cols=" << num_clustering_cols_
      << " col_names=[";
  for (size_t i = 0; i < col_names_.size(); ++i) {
    if (i > 0) out << ":";
    out << col_names_[i];
  }
  out << "]";
  return out.str();
}

HdfsPartitionDescriptor::HdfsPartitionDescriptor(const THdfsPartition& tpartition, int64_t id)
  : line_delim_(tpartition.lineDelim),
    field_delim_(tpartition.fieldDelim),
    collection_delim_(tpartition.collectionDelim),
    escape_char_(tpartition.escapeChar),
    block_size_(tpartition.blockSize),
    location_(tpartition.location),
    compression_(tpartition.compression),
    id_(id),
    exprs_prepared_(false),
    file_format_(tpartition.fileFormat) {}

// Keeps the key expressions in the order of the wire list. The first one that fails ends the loop,
// leaving the earlier ones in partition_key_values_, so a partition whose Init() failed must not
// be used.
Status HdfsPartitionDescriptor::Init(const THdfsPartition& tpartition, ObjectPool* pool) {
  for (const TExpr& texpr : tpartition.partitionKeyExprs) {
    Expr* expr;
    Status status = Expr::CreateExprTree(pool, texpr, &expr);
    if (!status.ok()) {
      // Wraps the error so that it names the partition; the expression's own message does not know
      // which one it belongs to.
      return Status(Substitute("partition $0: bad partition key: $1", id_,
                               status.GetErrorMsg()));
    }
    partition_key_values_.push_back(expr);
  }
  return Status::OK;
}

Status HdfsPartitionDescriptor::PrepareExprs(RuntimeState* state) {
  // The scan and the table sink both prepare the partitions they touch; the
  // second caller gets the first caller's result, an error included.
  if (!exprs_prepared_) {
    // Set before the outcome is known, so a failed Prepare is not retried. Later calls ignore
    // their 'state' and return the stored status.
    exprs_prepared_ = true;
    // The keys are constant expressions that read no input row, hence the empty RowDescriptor.
    prepare_status_ = Expr::Prepare(partition_key_values_, state, RowDescriptor(), true);
  }
  return prepare_status_;
}

std::string HdfsPartitionDescriptor::DebugString() const {
  std::stringstream out;
  out << " file_format=" << static_cast<int>(file_format_) << "'"
      << " line_delim='" << line_delim_ << "'"
      << " field_delim='" << field_delim_ << "'"
      << " coll_delim='" << collection_delim_ << "'"
      << " escape_char='" << escape_char_ << "')";
  return out.str();
}

HdfsTableDescriptor::HdfsTableDescriptor(const TTableDescriptor& tdesc)
  : TableDescriptor(tdesc),
    hdfs_base_dir_(tdesc.hdfsTable.hdfsBaseDir),
    null_partition_key_value_(tdesc.hdfsTable.nullPartitionKeyValue),
    null_column_value_(tdesc.hdfsTable.nullColumnValue),
    avro_schema_(tdesc.hdfsTable.__isset.avroSchema ? tdesc.hdfsTable.avroSchema : "") {}

// '*result' is assigned on success alone, so a caller must look at the status before using it.
Status HdfsTableDescriptor::Create(const TTableDescriptor& tdesc, ObjectPool* pool,
                                   HdfsTableDescriptor** result) {
  if (!tdesc.__isset.hdfsTable) {
    return Status(Substitute("HDFS table $0 without its HDFS description", tdesc.id));
  }
  // Handed to the pool before the partitions are built: the early return below then leaves the
  // table with an owner.
  HdfsTableDescriptor* table = pool->Add(new HdfsTableDescriptor(tdesc));
  for (const auto& entry : tdesc.hdfsTable.partitions) {
    HdfsPartitionDescriptor* partition =
        pool->Add(new HdfsPartitionDescriptor(entry.second, entry.second.id));
    RETURN_IF_ERROR(partition->Init(entry.second, pool));
    // Reached after Init() succeeded, so the map holds fully built partitions. The key is the wire
    // map's key, and GetPartition() searches by that.
    table->partition_descriptors_[entry.first] = partition;
  }
  *result = table;
  return Status::OK;
}

HdfsPartitionDescriptor* HdfsTableDescriptor::GetPartition(int64_t partition_id) const {
  auto it = partition_descriptors_.find(partition_id);
  return it == partition_descriptors_.end() ? nullptr : it->second;
}

std::string HdfsTableDescriptor::DebugString() const {
  std::stringstream out;
  out << "HdfsTable(" << TableDescriptor::DebugString() << " hdfs_base_dir='"
      << hdfs_base_dir_ << "'"
      << " partitions=[";
  bool first = true;
  // A std::map iterates by ascending key, so the output order is stable between runs.
  for (const auto& entry : partition_descriptors_) {
    if (!first) out << ",";
    first = false;
    out << " (id: " << entry.first << ", partition: " << entry.second->DebugString() << ")";
  }
  out << "]"
      << " null_partition_key_value='" << null_partition_key_value_ << "'"
      << " null_column_value='" << null_column_value_ << "'";
  return out.str();
}

// Indexes the qualifiers and the flags by the position of the family without looking at their
// sizes. Create() must have compared the lengths first, which is why this constructor is private.
HBaseTableDescriptor::HBaseTableDescriptor(const TTableDescriptor& tdesc)
  : TableDescriptor(tdesc), table_name_(tdesc.hbaseTable.tableName) {
  const THBaseTable& hbase = tdesc.hbaseTable;
  for (size_t i = 0; i < hbase.families.size(); ++i) {
    // The flags are optional as a whole. When they are absent the && stops before indexing the
    // list, and each column counts as not binary-encoded.
    bool binary_encoded = hbase.__isset.binary_encoded && hbase.binary_encoded[i];
    cols_.emplace_back(hbase.families[i], hbase.qualifiers[i], binary_encoded);
  }
}

// Unlike the HDFS variant this takes no pool: the caller receives a bare new object and must give
// it an owner, as AddTable() does.
Status HBaseTableDescriptor::Create(const TTableDescriptor& tdesc,
                                    HBaseTableDescriptor** result) {
  if (!tdesc.__isset.hbaseTable) {
    return Status(Substitute("HBase table $0 without its HBase description", tdesc.id));
  }
  const THBaseTable& hbase = tdesc.hbaseTable;
  if (hbase.qualifiers.size() != hbase.families.size() ||
      (hbase.__isset.binary_encoded && hbase.binary_encoded.size() != hbase.families.size())) {
    // When the flags are absent the message gives the family count in their place, so that only
    // real mismatches show. Three families, two qualifiers and no flags read "3 families, 2
    // qualifiers and 3 binary-encoded flags".
    return Status(Substitute(
        "HBase table $0: $1 families, $2 qualifiers and $3 binary-encoded flags", tdesc.id,
        hbase.families.size(), hbase.qualifiers.size(),
        hbase.__isset.binary_encoded ? hbase.binary_encoded.size() : hbase.families.size()));
  }
  *result = new HBaseTableDescriptor(tdesc);
  return Status::OK;
}

std::string HBaseTableDescriptor::DebugString() const {
  std::stringstream out;
  out << "HBaseTable(" << TableDescriptor::DebugString() << " table=" << table_name_
      << " cols=[";
  for (size_t i = 0; i < cols_.size(); ++i) {
    if (i > 0) out << " ";
    out << cols_[i].family << ":" << cols_[i].qualifier << ":"
        << (cols_[i].binary_encoded ? 1 : 0);
  }
  out << "])";
  return out.str();
}

std::string DataSourceTableDescriptor::DebugString() const {
  return "DataSourceTable(" + TableDescriptor::DebugString() + ")";
}

// Starts without slots. AddSlot() fills the lists and the materialized count afterwards, so
// anything derived from them is valid only once all slots have arrived.
TupleDescriptor::TupleDescriptor(const TTupleDescriptor& tdesc,
                                 const TableDescriptor* table_desc)
  : id_(tdesc.id),
    table_desc_(table_desc),
    byte_size_(tdesc.byteSize),
    num_null_bytes_(tdesc.numNullBytes),
    num_materialized_slots_(0),
    llvm_struct_(nullptr) {}

// Keeps the three views of the slots in step: slots_ takes each slot, while the count and
// string_slots_ take materialized ones. Code that walks string_slots_ can therefore use the
// offsets without testing is_materialized().
void TupleDescriptor::AddSlot(SlotDescriptor* slot) {
  slots_.push_back(slot);
  if (!slot->is_materialized()) return;
  ++num_materialized_slots_;
  if (slot->type().type == TYPE_STRING) string_slots_.push_back(slot);
}

// Sorts the materialized slots by offset and sweeps once, so comparing each slot with the end of
// the one before it is enough. With 1 null byte, a 4-byte slot at offset 4 moves free_from from 1
// to 8; a next slot at offset 6 is then an error, one at 8 is not. Gaps are allowed, since padding
// is normal.
Status TupleDescriptor::CheckSlotPlacement() const {
  // Slots that share bytes with each other or with the null indicators would
  // overwrite each other's values, a string's pointer among them, and a
  // reader would follow the damaged pointer anywhere.
  std::vector<const SlotDescriptor*> placed;
  for (const SlotDescriptor* slot : slots_) {
    if (slot->is_materialized()) placed.push_back(slot);
  }
  std::sort(placed.begin(), placed.end(), [](const SlotDescriptor* a, const SlotDescriptor* b) {
    return a->tuple_offset() < b->tuple_offset();
  });
  // First byte not yet claimed. It is 64 bits wide so that offset plus size cannot overflow.
  int64_t free_from = num_null_bytes_;
  const SlotDescriptor* previous = nullptr;
  for (const SlotDescriptor* slot : placed) {
    if (slot->tuple_offset() < free_from) {
      // No slot has been passed yet, so the clash can only be with the null-indicator bytes.
      if (previous == nullptr) {
        return Status(Substitute(
            "slot $0 at offset $1 overlaps the $2 null-indicator bytes of tuple $3", slot->id(),
            slot->tuple_offset(), num_null_bytes_, id_));
      }
      return Status(Substitute("slot $0 at offset $1 overlaps slot $2 at offset $3 in tuple $4",
                               slot->id(), slot->tuple_offset(), previous->id(),
                               previous->tuple_offset(), id_));
    }
    // Uses GetSlotSize(), the width in the tuple, and not slot_size(), which is 0 for STRING and
    // would hide an overlap with the string's 16 bytes.
    free_from = static_cast<int64_t>(slot->tuple_offset()) + slot->type().GetSlotSize();
    previous = slot;
  }
  return Status::OK;
}

// Example: with 1 null byte and two materialized slots whose slot_idx() are 1 and 0, there are 3
// fields, and the slots get field indexes 2 and 1. Needs the complete slot list, because the
// materialized count fixes the number of fields.
bool TupleDescriptor::GetLlvmStructFields(std::vector<ColumnType>* fields) {
  const int num_fields = num_null_bytes_ + num_materialized_slots_;
  // Everything starts as a null byte and slot types overwrite their places. On success no slot
  // place keeps the filler: n materialized slots on n distinct places fill them all.
  fields->assign(num_fields, ColumnType(TYPE_TINYINT));
  std::vector<bool> taken(num_fields, false);
  for (SlotDescriptor* slot : slots_) {
    if (!slot->is_materialized()) continue;
    // Widened before adding, so a huge slot index fails the range test below instead of wrapping
    // around.
    int64_t field_idx = static_cast<int64_t>(slot->slot_idx()) + num_null_bytes_;
    // The slot indexes come from the planner: two slots on one field, or a
    // field past the end, mean the planner's layout is not the struct's.
    if (slot->slot_idx() < 0 || field_idx >= num_fields || taken[field_idx]) {
      // Slots handled earlier in the loop already have an index, so all are reset; a half-numbered
      // tuple would look laid out to field_idx() callers.
      for (SlotDescriptor* s : slots_) s->field_idx_ = -1;
      fields->clear();
      return false;
    }
    taken[field_idx] = true;
    slot->field_idx_ = static_cast<int>(field_idx);
    (*fields)[field_idx] = slot->type();
  }
  return true;
}

// Example: a TINYINT null byte and an INT laid out naturally give size 8 and offsets 0 and 4. That
// matches a planner tuple of 8 bytes with the slot at 4, but not a 5-byte tuple with the slot at
// 1.
bool TupleDescriptor::LayoutMatches(int64_t struct_size,
                                    const std::vector<int64_t>& field_offsets) const {
  if (struct_size != byte_size_) return false;
  for (const SlotDescriptor* slot : slots_) {
    if (!slot->is_materialized()) continue;
    int field_idx = slot->field_idx();
    DCHECK_GE(field_idx, 0);
    // Repeats the lower bound because DCHECK does nothing in release builds; there, a slot without
    // a field counts as a mismatch.
    if (field_idx < 0 || field_idx >= static_cast<int>(field_offsets.size()) ||
        field_offsets[field_idx] != slot->tuple_offset()) {
      return false;
    }
  }
  return true;
}

std::string TupleDescriptor::DebugString() const {
  std::stringstream out;
  out << "Tuple(id=" << id_ << " size=" << byte_size_ << " slots=[";
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (i > 0) out << ", ";
    out << slots_[i]->DebugString();
  }
  out << "])";
  return out.str();
}

// The order of the loops matters. AddTuple() resolves table ids and AddSlot() resolves parent
// tuples, so what they refer to must be registered already, and overlaps can be judged only when a
// tuple has all its slots. The first error stops the build; what was made so far stays in the
// pool.
Status DescriptorTbl::Create(ObjectPool* pool, const TDescriptorTable& thrift_tbl,
                             DescriptorTbl** tbl) {
  *tbl = pool->Add(new DescriptorTbl());
  for (const TTableDescriptor& tdesc : thrift_tbl.tableDescriptors) {
    RETURN_IF_ERROR((*tbl)->AddTable(tdesc, pool));
  }
  // The planner numbers tuples from 0, and row descriptors index an array
  // by tuple id: ids are bounded by the table's size, not by what an id
  // can hold.
  const int64_t num_tuples = static_cast<int64_t>(thrift_tbl.tupleDescriptors.size());
  for (const TTupleDescriptor& tdesc : thrift_tbl.tupleDescriptors) {
    // Three tuples may use ids 0, 1 and 2; id 3 is refused. Without this bound one large id would
    // make RowDescriptor::InitTupleIdxMap() allocate an array of that size. AddTuple() refuses
    // negative and repeated ids.
    if (tdesc.id >= num_tuples) {
      return Status(Substitute("tuple id $0 in a descriptor table of $1 tuples", tdesc.id,
                               num_tuples));
    }
    RETURN_IF_ERROR((*tbl)->AddTuple(tdesc, pool));
  }
  for (const TSlotDescriptor& tdesc : thrift_tbl.slotDescriptors) {
    RETURN_IF_ERROR((*tbl)->AddSlot(tdesc, pool));
  }
  for (const auto& entry : (*tbl)->tuple_desc_map_) {
    RETURN_IF_ERROR(entry.second->CheckSlotPlacement());
  }
  return Status::OK;
}

// The descriptor enters the map as the last step, so a table that fails a check cannot be found by
// id.
Status DescriptorTbl::AddTable(const TTableDescriptor& tdesc, ObjectPool* pool) {
  if (tbl_desc_map_.count(tdesc.id) > 0) {
    return Status(Substitute("repeated table id $0 in descriptor table", tdesc.id));
  }
  // Clustering columns are counted among the columns, so the two numbers may be equal but the
  // clustering count may not be larger.
  if (tdesc.numCols < 0 || tdesc.numClusteringCols < 0 ||
      tdesc.numClusteringCols > tdesc.numCols) {
    return Status(Substitute("table $0: $1 columns of which $2 clustering columns", tdesc.id,
                             tdesc.numCols, tdesc.numClusteringCols));
  }
  // Scanners and sinks index the names by column position.
  if (tdesc.__isset.colNames && static_cast<int64_t>(tdesc.colNames.size()) != tdesc.numCols) {
    return Status(Substitute("table $0: $1 column names for $2 columns", tdesc.id,
                             tdesc.colNames.size(), tdesc.numCols));
  }
  TableDescriptor* desc;
  switch (tdesc.tableType) {
    case TTableType::HDFS_TABLE: {
      HdfsTableDescriptor* hdfs;
      RETURN_IF_ERROR(HdfsTableDescriptor::Create(tdesc, pool, &hdfs));
      desc = hdfs;
      break;
    }
    case TTableType::HBASE_TABLE: {
      HBaseTableDescriptor* hbase;
      RETURN_IF_ERROR(HBaseTableDescriptor::Create(tdesc, &hbase));
      // Create() left the object without an owner; the pool takes it here.
      desc = pool->Add(hbase);
      break;
    }
    case TTableType::DATA_SOURCE_TABLE:
      desc = pool->Add(new DataSourceTableDescriptor(tdesc));
      break;
    default:
      return Status(Substitute("invalid table type: $0", static_cast<int>(tdesc.tableType)));
  }
  tbl_desc_map_[tdesc.id] = desc;
  return Status::OK;
}

Status DescriptorTbl::AddTuple(const TTupleDescriptor& tdesc, ObjectPool* pool) {
  // Row descriptors index a table of tuple ids.
  if (tdesc.id < 0) return Status(Substitute("invalid tuple id $0", tdesc.id));
  if (tuple_desc_map_.count(tdesc.id) > 0) {
    return Status(Substitute("repeated tuple id $0 in descriptor table", tdesc.id));
  }
  // Both bounds are inclusive: a tuple of 0 bytes is valid, and so is one made up of
  // null-indicator bytes alone.
  if (tdesc.byteSize < 0 || tdesc.numNullBytes < 0 || tdesc.numNullBytes > tdesc.byteSize) {
    return Status(Substitute("tuple $0: $1 bytes of which $2 null-indicator bytes", tdesc.id,
                             tdesc.byteSize, tdesc.numNullBytes));
  }
  // Tuples are allocated from memory pools, one allocation each.
  if (tdesc.byteSize > MemPool::MAX_CHUNK_SIZE) {
    return Status(Substitute("tuple $0: $1 bytes, more than the $2 of one memory-pool chunk",
                             tdesc.id, tdesc.byteSize, MemPool::MAX_CHUNK_SIZE));
  }
  const TableDescriptor* table = nullptr;
  // The table is optional. A tuple without one keeps a null table_desc(), whereas an id that is
  // given but not found is an error.
  if (tdesc.__isset.tableId) {
    table = GetTableDescriptor(tdesc.tableId);
    if (table == nullptr) {
      return Status(Substitute("tuple $0: unknown table id $1", tdesc.id, tdesc.tableId));
    }
  }
  tuple_desc_map_[tdesc.id] = pool->Add(new TupleDescriptor(tdesc, table));
  return Status::OK;
}

// All checks come before the slot is created, so a rejected slot reaches neither the map nor its
// parent's lists. The parent must be registered first, since its sizes bound the null bit and the
// offset.
Status DescriptorTbl::AddSlot(const TSlotDescriptor& tdesc, ObjectPool* pool) {
  if (slot_desc_map_.count(tdesc.id) > 0) {
    return Status(Substitute("repeated slot id $0 in descriptor table", tdesc.id));
  }
  TupleDescriptor* parent = GetTupleDescriptor(tdesc.parent);
  if (parent == nullptr) return Status("unknown tid in slot descriptor msg");
  ColumnType type;
  Status status = ColumnType::FromThrift(tdesc.slotType, true, &type);
  if (!status.ok()) {
    return Status(Substitute("slot $0: $1", tdesc.id, status.GetErrorMsg()));
  }
  // A NULL-typed value has no storage, and nothing can read, compare or
  // hash one in a tuple.
  if (tdesc.isMaterialized && type.type == TYPE_NULL) {
    return Status(Substitute("slot $0: column type NULL cannot be stored in a tuple", tdesc.id));
  }
  // A bit of -1 marks a slot that is not nullable, and its byte number is then not examined. Other
  // values are checked for unmaterialized slots too.
  if (tdesc.nullIndicatorBit != -1) {
    // The mask is 8 bits wide: bit 8 would shift to 256, be cut to 0 and make the slot look not
    // nullable. With 2 null-indicator bytes, the valid byte numbers are 0 and 1.
    if (tdesc.nullIndicatorBit < 0 || tdesc.nullIndicatorBit > 7 ||
        tdesc.nullIndicatorByte < 0 || tdesc.nullIndicatorByte >= parent->num_null_bytes()) {
      return Status(Substitute(
          "slot $0: null bit $1 of byte $2 outside the $3 null-indicator bytes of tuple $4",
          tdesc.id, tdesc.nullIndicatorBit, tdesc.nullIndicatorByte, parent->num_null_bytes(),
          parent->id()));
    }
  }
  // A slot the planner did not materialize has no place in the tuple.
  if (tdesc.isMaterialized &&
      (tdesc.byteOffset < 0 ||
       static_cast<int64_t>(tdesc.byteOffset) + type.GetSlotSize() > parent->byte_size())) {
    // Example: in a 16-byte tuple a STRING slot, 16 bytes wide, fits at offset 0 because 0 + 16 =
    // 16, while offset 8 would end at 24 and is refused.
    return Status(Substitute("slot $0: $1 bytes at offset $2 outside the $3 bytes of tuple $4",
                             tdesc.id, type.GetSlotSize(), tdesc.byteOffset,
                             parent->byte_size(), parent->id()));
  }
  SlotDescriptor* slot = pool->Add(new SlotDescriptor(tdesc, type));
  slot_desc_map_[tdesc.id] = slot;
  parent->AddSlot(slot);
  return Status::OK;
}

namespace {

// Uses find() because operator[] would insert an entry for a missing id, and cannot be called on a
// const map. The mapped type has to be a pointer for the nullptr result.
template <typename Map>
typename Map::mapped_type FindOrNull(const Map& map, int id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

TableDescriptor* DescriptorTbl::GetTableDescriptor(int id) const {
  return FindOrNull(tbl_desc_map_, id);
}

TupleDescriptor* DescriptorTbl::GetTupleDescriptor(int id) const {
  return FindOrNull(tuple_desc_map_, id);
}

SlotDescriptor* DescriptorTbl::GetSlotDescriptor(int id) const {
  return FindOrNull(slot_desc_map_, id);
}

void DescriptorTbl::GetTupleDescs(std::vector<TupleDescriptor*>* descs) const {
  descs->clear();
  for (const auto& entry : tuple_desc_map_) descs->push_back(entry.second);
}

std::string DescriptorTbl::DebugString() const {
  std::stringstream out;
  out << "tuples:\n";
  for (const auto& entry : tuple_desc_map_) out << entry.second->DebugString() << "\n";
  return out.str();
}

// The two vectors are parallel: nullable_tuples[i] describes the tuple at row position i, which is
// also the index TupleIsNullable() takes.
RowDescriptor::RowDescriptor(const DescriptorTbl& desc_tbl,
                             const std::vector<int32_t>& row_tuples,
                             const std::vector<bool>& nullable_tuples)
  : tuple_idx_nullable_map_(nullable_tuples) {
  DCHECK_EQ(nullable_tuples.size(), row_tuples.size());
  for (int32_t id : row_tuples) {
    tuple_desc_map_.push_back(desc_tbl.GetTupleDescriptor(id));
    DCHECK(tuple_desc_map_.back() != nullptr);
  }
  InitTupleIdxMap();
}

RowDescriptor::RowDescriptor(const std::vector<TupleDescriptor*>& tuple_descs,
                             const std::vector<bool>& nullable_tuples)
  : tuple_desc_map_(tuple_descs), tuple_idx_nullable_map_(nullable_tuples) {
  DCHECK_EQ(nullable_tuples.size(), tuple_descs.size());
  InitTupleIdxMap();
}

// Inverts the row's tuple list into an array indexed by tuple id. A row of tuples 2 and 0 has a
// largest id of 2 and gives [1, -1, 0]. If a tuple occurs twice, its last position wins. An empty
// list still gives one entry, -1, whereas a default-constructed row does not run this and has an
// empty array.
void RowDescriptor::InitTupleIdxMap() {
  int max_id = 0;
  for (const TupleDescriptor* desc : tuple_desc_map_) max_id = std::max(max_id, desc->id());
  tuple_idx_map_.assign(max_id + 1, -1);
  for (size_t i = 0; i < tuple_desc_map_.size(); ++i) {
    tuple_idx_map_[tuple_desc_map_[i]->id()] = static_cast<int>(i);
  }
}

// Nullable tuples count in full, so this is the size of a row in which all tuples are present.
int RowDescriptor::GetRowSize() const {
  int size = 0;
  for (const TupleDescriptor* desc : tuple_desc_map_) size += desc->byte_size();
  return size;
}

// In a row of tuples 2 and 0, id 1 gives -1 and id 2 gives 0. The range is checked in debug builds
// only, so callers must keep to it.
int RowDescriptor::GetTupleIdx(int id) const {
  DCHECK_GE(id, 0);
  DCHECK_LT(id, static_cast<int>(tuple_idx_map_.size())) << "RowDescriptor: " << DebugString();
  return tuple_idx_map_[id];
}

// Takes a row position, not a tuple id. A result of GetTupleIdx() must be compared with
// INVALID_IDX before it is passed on.
bool RowDescriptor::TupleIsNullable(int tuple_idx) const {
  DCHECK_LT(tuple_idx, static_cast<int>(tuple_idx_nullable_map_.size()));
  return tuple_idx_nullable_map_[tuple_idx];
}

// Nullability is not part of the output; a receiver that rebuilds the row needs those flags
// separately.
void RowDescriptor::ToThrift(std::vector<int32_t>* row_tuples) const {
  row_tuples->clear();
  for (const TupleDescriptor* desc : tuple_desc_map_) row_tuples->push_back(desc->id());
}

bool RowDescriptor::IsPrefixOf(const RowDescriptor& other_desc) const {
  // Must come first: std::equal reads as many elements from the other row as this one has, and
  // would run past a shorter one. An empty row is a prefix of any row.
  if (tuple_desc_map_.size() > other_desc.tuple_desc_map_.size()) return false;
  return std::equal(tuple_desc_map_.begin(), tuple_desc_map_.end(),
                    other_desc.tuple_desc_map_.begin());
}

bool RowDescriptor::Equals(const RowDescriptor& other_desc) const {
  // Compares pointers, so rows built from two separate descriptor tables differ even if their
  // tuples have the same ids and layout.
  return tuple_desc_map_ == other_desc.tuple_desc_map_;
}

std::string RowDescriptor::DebugString() const {
  std::stringstream out;
  for (const TupleDescriptor* desc : tuple_desc_map_) out << desc->DebugString() << "\n";
  return out.str();
}

}  // namespace orvex
