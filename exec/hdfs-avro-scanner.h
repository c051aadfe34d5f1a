// Copyright (c) the Orvex developers.
//
// The scanner of Avro object container files. The header range, the split
// rule, the sync markers and the recovery from bad blocks are the base's.
// The file's record schema is matched to the table's by field name: file
// fields the table lacks are read and dropped, table fields the file lacks
// take their defaults through the file's template tuple. Blocks are stored
// plain, deflated or snappy-compressed.
//
// Records are decoded by an interpreted decoder driven by the file's schema
// elements, or, for files whose schema equals the table's, by one generated
// from the table's schema. Both call the same readers, which check every
// value against the end of the block's bytes: a corrupt block is an error
// of that block, never a read outside it.

#ifndef ORVEX_EXEC_HDFS_AVRO_SCANNER_H
#define ORVEX_EXEC_HDFS_AVRO_SCANNER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avro-schema/avro-schema.h"
#include "exec/base-sequence-scanner.h"
#include "runtime/types.h"

namespace llvm {
class Function;
}

namespace orvex {

class Expr;
class LlvmCodeGen;
class MemPool;
class SlotDescriptor;
class Tuple;
class TupleRow;

class HdfsAvroScanner : public BaseSequenceScanner {
 public:
  static const uint8_t AVRO_VERSION_HEADER[4];
  static const std::string AVRO_SCHEMA_KEY;
  static const std::string AVRO_CODEC_KEY;
  static const std::string AVRO_NULL_CODEC;
  static const std::string AVRO_SNAPPY_CODEC;
  static const std::string AVRO_DEFLATE_CODEC;
  static const char* LLVM_CLASS_NAME;

  // One counted reference to a schema.
  class ScopedAvroSchemaT {
   public:
    explicit ScopedAvroSchemaT(avro_schema_t s = nullptr) : schema_(s) {}
    ScopedAvroSchemaT(const ScopedAvroSchemaT& other)
      : schema_(avro_schema_incref(other.schema_)) {}
    ~ScopedAvroSchemaT() { avro_schema_decref(schema_); }
    ScopedAvroSchemaT& operator=(avro_schema_t s) {
      if (s != schema_) {
        avro_schema_decref(schema_);
        schema_ = s;
      }
      return *this;
    }
    ScopedAvroSchemaT& operator=(const ScopedAvroSchemaT& other) {
      if (this != &other) {
        avro_schema_t s = avro_schema_incref(other.schema_);
        avro_schema_decref(schema_);
        schema_ = s;
      }
      return *this;
    }
    avro_schema_t get() const { return schema_; }
    avro_schema_t operator->() const { return schema_; }

   private:
    avro_schema_t schema_;
  };

  // One field of the file's record.
  struct SchemaElement {
    ScopedAvroSchemaT schema;
    std::vector<SchemaElement> children;
    // -1, or the position of the "null" branch of a nullable field.
    int null_union_position = -1;
    // Null for a field that is read and dropped.
    const SlotDescriptor* slot_desc = nullptr;
  };

  struct AvroFileHeader : public FileHeader {
    std::vector<SchemaElement> schema;
    Tuple* template_tuple = nullptr;
    bool schemas_match = false;
  };

  HdfsAvroScanner(HdfsScanNode* scan_node, RuntimeState* state);
  ~HdfsAvroScanner() override;

  void Close() override;

  // The generated record decoder over 'conjuncts', or null.
  static llvm::Function* Codegen(HdfsScanNode* scan_node, const std::vector<Expr*>& conjuncts);

  // The element of one field type: a nullable union becomes its non-null
  // branch with the null branch's position.
  static SchemaElement ConvertSchema(avro_schema_t schema);

  // Decodes 'max_tuples' records into tuples; returns how many passed the
  // conjuncts, or -1 with parse_status_ set when the block is corrupt.
  int DecodeAvroData(int max_tuples, MemPool* pool, uint8_t** data, Tuple* tuple,
                     TupleRow* tuple_row);
  // One record into 'tuple'; false when the block is corrupt.
  bool MaterializeTuple(MemPool* pool, uint8_t** data, Tuple* tuple);

  // Sets '*is_not_null' to whether the value that follows is not null;
  // false when the branch byte is missing or not 0 or 2.
  bool ReadUnionType(int null_union_position, uint8_t** data, bool* is_not_null);
  // Each consumes one value (skipped without 'write_slot'); false when the
  // block is corrupt.
  bool ReadAvroBoolean(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                       MemPool* pool);
  bool ReadAvroInt32(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                     MemPool* pool);
  bool ReadAvroInt64(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                     MemPool* pool);
  bool ReadAvroFloat(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                     MemPool* pool);
  bool ReadAvroDouble(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                      MemPool* pool);
  bool ReadAvroString(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                      MemPool* pool);
  bool ReadAvroDecimal(int slot_byte_size, uint8_t** data, bool write_slot, void* slot,
                       MemPool* pool);

  // 'value' into a numeric slot of 'type' (INT, BIGINT, FLOAT or DOUBLE),
  // converted as resolution allows.
  template <typename T>
  static void WriteNumber(PrimitiveType type, T value, void* slot);

  // The end of the current block's record bytes (for tests of the readers).
  void set_data_end(const uint8_t* end) { data_end_ = end; }
  const Status& decode_status() const { return parse_status_; }

 protected:
  FileHeader* AllocateFileHeader() override;
  Status ReadFileHeader() override;
  Status InitNewRange() override;
  Status ProcessRange() override;
  THdfsFileFormat::type file_format() const override { return THdfsFileFormat::AVRO; }

 private:
  typedef int (*DecodeAvroDataFn)(HdfsAvroScanner*, int, MemPool*, uint8_t**, Tuple*,
                                  TupleRow*);

  Status ParseMetadata();
  Status ParseSchemaEntry(const uint8_t* value, int len);
  Status ResolveSchemas(avro_schema_t table_schema, avro_schema_t file_schema);
  // Only the type code is used (and a decimal's scale and precision).
  Status VerifyTypesMatch(const SlotDescriptor* slot, int avro_type, avro_schema_t decimal);
  Status WriteDefault(const SlotDescriptor* slot, avro_datum_t value);
  // A string of the header of 'len' bytes as a zig-zag length and bytes.
  Status ReadHeaderBytes(const char* what, uint8_t** bytes, int* len);

  // The out-of-line error path of the readers.
  bool DecodeError(const char* what);
  bool ReadZLong(uint8_t** data, int64_t* value);

  // The fewest bytes one record of the file takes.
  int MinRecordSize() const;

  static llvm::Function* CodegenMaterializeTuple(HdfsScanNode* scan_node, LlvmCodeGen* codegen);
  static llvm::Function* CodegenDecodeAvroData(LlvmCodeGen* codegen,
                                               llvm::Function* materialize_tuple_fn,
                                               const std::vector<Expr*>& conjuncts);

  AvroFileHeader* avro_header_;
  DecodeAvroDataFn codegend_decode_avro_data_;
  // The end of the current block's record bytes.
  const uint8_t* data_end_;
  // Strings are copied into the batch's pool rather than pointing into
  // the block.
  bool scan_node_requires_compaction_;
};

}  // namespace orvex

#endif
