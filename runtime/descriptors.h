// Copyright (c) the Orvex developers.
//
// The layouts the planner fixed for a fragment: tables, tuples, their slots
// and null bits, and the order of tuples in a row. The back end computes no
// layout; it checks what arrives (a bad descriptor table is an error, not a
// crash) and derives only what follows mechanically.
//
// 16-byte DECIMAL slots: the layout contract is the natural layout of the
// tuple's LLVM struct under the x86-64 data layout, which aligns i128 to 8
// bytes, so such a slot may start at any multiple of 8. C++ aligns __int128
// to 16: no slot is ever dereferenced as a Decimal16Value (nor, since the
// tuples of a received batch are not aligned at all, as any other type);
// slot values are read and written with memcpy (Tuple::GetSlotValue and
// SetSlotValue, or LoadSlot and StoreSlot of runtime/tuple.h).

#ifndef ORVEX_RUNTIME_DESCRIPTORS_H
#define ORVEX_RUNTIME_DESCRIPTORS_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "generated/CatalogObjects_types.h"
#include "runtime/types.h"

namespace llvm {
class Function;
class StructType;
}  // namespace llvm

namespace orvex {

class Expr;
class LlvmCodeGen;
class ObjectPool;
class RuntimeState;
class TDescriptorTable;
class TSlotDescriptor;
class TTableDescriptor;
class TTupleDescriptor;

// Where a slot's null bit lives in its tuple; mask 0 means not nullable.
struct NullIndicatorOffset {
  int byte_offset;
  uint8_t bit_mask;

  // Bit offset -1 gives mask 0.
  NullIndicatorOffset(int byte_offset, int bit_offset)
    : byte_offset(byte_offset),
      bit_mask(bit_offset == -1 ? 0 : static_cast<uint8_t>(1 << bit_offset)) {}

  // "(offset=1 mask=8)"
  std::string DebugString() const;
};

std::ostream& operator<<(std::ostream& os, const NullIndicatorOffset& null_indicator);

class TupleDescriptor;

class SlotDescriptor {
 public:
  int id() const { return id_; }
  const ColumnType& type() const { return type_; }
  int parent() const { return parent_; }
  int col_pos() const { return col_pos_; }
  // -1 when the planner did not place the slot (not materialized).
  int tuple_offset() const { return tuple_offset_; }
  const NullIndicatorOffset& null_indicator_offset() const { return null_indicator_offset_; }
  bool is_materialized() const { return is_materialized_; }
  bool is_nullable() const { return null_indicator_offset_.bit_mask != 0; }
  int slot_idx() const { return slot_idx_; }
  // Its type's byte size: 0 for STRING, whose slot is 16 bytes wide.
  int slot_size() const { return slot_size_; }
  // Index of the slot's field in the tuple's code-generation struct; -1 until
  // the struct's fields are laid out, and for slots not materialized.
  int field_idx() const { return field_idx_; }

  // Functions on the tuple's struct (argument "tuple") that test, set or
  // clear the slot's null bit; made once and cached. Null when the code
  // generator rejects the function. Defined with the code generator.
  llvm::Function* CodegenIsNull(LlvmCodeGen* codegen, llvm::StructType* tuple);
  llvm::Function* CodegenUpdateNull(LlvmCodeGen* codegen, llvm::StructType* tuple,
                                    bool set_null);

  // "Slot(id=0 type=INT col=1 offset=4 null=(offset=0 mask=1) slot_idx=0
  // field_idx=-1)"
  std::string DebugString() const;

 private:
  friend class DescriptorTbl;
  friend class TupleDescriptor;

  // 'type' is the checked form of the slot's wire type.
  SlotDescriptor(const TSlotDescriptor& tdesc, const ColumnType& type);

  const int id_;
  const ColumnType type_;
  const int parent_;
  const int col_pos_;
  const int tuple_offset_;
  const NullIndicatorOffset null_indicator_offset_;
  const int slot_idx_;
  const int slot_size_;
  int field_idx_;
  const bool is_materialized_;

  llvm::Function* is_null_fn_;
  llvm::Function* set_not_null_fn_;
  llvm::Function* set_null_fn_;
};

class TableDescriptor {
 public:
  explicit TableDescriptor(const TTableDescriptor& tdesc);
  virtual ~TableDescriptor() {}

  const std::string& name() const { return name_; }
  const std::string& database() const { return database_; }
  int id() const { return id_; }
  int num_cols() const { return num_cols_; }
  int num_clustering_cols() const { return num_clustering_cols_; }
  const std::vector<std::string>& col_names() const { return col_names_; }

  // Partition columns come first.
  bool IsClusteringCol(const SlotDescriptor* slot_desc) const {
    return slot_desc->col_pos() < num_clustering_cols_;
  }

  // "#cols=2 #clustering_cols=1 col_names=[a:b]"
  virtual std::string DebugString() const;

 protected:
  std::string name_;
  std::string database_;
  int id_;
  int num_cols_;
  int num_clustering_cols_;
  std::vector<std::string> col_names_;
};

// One partition of an HDFS table: its file format and text delimiters, and
// the values of its partition keys as constant expressions.
class HdfsPartitionDescriptor {
 public:
  char line_delim() const { return line_delim_; }
  char field_delim() const { return field_delim_; }
  char collection_delim() const { return collection_delim_; }
  char escape_char() const { return escape_char_; }
  int block_size() const { return block_size_; }
  const std::string& location() const { return location_; }
  THdfsCompression::type compression() const { return compression_; }
  int64_t id() const { return id_; }
  THdfsFileFormat::type file_format() const { return file_format_; }
  const std::vector<Expr*>& partition_key_values() const { return partition_key_values_; }

  // Prepares the key expressions once; the scan and the table sink both
  // call it. A later call returns the first call's result.
  Status PrepareExprs(RuntimeState* state);

  // " file_format=0' line_delim='\n' field_delim=',' coll_delim='' escape_char='\\')"
  std::string DebugString() const;

 private:
  friend class HdfsTableDescriptor;
  friend class HdfsPartitionDescriptorTest;

  HdfsPartitionDescriptor(const THdfsPartition& tpartition, int64_t id);
  // Builds the key expressions into 'pool'.
  Status Init(const THdfsPartition& tpartition, ObjectPool* pool);

  char line_delim_;
  char field_delim_;
  char collection_delim_;
  char escape_char_;
  int block_size_;
  std::string location_;
  THdfsCompression::type compression_;
  int64_t id_;
  bool exprs_prepared_;
  Status prepare_status_;
  std::vector<Expr*> partition_key_values_;
  THdfsFileFormat::type file_format_;
};

class HdfsTableDescriptor : public TableDescriptor {
 public:
  // Checks the HDFS part of 'tdesc' and builds the partitions into 'pool',
  // which owns them (and the result, once Create succeeds).
  static Status Create(const TTableDescriptor& tdesc, ObjectPool* pool,
                       HdfsTableDescriptor** result);

  const std::string& hdfs_base_dir() const { return hdfs_base_dir_; }
  const std::string& null_partition_key_value() const { return null_partition_key_value_; }
  const std::string& null_column_value() const { return null_column_value_; }
  const std::string& avro_schema() const { return avro_schema_; }
  const std::map<int64_t, HdfsPartitionDescriptor*>& partition_descriptors() const {
    return partition_descriptors_;
  }

  // Null for an id the table does not hold.
  HdfsPartitionDescriptor* GetPartition(int64_t partition_id) const;

  std::string DebugString() const override;

 private:
  explicit HdfsTableDescriptor(const TTableDescriptor& tdesc);

  std::string hdfs_base_dir_;
  std::string null_partition_key_value_;
  std::string null_column_value_;
  std::map<int64_t, HdfsPartitionDescriptor*> partition_descriptors_;
  std::string avro_schema_;
};

struct HBaseColumnDescriptor {
  std::string family;
  std::string qualifier;
  bool binary_encoded;

  HBaseColumnDescriptor(const std::string& family, const std::string& qualifier,
                        bool binary_encoded)
    : family(family), qualifier(qualifier), binary_encoded(binary_encoded) {}
};

class HBaseTableDescriptor : public TableDescriptor {
 public:
  // The column lists of 'tdesc' must be parallel.
  static Status Create(const TTableDescriptor& tdesc, HBaseTableDescriptor** result);

  const std::string& table_name() const { return table_name_; }
  const std::vector<HBaseColumnDescriptor>& cols() const { return cols_; }

  std::string DebugString() const override;

 private:
  explicit HBaseTableDescriptor(const TTableDescriptor& tdesc);

  std::string table_name_;
  std::vector<HBaseColumnDescriptor> cols_;
};

class DataSourceTableDescriptor : public TableDescriptor {
 public:
  explicit DataSourceTableDescriptor(const TTableDescriptor& tdesc) : TableDescriptor(tdesc) {}
  std::string DebugString() const override;
};

class TupleDescriptor {
 public:
  int id() const { return id_; }
  int byte_size() const { return byte_size_; }
  int num_null_bytes() const { return num_null_bytes_; }
  int num_materialized_slots() const { return num_materialized_slots_; }
  // In the order of the planner's slot list.
  const std::vector<SlotDescriptor*>& slots() const { return slots_; }
  // The materialized STRING slots, in the same order.
  const std::vector<SlotDescriptor*>& string_slots() const { return string_slots_; }
  // Null for a tuple of no table.
  const TableDescriptor* table_desc() const { return table_desc_; }

  // The field types of the tuple's code-generation struct: num_null_bytes()
  // TINYINTs, then each materialized slot's type at num_null_bytes() +
  // slot_idx(). Sets the slots' field_idx(). False (and no field indexes)
  // when the slot indexes do not number the materialized slots 0..n-1: such
  // a tuple gets no generated code.
  bool GetLlvmStructFields(std::vector<ColumnType>* fields);

  // Whether a struct of the fields above whose layout (under the code
  // generator's data layout) has this total size and these field offsets is
  // the planner's layout: the size is byte_size() and each materialized
  // slot's field lies at its tuple_offset(). Call after
  // GetLlvmStructFields() succeeded.
  bool LayoutMatches(int64_t struct_size, const std::vector<int64_t>& field_offsets) const;

  // The LLVM struct of the tuple, made once and cached: the fields above,
  // not packed, when their natural layout under the code generator's data
  // layout is the planner's (byte_size() and every materialized slot's
  // tuple_offset()); otherwise the same fields packed with padding arrays
  // before them that place each at the planner's offset (field_idx() then
  // counts the padding; the null bytes stay fields 0..n-1). Null, and
  // nothing cached, when neither fits. Defined with the code generator.
  llvm::StructType* GenerateLlvmStruct(LlvmCodeGen* codegen);

  // "Tuple(id=0 size=16 slots=[Slot(...), Slot(...)])"
  std::string DebugString() const;

 private:
  friend class DescriptorTbl;

  TupleDescriptor(const TTupleDescriptor& tdesc, const TableDescriptor* table_desc);
  void AddSlot(SlotDescriptor* slot);
  // The materialized slots lie after the null-indicator bytes and apart.
  Status CheckSlotPlacement() const;

  const int id_;
  const TableDescriptor* const table_desc_;
  const int byte_size_;
  const int num_null_bytes_;
  int num_materialized_slots_;
  std::vector<SlotDescriptor*> slots_;
  std::vector<SlotDescriptor*> string_slots_;
  llvm::StructType* llvm_struct_;
};

class DescriptorTbl {
 public:
  // Builds the table of 'thrift_tbl' into 'pool', which owns it and every
  // descriptor. '*tbl' is set before anything is read, so it is set (to a
  // partly built table) also when an error is returned. Everything that
  // would make a later reader crash or go outside a tuple is an error:
  // unknown or repeated ids, table types other than HDFS, HBase and data
  // source, types without storage, slots or null bits outside their tuple,
  // slots that overlap each other or the null-indicator bytes,
  // column lists of the wrong length, partition keys that cannot be built.
  static Status Create(ObjectPool* pool, const TDescriptorTable& thrift_tbl,
                       DescriptorTbl** tbl);

  // Null for an id the table does not hold.
  TableDescriptor* GetTableDescriptor(int id) const;
  TupleDescriptor* GetTupleDescriptor(int id) const;
  SlotDescriptor* GetSlotDescriptor(int id) const;

  // Every tuple descriptor, in no particular order.
  void GetTupleDescs(std::vector<TupleDescriptor*>* descs) const;

  // "tuples:\n" and each tuple's DebugString on a line.
  std::string DebugString() const;

 private:
  DescriptorTbl() {}

  Status AddTable(const TTableDescriptor& tdesc, ObjectPool* pool);
  Status AddTuple(const TTupleDescriptor& tdesc, ObjectPool* pool);
  Status AddSlot(const TSlotDescriptor& tdesc, ObjectPool* pool);

  std::unordered_map<int, TableDescriptor*> tbl_desc_map_;
  std::unordered_map<int, TupleDescriptor*> tuple_desc_map_;
  std::unordered_map<int, SlotDescriptor*> slot_desc_map_;
};

// The tuples of one row of an operator's output, in row order, with which of
// them may be null. A value type: operators, batches and receivers keep
// copies. The tuple descriptors must outlive it.
class RowDescriptor {
 public:
  // The position GetTupleIdx gives a tuple the row does not hold.
  static const int INVALID_IDX = -1;

  // Looks each id up in 'desc_tbl'; an id the table does not hold is a
  // broken invariant.
  RowDescriptor(const DescriptorTbl& desc_tbl, const std::vector<int32_t>& row_tuples,
                const std::vector<bool>& nullable_tuples);
  RowDescriptor(const std::vector<TupleDescriptor*>& tuple_descs,
                const std::vector<bool>& nullable_tuples);
  RowDescriptor() {}

  const std::vector<TupleDescriptor*>& tuple_descriptors() const { return tuple_desc_map_; }

  // Sum of the tuples' byte sizes.
  int GetRowSize() const;

  // The row index of tuple 'id', -1 when the row has no such tuple; 'id'
  // must be below the largest id of the row + 1.
  int GetTupleIdx(int id) const;

  bool TupleIsNullable(int tuple_idx) const;

  // The tuple ids in row order.
  void ToThrift(std::vector<int32_t>* row_tuples) const;

  // Same tuple descriptors (the very objects) at the first indexes of
  // 'other_desc'; nullability is ignored.
  bool IsPrefixOf(const RowDescriptor& other_desc) const;
  bool Equals(const RowDescriptor& other_desc) const;

  std::string DebugString() const;

 private:
  void InitTupleIdxMap();

  std::vector<TupleDescriptor*> tuple_desc_map_;
  std::vector<bool> tuple_idx_nullable_map_;
  // Per tuple id: its row index or -1.
  std::vector<int> tuple_idx_map_;
};

}  // namespace orvex

#endif
