// Copyright (c) the Orvex developers.

#include "exec/hdfs-avro-scanner.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>

#include <avro.h>
#include <glog/logging.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>

#include "codegen/ir-functions.h"
#include "codegen/llvm-codegen.h"
#include "exec/exec-node.h"
#include "exec/hdfs-scan-node.h"
#include "exec/read-write-util.h"
#include "exec/scanner-context.inline.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/stopwatch.h"

namespace orvex {

// Scans Avro container files into row tuples. ReadFileHeader() parses the metadata, and
// ParseSchemaEntry() matches the file's schema to the table's, leaving in the header an ordered
// list of elements that says how to read each field and which slot, if any, takes it.
// InitNewRange() must run with that header before ProcessRange(), which reads one block at a time,
// decompresses it if needed and decodes its records. Decoding goes through MaterializeTuple() or a
// compiled equivalent generated from the table schema, used only when both schemas are equal.
// Decoding failures travel as a false or negative result, with the reason held in parse_status_.
const uint8_t HdfsAvroScanner::AVRO_VERSION_HEADER[4] = {'O', 'b', 'j', 1};
const std::string HdfsAvroScanner::AVRO_SCHEMA_KEY = "avro.schema";
const std::string HdfsAvroScanner::AVRO_CODEC_KEY = "avro.codec";
const std::string HdfsAvroScanner::AVRO_NULL_CODEC = "null";
const std::string HdfsAvroScanner::AVRO_SNAPPY_CODEC = "snappy";
const std::string HdfsAvroScanner::AVRO_DEFLATE_CODEC = "deflate";
// The class's type name as looked up in the LLVM module. CodegenMaterializeTuple() gives up if the
// module has no type of this name, so renaming the class or its namespace without changing this
// string turns code generation off and leaves the interpreted decoder running.
const char* HdfsAvroScanner::LLVM_CLASS_NAME = "class.orvex::HdfsAvroScanner";

namespace {

// The snappy codec's per-block checksum, not passed to the decompressor.
const int kSnappyChecksumSize = 4;

// Decides which field types a schema may hold once ConvertSchema() has unwrapped nullable unions.
// A type added here also needs a case in MaterializeTuple(), which treats unknown types as an
// error, and a correct lower bound in MinRecordSize(), whose default is one byte.
bool IsPrimitiveElementType(int type) {
  switch (type) {
    case AVRO_STRING:
    case AVRO_BYTES:
    case AVRO_DECIMAL:
    case AVRO_INT32:
    case AVRO_INT64:
    case AVRO_FLOAT:
    case AVRO_DOUBLE:
    case AVRO_BOOLEAN:
    case AVRO_NULL:
      return true;
    default:
      return false;
  }
}

// A schema parsed for one header step, released on every path.
struct ParsedSchema {
  avro_schema_t schema = nullptr;
  ~ParsedSchema() { avro_schema_decref(schema); }
};

}  // namespace

// avro_header_ stays null until ReadFileHeader() or InitNewRange() points it at the base class's
// header_, so methods that use the element list must come after one of them.
HdfsAvroScanner::HdfsAvroScanner(HdfsScanNode* scan_node, RuntimeState* state)
  : BaseSequenceScanner(scan_node, state),
    avro_header_(nullptr),
    codegend_decode_avro_data_(nullptr),
    data_end_(nullptr),
    scan_node_requires_compaction_(scan_node->requires_compaction()) {}

// The compiled function is handed back to the scan node in Close(), not here, so destroying a
// scanner that still holds one trips the check.
HdfsAvroScanner::~HdfsAvroScanner() {
  DCHECK(codegend_decode_avro_data_ == nullptr) << "Close() was not called";
}

// Clearing the pointer after the release keeps a second call from releasing the same function
// twice, and satisfies the destructor's check.
void HdfsAvroScanner::Close() {
  if (codegend_decode_avro_data_ != nullptr) {
    scan_node_->ReleaseCodegenFn(THdfsFileFormat::AVRO,
                                 reinterpret_cast<void*>(codegend_decode_avro_data_));
    codegend_decode_avro_data_ = nullptr;
  }
  BaseSequenceScanner::Close();
}

// The header starts out sharing the scanner's template tuple. ResolveSchemas() swaps in a private
// copy only if the file lacks a field that needs a default. schemas_match starts false, so the
// compiled decoder stays out of use until ParseSchemaEntry() has proved the schemas equal.
BaseSequenceScanner::FileHeader* HdfsAvroScanner::AllocateFileHeader() {
  AvroFileHeader* header = new AvroFileHeader;
  header->template_tuple = template_tuple_;
  header->schemas_match = false;
  return header;
}

// Reads the header in its order on disk: four magic bytes, the metadata map, then the sync marker.
// The metadata step also resolves the schemas, so a file that can't be read as this table fails
// here, before any block is touched.
Status HdfsAvroScanner::ReadFileHeader() {
  avro_header_ = static_cast<AvroFileHeader*>(header_);
  uint8_t* magic;
  if (!stream_->ReadBytes(4, &magic, &parse_status_)) return parse_status_;
  if (memcmp(magic, AVRO_VERSION_HEADER, 4) != 0) {
    return Status("Invalid AVRO_VERSION_HEADER: '" + ReadWriteUtil::HexDump(magic, 4) + "'");
  }
  RETURN_IF_ERROR(ParseMetadata());
  // The marker's bytes are copied into the header. header_size is then the offset at which the
  // marker starts: if the marker were 16 bytes long and ended at offset 500, header_size would be
  // 484.
  uint8_t* sync;
  if (!stream_->ReadBytes(SYNC_HASH_SIZE, &sync, &parse_status_)) return parse_status_;
  memcpy(header_->sync, sync, SYNC_HASH_SIZE);
  // Where the header's own marker begins: the first sync search finds it.
  header_->header_size = stream_->file_offset() - SYNC_HASH_SIZE;
  return Status::OK;
}

// Reads one length-prefixed string of the metadata map; 'what' only names it in the error. The
// length is checked as a 64-bit value before it is narrowed to the int that ReadBytes() takes,
// since a larger one would wrap. A length of zero is accepted.
Status HdfsAvroScanner::ReadHeaderBytes(const char* what, uint8_t** bytes, int* len) {
  int64_t n;
  if (!stream_->ReadZLong(&n, &parse_status_)) return parse_status_;
  if (n < 0 || n > INT_MAX) {
    return Status("Invalid " + std::string(what) + " length " + std::to_string(n) +
                  " in the header metadata of " + stream_->filename());
  }
  *len = static_cast<int>(n);
  if (!stream_->ReadBytes(*len, bytes, &parse_status_)) return parse_status_;
  return Status::OK;
}

// The metadata is an Avro map, written as blocks that each start with an entry count and ended by
// a count of zero. Counts of 2, 1 and 0, for example, give three entries in two blocks. Entries
// may come in any order, and keys other than the schema and the codec are read and skipped.
Status HdfsAvroScanner::ParseMetadata() {
  // The codec entry is optional, so these are the values for a file that has none or that names
  // the null codec.
  header_->is_compressed = false;
  header_->compression_type = THdfsCompression::NONE;
  int64_t num_entries;
  if (!stream_->ReadZLong(&num_entries, &parse_status_)) return parse_status_;
  // A first count of zero would be an empty map, which can't contain the required schema, so it is
  // refused along with negative counts.
  if (num_entries <= 0) return Status("File header metadata has no data");
  bool schema_seen = false;
  while (num_entries != 0) {
    for (int64_t i = 0; i < num_entries; ++i) {
      uint8_t* key_bytes;
      int key_len;
      RETURN_IF_ERROR(ReadHeaderBytes("key", &key_bytes, &key_len));
      // The key is copied into its own string before the value is read, so the comparisons below
      // don't depend on the stream's bytes staying in place across the next read.
      const std::string key(reinterpret_cast<char*>(key_bytes), key_len);
      uint8_t* value;
      int value_len;
      RETURN_IF_ERROR(ReadHeaderBytes("value", &value, &value_len));
      if (key == AVRO_SCHEMA_KEY) {
        // A second schema would add its fields to the first's.
        if (schema_seen) {
          return Status("Duplicate \"" + AVRO_SCHEMA_KEY + "\" entry in the header metadata of " +
                        stream_->filename());
        }
        schema_seen = true;
        RETURN_IF_ERROR(ParseSchemaEntry(value, value_len));
      } else if (key == AVRO_CODEC_KEY) {
        const std::string codec(reinterpret_cast<char*>(value), value_len);
        if (codec != AVRO_NULL_CODEC) {
          header_->is_compressed = true;
          header_->codec = codec;
          if (codec == AVRO_SNAPPY_CODEC) {
            header_->compression_type = THdfsCompression::SNAPPY;
          } else if (codec == AVRO_DEFLATE_CODEC) {
            header_->compression_type = THdfsCompression::DEFLATE;
          } else {
            return Status("Unknown Avro compression codec: " + codec);
          }
        }
      } else {
        VLOG(3) << "Skipping metadata entry: " << key;
      }
    }
    if (!stream_->ReadZLong(&num_entries, &parse_status_)) return parse_status_;
    // A negative count announces a block byte size, a form the header
    // of a container file does not use.
    if (num_entries < 0) {
      return Status("Invalid metadata block count " + std::to_string(num_entries) +
                    " in the header of " + stream_->filename());
    }
  }
  VLOG(2) << stream_->filename() << ": "
          << (header_->is_compressed ? "compressed" : "not compressed")
          << (header_->is_compressed ? " " + header_->codec : "");
  // ResolveSchemas() fills this list with one element per file field. It is empty if no schema
  // entry was seen, and also if the file's record has no fields, so both end here.
  if (avro_header_->schema.empty()) return Status("Schema not found in file header metadata");
  return Status::OK;
}

// Parses the file's schema and the table's, builds the element list from the pair, then notes
// whether they are equal. Both parsed schemas are released on return; the elements remain usable
// because ConvertSchema() takes references of its own.
Status HdfsAvroScanner::ParseSchemaEntry(const uint8_t* value, int len) {
  ParsedSchema file_schema;
  if (avro_schema_from_json_length(reinterpret_cast<const char*>(value), len,
                                   &file_schema.schema) != 0) {
    return Status("Failed to parse file schema: " + std::string(avro_strerror()));
  }
  const std::string& table_schema_str = scan_node_->hdfs_table()->avro_schema();
  // Table metadata, not an invariant of this process.
  if (table_schema_str.empty()) {
    return Status("The table of " + std::string(stream_->filename()) + " has no Avro schema.");
  }
  ParsedSchema table_schema;
  if (avro_schema_from_json_length(table_schema_str.data(), table_schema_str.size(),
                                   &table_schema.schema) != 0) {
    return Status("Failed to parse table schema: " + std::string(avro_strerror()));
  }
  RETURN_IF_ERROR(ResolveSchemas(table_schema.schema, file_schema.schema));
  // The compiled decoder has the table schema's fields and their order built into it, so a file
  // may use it only if its schema is equal. Any other file takes the interpreted path, which
  // follows the file's own element list.
  avro_header_->schemas_match = avro_schema_equal(table_schema.schema, file_schema.schema) == 1;
  return Status::OK;
}

// Turns a two-branch union with null into its other branch plus the position of null. ["null",
// "int"] becomes an int element with null_union_position 0, and ["int", "null"] one with position
// 1. Other unions, such as ["int", "string"] or null with a record, come back as unions, which
// ResolveSchemas() then rejects as complex.
HdfsAvroScanner::SchemaElement HdfsAvroScanner::ConvertSchema(avro_schema_t schema) {
  SchemaElement element;
  // Takes a reference of the element's own, because the schema passed in is part of a tree that
  // the caller releases when it is done.
  element.schema = avro_schema_incref(schema);
  if (schema->type == AVRO_UNION && avro_schema_union_size(schema) == 2) {
    int null_position = -1;
    if (avro_schema_union_branch(schema, 0)->type == AVRO_NULL) {
      null_position = 0;
    } else if (avro_schema_union_branch(schema, 1)->type == AVRO_NULL) {
      null_position = 1;
    }
    if (null_position != -1) {
      // With two branches, 1 - null_position is the index of the one that isn't null: 0 gives 1
      // and 1 gives 0.
      SchemaElement child = ConvertSchema(avro_schema_union_branch(schema, 1 - null_position));
      // An element has room for one null position, so a child that already carries one is not
      // folded again.
      if (IsPrimitiveElementType(child.schema->type) && child.null_union_position == -1) {
        child.null_union_position = null_position;
        return child;
      }
    }
  }
  return element;
}

// Builds the header's element list in file order, matching fields to table columns by name, then
// fills the template tuple with defaults for materialized columns the file lacks. Column positions
// count the partition keys first while the Avro table schema omits them, so with two keys, column
// 4 is table field 2.
Status HdfsAvroScanner::ResolveSchemas(avro_schema_t table_schema, avro_schema_t file_schema) {
  if (table_schema->type != AVRO_RECORD) return Status("Table schema is not a record");
  if (file_schema->type != AVRO_RECORD) return Status("File schema is not a record");
  const int num_keys = scan_node_->num_partition_keys();
  const int table_fields = static_cast<int>(avro_schema_record_size(table_schema));
  const int num_cols = scan_node_->num_cols() - num_keys;
  // Stays -1 when no slot is materialized or all of them are partition keys, whose difference is
  // negative. The range check below then passes whatever the schema's size.
  int max_materialized = -1;
  for (const SlotDescriptor* slot : scan_node_->materialized_slots()) {
    max_materialized = std::max(max_materialized, slot->col_pos() - num_keys);
  }
  // Too few schema fields is only logged, as the query may not touch the columns concerned. With 5
  // columns and 4 fields, reading field index 3 goes on, while reading index 4 fails at the next
  // check.
  if (table_fields < num_cols) {
    state_->LogError("The table has " + std::to_string(num_cols) + " non-partition columns " +
                     "but the table's Avro schema has " + std::to_string(table_fields) +
                     " fields.");
  }
  // This bound is also what allows the last loop to index found and the table schema by column
  // position.
  if (max_materialized >= table_fields) {
    return Status("Cannot read column that doesn't appear in table schema");
  }
  std::vector<bool> found(table_fields, false);
  const int file_fields = static_cast<int>(avro_schema_record_size(file_schema));
  avro_header_->schema.clear();
  for (int i = 0; i < file_fields; ++i) {
    SchemaElement element = ConvertSchema(avro_schema_record_field_get_by_index(file_schema, i));
    if (!IsPrimitiveElementType(element.schema->type)) {
      return Status(std::string("Complex Avro data types (records, enums, arrays, maps, unions, "
                                "and fixed) ") +
                    "are not supported. Got type: " + avro_type_name(element.schema->type));
    }
    const char* name = avro_schema_record_field_name(file_schema, i);
    const int j = avro_schema_record_field_get_index(table_schema, name);
    // The table schema can have more fields than the table has columns. A match beyond num_cols
    // has no column to go to, so it is skipped like a column the query doesn't read.
    if (j >= 0) {
      found[j] = true;
      const int slot_idx = j < num_cols ? scan_node_->GetMaterializedSlotIdx(num_keys + j)
                                        : HdfsScanNode::SKIP_COLUMN;
      if (slot_idx != HdfsScanNode::SKIP_COLUMN) {
        const SlotDescriptor* slot = scan_node_->materialized_slots()[slot_idx];
        element.slot_desc = slot;
        // Both the file's type and the table schema's type are checked against the slot. The
        // interpreted decoder works from the first and the compiled one from the second.
        RETURN_IF_ERROR(VerifyTypesMatch(slot, element.schema->type, element.schema.get()));
        SchemaElement table_element =
            ConvertSchema(avro_schema_record_field_get_by_index(table_schema, j));
        RETURN_IF_ERROR(
            VerifyTypesMatch(slot, table_element.schema->type, table_element.schema.get()));
      }
    }
    // Fields without a slot are kept in the list too. Avro records carry no field tags or offsets,
    // so a decoder must walk over an unwanted field's bytes to reach the next one.
    avro_header_->schema.push_back(element);
  }
  for (const SlotDescriptor* slot : scan_node_->materialized_slots()) {
    const int j = slot->col_pos() - num_keys;
    // A negative j is a partition key, which is never looked for in the file. Fields marked found
    // are read from each record and need no default.
    if (j < 0 || found[j]) continue;
    avro_datum_t default_value = avro_schema_record_field_default(table_schema, j);
    if (default_value == nullptr) {
      return Status("Field " + std::string(avro_schema_record_field_name(table_schema, j)) +
                    " is missing from file and does not have a default value");
    }
    // Passing no decimal schema leaves out the scale and precision comparison, since here only the
    // datum's type is at hand.
    RETURN_IF_ERROR(VerifyTypesMatch(slot, static_cast<int>(default_value->type), nullptr));
    // The first missing field makes the copy. Later ones find that the pointer no longer equals
    // template_tuple_ and write into the same tuple, so defaults accumulate.
    if (avro_header_->template_tuple == nullptr ||
        avro_header_->template_tuple == template_tuple_) {
      // The file's own copy: a null default must not mark the slot null in
      // the template that other files of the partition start from.
      Tuple* tuple = scan_node_->InitEmptyTemplateTuple();
      if (template_tuple_ != nullptr) {
        memcpy(tuple, template_tuple_, scan_node_->tuple_desc()->byte_size());
      }
      avro_header_->template_tuple = tuple;
    }
    RETURN_IF_ERROR(WriteDefault(slot, default_value));
  }
  return Status::OK;
}

// Writes a default into the header's template tuple, from which InitNewRange() has the rows start.
// VerifyTypesMatch() must have accepted the pair first, as the conversions here don't check the
// slot's type again. Bytes and decimal defaults can pass that check but have no case here, so they
// end in the unsupported error.
Status HdfsAvroScanner::WriteDefault(const SlotDescriptor* slot, avro_datum_t value) {
  Tuple* tuple = avro_header_->template_tuple;
  const PrimitiveType type = slot->type().type;
  const int value_type = static_cast<int>(value->type);
  switch (value_type) {
    case AVRO_NULL:
      tuple->SetNull(slot->null_indicator_offset());
      return Status::OK;
    case AVRO_STRING: {
      char* text;
      ::avro_string_get(value, &text);
      // The text belongs to the datum and goes away with the parsed table schema, while the
      // template is used for as long as rows are built from it. The string is therefore written
      // through a pool whose memory the scan node takes over.
      std::unique_ptr<MemPool> pool(new MemPool(scan_node_->mem_tracker()));
      StringValue sv(text, static_cast<int>(strlen(text)));
      RawValue::Write(&sv, tuple, slot, pool.get());
      scan_node_->TransferToScanNodePool(pool.get());
      return Status::OK;
    }
    case AVRO_BOOLEAN: {
      int8_t b;
      ::avro_boolean_get(value, &b);
      const bool v = b != 0;
      RawValue::Write(&v, tuple, slot, nullptr);
      return Status::OK;
    }
    case AVRO_INT32:
    case AVRO_INT64: {
      int64_t v;
      // Both integer widths go through one int64 value, as every int32 fits in it. The column's
      // type is passed along because an int default may belong to a BIGINT, FLOAT or DOUBLE slot
      // as well as an INT one.
      if (value_type == AVRO_INT32) {
        int32_t i;
        ::avro_int32_get(value, &i);
        v = i;
      } else {
        ::avro_int64_get(value, &v);
      }
      WriteNumber(type, v, tuple->GetSlot(slot->tuple_offset()));
      return Status::OK;
    }
    case AVRO_FLOAT:
    case AVRO_DOUBLE: {
      double d;
      if (value_type == AVRO_FLOAT) {
        float f;
        ::avro_float_get(value, &f);
        // Widening a float to a double is exact, so a FLOAT column loses nothing by this detour.
        d = f;
      } else {
        ::avro_double_get(value, &d);
      }
      WriteNumber(type, d, tuple->GetSlot(slot->tuple_offset()));
      return Status::OK;
    }
    default:
      return Status(std::string("Unsupported default value of type ") +
                    avro_type_name(value_type));
  }
}

// Lists the column types each Avro type may be read into. Numbers may widen but not narrow: an
// Avro int fits INT, BIGINT, FLOAT and DOUBLE, while an Avro double fits DOUBLE alone. A null type
// suits any column, and decimals must also agree in scale and precision unless 'decimal' is null.
Status HdfsAvroScanner::VerifyTypesMatch(const SlotDescriptor* slot, int avro_type,
                                         avro_schema_t decimal) {
  const ColumnType& type = slot->type();
  bool ok = false;
  switch (avro_type) {
    case AVRO_STRING:
    case AVRO_BYTES:
      ok = type.type == TYPE_STRING;
      break;
    case AVRO_INT32:
      ok = type.type == TYPE_INT || type.type == TYPE_BIGINT || type.type == TYPE_FLOAT ||
           type.type == TYPE_DOUBLE;
      break;
    case AVRO_INT64:
      ok = type.type == TYPE_BIGINT || type.type == TYPE_FLOAT || type.type == TYPE_DOUBLE;
      break;
    case AVRO_FLOAT:
      ok = type.type == TYPE_FLOAT || type.type == TYPE_DOUBLE;
      break;
    case AVRO_DOUBLE:
      ok = type.type == TYPE_DOUBLE;
      break;
    case AVRO_BOOLEAN:
      ok = type.type == TYPE_BOOLEAN;
      break;
    case AVRO_NULL:
      ok = true;
      break;
    case AVRO_DECIMAL:
      ok = type.type == TYPE_DECIMAL;
      if (ok && decimal != nullptr) {
        const std::vector<std::string>& names = scan_node_->hdfs_table()->col_names();
        // The name serves only the messages below, so a column list that is too short gives an
        // empty name instead of an index out of range.
        const std::string column =
            slot->col_pos() < static_cast<int>(names.size()) ? names[slot->col_pos()] : "";
        const int64_t scale = avro_schema_decimal_scale(decimal);
        const int64_t precision = avro_schema_decimal_precision(decimal);
        // Avro stores a decimal as an unscaled integer, so the same digits mean another value
        // under another scale: 1234 is 12.34 at scale 2 and 1.234 at scale 3.
        if (scale != type.scale) {
          return Status("File '" + std::string(stream_->filename()) + "' column '" + column +
                        "' has a scale that does not match the table metadata scale." +
                        " File metadata scale: " + std::to_string(scale) +
                        " Table metadata scale: " + std::to_string(type.scale));
        }
        if (precision != type.precision) {
          return Status("File '" + std::string(stream_->filename()) + "' column '" + column +
                        "' has a precision that does not match the table metadata precision." +
                        " File metadata precision: " + std::to_string(precision) +
                        " Table metadata precision: " + std::to_string(type.precision));
        }
      }
      break;
    default:
      break;
  }
  if (ok) return Status::OK;
  std::stringstream ss;
  ss << "Unresolvable column types (column " << slot->col_pos() << "): "
     << "declared type = " << type << ", "
     << "Avro type = " << avro_type_name(avro_type);
  return Status(ss.str());
}

// Prepares the scanner for a range from an already parsed header: template, decompressor and
// choice of decoder. It must precede ProcessRange(), which relies on all three.
Status HdfsAvroScanner::InitNewRange() {
  DCHECK(header_ != nullptr);
  only_parsing_header_ = false;
  avro_header_ = static_cast<AvroFileHeader*>(header_);
  // From here on rows start from the file's template, so slots for missing fields already hold
  // their defaults and the decoders needn't know about them.
  template_tuple_ = avro_header_->template_tuple;
  if (header_->is_compressed) {
    // The flag tells whether the tuple has no string slots. If it has some, rows can point into
    // the decompressed bytes, so a block's output must outlive the block; ProcessRange() hands it
    // to the batch in that case.
    RETURN_IF_ERROR(CreateDecompressor(block_data_pool_.get(),
                                       scan_node_->tuple_desc()->string_slots().empty()));
  } else {
    // Strings point into the stream's buffers, which stay with the batch.
    stream_->set_contains_tuple_data(true);
  }
  // A function already held is kept, which pairs one fetch with the one release in Close(). The
  // scan node may have none to give, and ProcessRange() then calls DecodeAvroData().
  if (avro_header_->schemas_match && codegend_decode_avro_data_ == nullptr) {
    codegend_decode_avro_data_ =
        reinterpret_cast<DecodeAvroDataFn>(scan_node_->GetCodegenFn(THdfsFileFormat::AVRO));
  }
  if (codegend_decode_avro_data_ != nullptr) {
    VLOG(2) << "HdfsAvroScanner (node_id=" << scan_node_->id()
            << ") using llvm codegend functions.";
    scan_node_->IncNumScannersCodegenEnabled();
  } else {
    scan_node_->IncNumScannersCodegenDisabled();
  }
  return Status::OK;
}

// Gives the fewest bytes a record of this file can take, for bounding a block's record count. A
// nullable field needs at least its branch index, and ints, strings, bytes, decimals and booleans
// at least one byte. A nullable string, a double and an int, for example, give 1 + 8 + 1 = 10.
int HdfsAvroScanner::MinRecordSize() const {
  int size = 0;
  for (const SchemaElement& e : avro_header_->schema) {
    if (e.null_union_position != -1) {
      size += 1;
      continue;
    }
    switch (e.schema->type) {
      case AVRO_NULL:
        break;
      case AVRO_FLOAT:
        size += 4;
        break;
      case AVRO_DOUBLE:
        size += 8;
        break;
      default:
        size += 1;
        break;
    }
  }
  return size;
}

// Handles one block per turn: record count, byte size, data, then the sync marker. The records of
// a block may fill several row batches, so 'data' is passed by address and keeps the decoder's
// place between calls.
Status HdfsAvroScanner::ProcessRange() {
  const bool has_slots = !scan_node_->materialized_slots().empty();
  const int min_record_size = MinRecordSize();
  while (!finished_) {
    int64_t num_records;
    if (!stream_->ReadZLong(&num_records, &parse_status_)) return parse_status_;
    if (num_records < 0) {
      return Status("Invalid block record count " + std::to_string(num_records));
    }
    int64_t block_size;
    if (!stream_->ReadZLong(&block_size, &parse_status_)) return parse_status_;
    // The size must fit the int that ReadBytes() and the decompressor take, so it is checked
    // before the casts.
    if (block_size < 0 || block_size > INT_MAX) {
      return Status("Invalid block byte size " + std::to_string(block_size));
    }
    uint8_t* stored;
    if (!stream_->ReadBytes(static_cast<int>(block_size), &stored, &parse_status_)) {
      return parse_status_;
    }
    uint8_t* data = stored;
    int64_t data_len = block_size;
    if (header_->is_compressed) {
      int size = static_cast<int>(block_size);
      if (header_->compression_type == THdfsCompression::SNAPPY) {
        // Checked before the subtraction, which would otherwise turn a size of 3 into -1. A stored
        // size of 100 leaves 96 bytes to decompress.
        if (size < kSnappyChecksumSize) {
          return Status("A snappy block of " + std::to_string(size) +
                        " bytes is shorter than its checksum");
        }
        size -= kSnappyChecksumSize;
      }
      int out_len = 0;
      {
        ScopedTimer<MonotonicStopWatch> timer(decompression_timer_);
        RETURN_IF_ERROR(decompressor_->ProcessBlock(false, size, stored, &out_len, &data));
      }
      VLOG(2) << "Decompressed " << size << " to " << out_len;
      data_len = out_len;
    }
    // This is the end of the decompressed bytes, not of the stored ones, and it has to be set anew
    // for each block before its records are decoded.
    data_end_ = data + data_len;
    // Also without slots: a count(*) takes the rows from the count alone,
    // so a damaged count must not make it produce rows without end.
    if (min_record_size > 0 && num_records > data_len / min_record_size) {
      return Status("Block record count " + std::to_string(num_records) + " exceeds what its " +
                    std::to_string(data_len) + " bytes can hold");
    }
    while (num_records > 0) {
      ScopedTimer<MonotonicStopWatch> timer(scan_node_->materialize_tuple_timer());
      MemPool* pool;
      Tuple* tuple;
      TupleRow* tuple_row;
      const int max_tuples = GetMemory(&pool, &tuple, &tuple_row);
      // The minimum is taken in 64 bits because a block's count may exceed an int; the result is
      // no larger than max_tuples and can be narrowed.
      const int n = static_cast<int>(std::min<int64_t>(max_tuples, num_records));
      int num_added;
      // Without slots no field is wanted, so the rows are produced from the count and the block's
      // bytes are not decoded.
      if (!has_slots) {
        num_added = WriteEmptyTuples(context_, tuple_row, n);
      } else if (codegend_decode_avro_data_ != nullptr) {
        num_added = codegend_decode_avro_data_(this, n, pool, &data, tuple, tuple_row);
      } else {
        num_added = DecodeAvroData(n, pool, &data, tuple, tuple_row);
      }
      // A negative count marks a decoding failure, whose reason is already in parse_status_.
      if (num_added < 0) return parse_status_;
      RETURN_IF_ERROR(CommitScannerRows(num_added));
      // The block shrinks by the records read, not by the rows added, which may be fewer once
      // conjuncts have filtered them. If 1024 are read and 10 are added, 10 are committed and 1024
      // subtracted.
      num_records -= n;
      if (scan_node_->rows_read_counter() != nullptr) scan_node_->rows_read_counter()->Update(n);
      // Once the limit is reached, the rest of the block and its sync marker are left unread.
      if (ReachedLimit()) return Status::OK;
    }
    // Strings in the rows just committed may point into this block's decompressed bytes, so the
    // pool goes with the batch. When the buffer is reused there are no such strings and it stays
    // for the next block.
    if (decompressor_ != nullptr && !decompressor_->reuse_output_buffer()) {
      AttachPool(block_data_pool_.get(), true);
    }
    RETURN_IF_ERROR(ReadSync());
  }
  return Status::OK;
}

// Decodes one record by walking the element list in file order, each reader moving *data past its
// field. On false the tuple is only partly written and must not be used. CodegenMaterializeTuple()
// emits the same steps for the table schema, so a change to the decoding here must be made there
// too.
bool HdfsAvroScanner::MaterializeTuple(MemPool* pool, uint8_t** data, Tuple* tuple) {
  for (const SchemaElement& element : avro_header_->schema) {
    const SlotDescriptor* slot_desc = element.slot_desc;
    const bool write_slot = slot_desc != nullptr;
    void* slot = write_slot ? tuple->GetSlot(slot_desc->tuple_offset()) : nullptr;
    const PrimitiveType slot_type = write_slot ? slot_desc->type().type : TYPE_INVALID;
    int type = element.schema->type;
    // A nullable field starts with its union branch index, which must be consumed even if the
    // field isn't wanted. A null value has no bytes after it, so the type is switched to the one
    // case that reads nothing.
    if (element.null_union_position != -1) {
      bool is_not_null;
      if (!ReadUnionType(element.null_union_position, data, &is_not_null)) return false;
      if (!is_not_null) type = AVRO_NULL;
    }
    bool ok = true;
    switch (type) {
      case AVRO_NULL:
        if (write_slot) tuple->SetNull(slot_desc->null_indicator_offset());
        break;
      case AVRO_STRING:
      case AVRO_BYTES:
        ok = ReadAvroString(slot_type, data, write_slot, slot, pool);
        break;
      case AVRO_INT32:
        ok = ReadAvroInt32(slot_type, data, write_slot, slot, pool);
        break;
      case AVRO_INT64:
        ok = ReadAvroInt64(slot_type, data, write_slot, slot, pool);
        break;
      case AVRO_FLOAT:
        ok = ReadAvroFloat(slot_type, data, write_slot, slot, pool);
        break;
      case AVRO_DOUBLE:
        ok = ReadAvroDouble(slot_type, data, write_slot, slot, pool);
        break;
      case AVRO_BOOLEAN:
        ok = ReadAvroBoolean(slot_type, data, write_slot, slot, pool);
        break;
      case AVRO_DECIMAL:
        // The readers take the slot's type, but a decimal needs the slot's byte width. Without a
        // slot there is no width, and 0 is passed along with write_slot false.
        ok = ReadAvroDecimal(write_slot ? slot_desc->type().GetByteSize() : 0, data, write_slot,
                             slot, pool);
        break;
      default:
        // Resolution admits no other type.
        DCHECK(false) << type;
        return DecodeError("a value of an unsupported type");
    }
    if (!ok) return false;
  }
  return true;
}

// Records the reason and returns false, so that a reader can report and leave in a single return
// statement.
bool HdfsAvroScanner::DecodeError(const char* what) {
  parse_status_ = Status("Corrupt Avro block: " + std::string(what) +
                         " runs past or breaks the block's bytes");
  return false;
}

// Builds the compiled decoder in two steps: a MaterializeTuple unrolled for the table schema, then
// a copy of DecodeAvroData that calls it. A null result at any point means the scan runs
// interpreted.
llvm::Function* HdfsAvroScanner::Codegen(HdfsScanNode* scan_node,
                                         const std::vector<Expr*>& conjuncts) {
  if (!scan_node->runtime_state()->codegen_enabled()) return nullptr;
  LlvmCodeGen* codegen = scan_node->runtime_state()->codegen();
  if (codegen == nullptr) return nullptr;
  llvm::Function* materialize_tuple_fn = CodegenMaterializeTuple(scan_node, codegen);
  if (materialize_tuple_fn == nullptr) return nullptr;
  return CodegenDecodeAvroData(codegen, materialize_tuple_fn, conjuncts);
}

// Emits a function with the same signature as MaterializeTuple() but with the loop over the
// elements unrolled, so types, slots and null positions become constants. It works from the table
// schema, as no file is open here, which is why InitNewRange() asks for equal schemas.
llvm::Function* HdfsAvroScanner::CodegenMaterializeTuple(HdfsScanNode* scan_node,
                                                         LlvmCodeGen* codegen) {
  const std::string& table_schema_str = scan_node->hdfs_table()->avro_schema();
  if (table_schema_str.empty()) return nullptr;
  ParsedSchema table_schema;
  if (avro_schema_from_json_length(table_schema_str.data(), table_schema_str.size(),
                                   &table_schema.schema) != 0) {
    scan_node->runtime_state()->LogError("Failed to parse table schema: " +
                                         std::string(avro_strerror()));
    return nullptr;
  }
  // Every file of another kind of table fails resolution anyway.
  if (table_schema.schema->type != AVRO_RECORD) return nullptr;
  const int num_fields = static_cast<int>(avro_schema_record_size(table_schema.schema));
  std::vector<SchemaElement> elements;
  for (int i = 0; i < num_fields; ++i) {
    elements.push_back(
        ConvertSchema(avro_schema_record_field_get_by_index(table_schema.schema, i)));
    const int type = elements.back().schema->type;
    // Narrower than IsPrimitiveElementType(): a decimal or plain null field anywhere in the table,
    // even one the query doesn't read, leaves the whole table to the interpreted decoder.
    if (type != AVRO_STRING && type != AVRO_BYTES && type != AVRO_INT32 && type != AVRO_INT64 &&
        type != AVRO_FLOAT && type != AVRO_DOUBLE && type != AVRO_BOOLEAN) {
      VLOG(1) << "Failed to codegen MaterializeTuple() due to unsupported type: " << type;
      return nullptr;
    }
  }
  llvm::Function* decode = codegen->GetFunction(IRFunction::DECODE_AVRO_DATA);
  llvm::Function* read_union = codegen->GetFunction(IRFunction::READ_UNION_TYPE);
  int num_calls = 0;
  // The existing call supplies the exact parameter and return types for the replacement. It must
  // be the only one, because CodegenDecodeAvroData() expects to replace exactly one.
  llvm::Function* callee =
      decode == nullptr ? nullptr : FindCallee(decode, "MaterializeTuple", &num_calls);
  TupleDescriptor* tuple_desc = const_cast<TupleDescriptor*>(scan_node->tuple_desc());
  llvm::StructType* tuple_struct = tuple_desc->GenerateLlvmStruct(codegen);
  // Code generation never fails a query: without what it needs the
  // interpreted decoder runs.
  if (callee == nullptr || num_calls != 1 || read_union == nullptr || tuple_struct == nullptr ||
      codegen->GetType(LLVM_CLASS_NAME) == nullptr) {
    LOG(WARNING) << "Not compiling the Avro record decoder: the IR module lacks its types or "
                 << "its one call of MaterializeTuple.";
    return nullptr;
  }
  llvm::FunctionType* callee_type = callee->getFunctionType();
  if (callee_type->getNumParams() != 4) return nullptr;
  LlvmCodeGen::FnPrototype prototype(codegen, "MaterializeTuple", callee_type->getReturnType());
  const char* names[] = {"this", "pool", "data", "tuple"};
  for (unsigned i = 0; i < 4; ++i) {
    prototype.AddArgument(LlvmCodeGen::NamedVariable(names[i], callee_type->getParamType(i)));
  }
  llvm::LLVMContext& context = codegen->context();
  llvm::IRBuilder<> builder(context);
  llvm::Value* args[4];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
  llvm::Value* tuple_ptr =
      builder.CreateBitCast(args[3], codegen->GetPtrType(tuple_struct), "tuple_ptr");
  // One stack slot in the entry block serves all nullable fields, as each field loads the flag
  // right after its own union read.
  llvm::Value* is_not_null_ptr = codegen->CreateEntryBlockAlloca(
      fn, LlvmCodeGen::NamedVariable("is_not_null_ptr", codegen->boolean_type()));
  // Shared exit for every failed read. It is created first so that later blocks can be placed
  // before it, but its return is only filled in at the end.
  llvm::BasicBlock* fail_block = llvm::BasicBlock::Create(context, "corrupt", fn);
  llvm::Type* ret_type = callee_type->getReturnType();
  // Drops the half-built function from the module, where blocks without a terminator would make it
  // invalid.
  auto fail = [&]() {
    fn->eraseFromParent();
    return nullptr;
  };
  // Branches to a fresh block when 'ok', else to the corrupt-block return.
  auto check = [&](llvm::Value* ok, const char* name) {
    llvm::BasicBlock* next = llvm::BasicBlock::Create(context, name, fn, fail_block);
    builder.CreateCondBr(CastTo(&builder, ok, codegen->boolean_type()), next, fail_block);
    builder.SetInsertPoint(next);
  };
  const int num_keys = scan_node->num_partition_keys();
  const int num_cols = scan_node->num_cols() - num_keys;
  for (int i = 0; i < num_fields; ++i) {
    const SchemaElement& element = elements[i];
    // Field i of the table schema is column num_keys + i, the same mapping ResolveSchemas() uses.
    // With two partition keys, field 0 is column 2. Fields beyond the table's columns are read but
    // not stored.
    const int slot_idx =
        i < num_cols ? scan_node->GetMaterializedSlotIdx(num_keys + i) : HdfsScanNode::SKIP_COLUMN;
    const SlotDescriptor* slot =
        slot_idx == HdfsScanNode::SKIP_COLUMN ? nullptr : scan_node->materialized_slots()[slot_idx];
    llvm::BasicBlock* endif = nullptr;
    // A nullable field becomes a small diamond: read the branch index, then go to null_field,
    // which sets the null bit if there is a slot, or to read_field, which decodes the value. Both
    // paths meet at endif, where the next field begins.
    if (element.null_union_position != -1) {
      llvm::FunctionType* union_type = read_union->getFunctionType();
      llvm::Value* ok = builder.CreateCall(
          read_union,
          {args[0],
           llvm::ConstantInt::get(union_type->getParamType(1), element.null_union_position),
           CastTo(&builder, args[2], union_type->getParamType(2)),
           CastTo(&builder, is_not_null_ptr, union_type->getParamType(3))},
          "union_ok");
      check(ok, "union_read");
      llvm::Value* is_not_null =
          builder.CreateLoad(codegen->boolean_type(), is_not_null_ptr, "is_not_null");
      llvm::BasicBlock* read_field = llvm::BasicBlock::Create(context, "read_field", fn, fail_block);
      llvm::BasicBlock* null_field = llvm::BasicBlock::Create(context, "null_field", fn, fail_block);
      endif = llvm::BasicBlock::Create(context, "endif", fn, fail_block);
      builder.CreateCondBr(is_not_null, read_field, null_field);
      builder.SetInsertPoint(null_field);
      if (slot != nullptr) {
        llvm::Function* set_null = const_cast<SlotDescriptor*>(slot)->CodegenUpdateNull(
            codegen, tuple_struct, true);
        if (set_null == nullptr) return fail();
        builder.CreateCall(set_null, {CastTo(&builder, tuple_ptr,
                                             set_null->getFunctionType()->getParamType(0))});
      }
      builder.CreateBr(endif);
      builder.SetInsertPoint(read_field);
    }
    IRFunction::Type reader;
    switch (element.schema->type) {
      case AVRO_INT32: reader = IRFunction::READ_AVRO_INT32; break;
      case AVRO_INT64: reader = IRFunction::READ_AVRO_INT64; break;
      case AVRO_FLOAT: reader = IRFunction::READ_AVRO_FLOAT; break;
      case AVRO_DOUBLE: reader = IRFunction::READ_AVRO_DOUBLE; break;
      case AVRO_BOOLEAN: reader = IRFunction::READ_AVRO_BOOLEAN; break;
      // Only strings and bytes are left, since the type check above has turned away everything
      // else. Both are a length followed by bytes and share a reader.
      default: reader = IRFunction::READ_AVRO_STRING; break;
    }
    llvm::Function* read_fn = codegen->GetFunction(reader);
    if (read_fn == nullptr) return fail();
    llvm::FunctionType* read_type = read_fn->getFunctionType();
    // An unwanted field still gets a reader call, with a null slot and a zero write flag, so that
    // the data pointer moves past it.
    llvm::Value* slot_ptr = codegen->null_ptr_value();
    if (slot != nullptr) {
      llvm::Value* field = builder.CreateStructGEP(tuple_struct, tuple_ptr, slot->field_idx(), "slot");
      slot_ptr = builder.CreateBitCast(field, codegen->ptr_type(), "opaque_slot");
    }
    // The arguments follow the readers' parameter order: scanner, slot type, data, write flag,
    // slot, pool. Type and flag are constants, so the optimizer can drop the branches on them if
    // the reader is inlined.
    llvm::Value* ok = builder.CreateCall(
        read_fn,
        {args[0],
         llvm::ConstantInt::get(read_type->getParamType(1), slot == nullptr ? 0 : slot->type().type),
         CastTo(&builder, args[2], read_type->getParamType(2)),
         llvm::ConstantInt::get(read_type->getParamType(3), slot == nullptr ? 0 : 1),
         CastTo(&builder, slot_ptr, read_type->getParamType(4)),
         CastTo(&builder, args[1], read_type->getParamType(5))},
        "read_ok");
    // The read's result is checked on this path alone. The null path joins at endif without having
    // called a reader, so testing the value there would use one not defined on every path.
    if (endif != nullptr) {
      llvm::BasicBlock* read_done = llvm::BasicBlock::Create(context, "read_done", fn, endif);
      builder.CreateCondBr(CastTo(&builder, ok, codegen->boolean_type()), read_done, fail_block);
      builder.SetInsertPoint(read_done);
      builder.CreateBr(endif);
      builder.SetInsertPoint(endif);
    } else {
      check(ok, "field_done");
    }
  }
  builder.CreateRet(llvm::ConstantInt::get(ret_type, 1));
  builder.SetInsertPoint(fail_block);
  builder.CreateRet(llvm::ConstantInt::get(ret_type, 0));
  return codegen->FinalizeFunction(fn);
}

// Makes the decoding loop call the generated function in place of the generic MaterializeTuple,
// and the compiled conjuncts in place of EvalConjuncts where they could be generated.
llvm::Function* HdfsAvroScanner::CodegenDecodeAvroData(LlvmCodeGen* codegen,
                                                       llvm::Function* materialize_tuple_fn,
                                                       const std::vector<Expr*>& conjuncts) {
  ScopedTimer<MonotonicStopWatch> timer(codegen->codegen_timer());
  llvm::Function* decode = codegen->GetFunction(IRFunction::DECODE_AVRO_DATA);
  if (decode == nullptr) return nullptr;
  int replaced = 0;
  llvm::Function* fn =
      codegen->ReplaceCallSites(decode, false, materialize_tuple_fn, "MaterializeTuple", &replaced);
  // With no call replaced the result would still run the generic decoder, and more than one would
  // mean the loop isn't shaped as expected. Either way the function is removed from the module and
  // the scan stays interpreted.
  if (replaced != 1) {
    LOG(WARNING) << "Not compiling the Avro record decoder: " << replaced
                 << " calls of MaterializeTuple replaced, not one.";
    fn->eraseFromParent();
    return nullptr;
  }
  llvm::Function* eval_conjuncts = ExecNode::CodegenEvalConjuncts(codegen, conjuncts);
  // Having no compiled conjuncts isn't a failure: the loop keeps its original EvalConjuncts call
  // and still gains the compiled record decoder.
  if (eval_conjuncts != nullptr) {
    fn = codegen->ReplaceCallSites(fn, true, eval_conjuncts, "EvalConjuncts", &replaced);
    if (replaced != 1) {
      LOG(WARNING) << "Not compiling the Avro record decoder: " << replaced
                   << " calls of EvalConjuncts replaced, not one.";
      fn->eraseFromParent();
      return nullptr;
    }
  }
  return codegen->FinalizeFunction(fn);
}

}  // namespace orvex
