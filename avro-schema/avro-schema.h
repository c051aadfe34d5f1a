// Copyright (c) the Orvex developers.
//
// Avro schemas parsed from their JSON text into reference-counted objects:
// the schema layer the Avro scanner asks for fields by position and by
// name, field defaults, union branches, decimal scale and precision, type
// names and schema equality.
//
// The names follow the Avro C library's schema layer, but live in the
// orvex namespace: Debian's libavro exports the same names with other
// signatures, and defining them with C linkage would interpose on the
// library's own calls. Only the datum objects that hold field defaults come
// from libavro (its constructors, typed getters and reference counting).
//
// Two additions over the library's schemas: a "bytes" schema carrying
// "logicalType": "decimal" is a decimal with a required integer "precision"
// and an optional integer "scale"; and a field's "default" is parsed into a
// datum of the field's type (a union's: of its first branch), and a default
// that does not fit fails the whole parse.
//
// Errors: every failing call leaves one message in a per-thread buffer read
// with avro_strerror (scanner threads parse at the same time).
//
// Ownership: every function that returns a schema returns one reference;
// containers hold their own. A reference by name to an enclosing record
// (a self-referencing type) does not own the record, so releasing the root
// frees the whole tree.

#ifndef ORVEX_AVRO_SCHEMA_AVRO_SCHEMA_H
#define ORVEX_AVRO_SCHEMA_AVRO_SCHEMA_H

#include <cstddef>
#include <cstdint>

// libavro's datum header (global namespace); defaults are its datums.
struct avro_obj_t;

namespace orvex {

// The type codes; datums of libavro carry the same codes for 0 to 14.
enum avro_type_t {
  AVRO_STRING = 0,
  AVRO_BYTES = 1,
  AVRO_INT32 = 2,
  AVRO_INT64 = 3,
  AVRO_FLOAT = 4,
  AVRO_DOUBLE = 5,
  AVRO_BOOLEAN = 6,
  AVRO_NULL = 7,
  AVRO_RECORD = 8,
  AVRO_ENUM = 9,
  AVRO_FIXED = 10,
  AVRO_MAP = 11,
  AVRO_ARRAY = 12,
  AVRO_UNION = 13,
  AVRO_LINK = 14,
  AVRO_DECIMAL = 15,
};

enum avro_class_t { AVRO_SCHEMA = 0, AVRO_DATUM = 1 };

// The common head of every schema object.
struct avro_obj_t {
  int32_t type;
  int32_t class_type;
  volatile int32_t refcount;
};

typedef avro_obj_t* avro_schema_t;
// A default value: a libavro datum.
typedef ::avro_obj_t* avro_datum_t;

// Parsing. 0 on success, else 22 (invalid input) or 12 (memory) with the
// reason in avro_strerror().
int avro_schema_from_json_length(const char* json, size_t length, avro_schema_t* schema);

// This thread's last error text.
const char* avro_strerror();

avro_schema_t avro_schema_incref(avro_schema_t schema);
// 0 when the object was freed, 1 otherwise.
int avro_schema_decref(avro_schema_t schema);

// Accessors. Positions must exist.
size_t avro_schema_record_size(avro_schema_t record);
avro_schema_t avro_schema_record_field_get_by_index(avro_schema_t record, int index);
const char* avro_schema_record_field_name(avro_schema_t record, int index);
avro_datum_t avro_schema_record_field_default(avro_schema_t record, int index);
// -1 with an error for an absent name.
int avro_schema_record_field_get_index(avro_schema_t record, const char* name);
const char* avro_schema_name(avro_schema_t schema);
size_t avro_schema_union_size(avro_schema_t union_schema);
avro_schema_t avro_schema_union_branch(avro_schema_t union_schema, int discriminant);
// The link's target; only valid while the target lives.
avro_schema_t avro_schema_link_target(avro_schema_t link);
int64_t avro_schema_decimal_scale(avro_schema_t decimal);
int64_t avro_schema_decimal_precision(avro_schema_t decimal);
int64_t avro_schema_fixed_size(avro_schema_t fixed);
size_t avro_schema_enum_size(avro_schema_t enum_schema);
const char* avro_type_name(int type);
// 1 when equal, else 0. Defaults are not compared.
int avro_schema_equal(avro_schema_t a, avro_schema_t b);

// Constructors: a new schema with one reference, or null with an error.
avro_schema_t avro_schema_string();
avro_schema_t avro_schema_bytes();
avro_schema_t avro_schema_int();
avro_schema_t avro_schema_long();
avro_schema_t avro_schema_float();
avro_schema_t avro_schema_double();
avro_schema_t avro_schema_boolean();
avro_schema_t avro_schema_null();
avro_schema_t avro_schema_record(const char* name, const char* space);
avro_schema_t avro_schema_enum(const char* name);
avro_schema_t avro_schema_fixed(const char* name, int64_t size);
avro_schema_t avro_schema_decimal(int64_t scale, int64_t precision);
avro_schema_t avro_schema_map(avro_schema_t values);
avro_schema_t avro_schema_array(avro_schema_t items);
avro_schema_t avro_schema_union();
avro_schema_t avro_schema_link(avro_schema_t target);
// The record takes over the default's reference.
int avro_schema_record_field_append(avro_schema_t record, const char* field_name,
                                    avro_schema_t type, avro_datum_t default_value);
int avro_schema_enum_symbol_append(avro_schema_t enum_schema, const char* symbol);
int avro_schema_union_append(avro_schema_t union_schema, avro_schema_t branch);

// The empty value of a primitive schema as a libavro datum; null with an
// error for the other kinds, whose defaults are refused anyway.
avro_datum_t avro_datum_from_schema(avro_schema_t schema);

}  // namespace orvex

#endif
