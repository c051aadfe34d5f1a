// Copyright (c) the Orvex developers.

#include "avro-schema/avro-schema.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <avro.h>
#include <jansson.h>

namespace orvex {

namespace {

// Turns Avro schema JSON into a tree of reference-counted nodes, and offers functions to build,
// inspect, compare and release such trees. Text enters at avro_schema_from_json_length; jansson
// reads it, then ParseValue and ParseRecord recurse over the result, keeping the names defined so
// far in a ParseState that lives for one call. The parser builds through the same constructors and
// append functions that callers can use. A container takes its own reference to what is attached,
// so the builder still has to release the one it holds. Failures give a code or null and leave a
// message in a per-thread buffer.
const int kInvalid = 22;  // EINVAL
const int kNoMemory = 12;  // ENOMEM

// Each thread has its own text, so a failure elsewhere cannot replace a message before it is read.
// Success does not clear it, so it means something only right after a failure. Longer messages are
// cut to 511 characters.
thread_local char error_text[512];

// The attribute lets the compiler check arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this position on a definition.
void SetError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(error_text, sizeof(error_text), format, args);
  va_end(args);
}

// A record's field holds one reference to its type and owns its default, which is null when none
// was given. FreeSchema gives up both.
struct Field {
  int index;
  std::string name;
  avro_schema_t type;
  avro_datum_t default_value;
};

// One struct serves all kinds of schema, and the type code in the base says which members are in
// use. Callers see only a pointer to the base.
struct Schema : avro_obj_t {
  std::string name;
  // Tells a missing namespace from an empty one; Equal treats the two as different.
  bool has_namespace = false;
  std::string space;
  // Records.
  std::vector<Field*> fields;
  // Finds a field's position by name; the position is an index into fields.
  std::map<std::string, int> field_index;
  // Enums.
  std::vector<std::string> symbols;
  // Fixed.
  int64_t size = 0;
  // Map values, array items, link target.
  avro_schema_t child = nullptr;
  // A link to an enclosing record does not own it: the record owns the
  // link, and an owning link would keep the pair alive forever.
  bool owns_child = true;
  // Union branches.
  std::vector<avro_schema_t> branches;
  // Decimal.
  int64_t scale = 0;
  int64_t precision = 0;
};

// An unchecked downcast: the pointer must be one that NewSchema made. Functions that may be given
// something else call IsSchema first.
Schema* S(avro_schema_t s) { return static_cast<Schema*>(s); }

// The count starts at 1, and that reference belongs to the caller.
Schema* NewSchema(int type) {
  Schema* s = new Schema;
  s->type = type;
  s->class_type = AVRO_SCHEMA;
  s->refcount = 1;
  return s;
}

// The process-wide primitive instances; never freed.
Schema* Primitive(int type) {
  // Filled once, on the first call, which C++ makes safe across threads. The type code is the
  // index, so the primitives must keep the codes 0 to 7.
  static Schema* instances[8] = {NewSchema(0), NewSchema(1), NewSchema(2), NewSchema(3),
                                 NewSchema(4), NewSchema(5), NewSchema(6), NewSchema(7)};
  return instances[type];
}

// Checks the class tag that NewSchema sets, so null and objects of another class are turned away
// before anything casts them.
bool IsSchema(avro_schema_t s) { return s != nullptr && s->class_type == AVRO_SCHEMA; }

// Accepts a letter or underscore followed by letters, digits or underscores. "a.b" fails on the
// dot and "9r" on its first character. The ranges are written out, so the locale has no influence.
bool ValidName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (const char* p = name + 1; *p != '\0'; ++p) {
    if (!alpha(*p) && !(*p >= '0' && *p <= '9')) return false;
  }
  return true;
}

// Runs when the last reference is gone. Children are released and not deleted, so a type that is
// also held elsewhere only loses one count, while an unshared subtree is freed recursively.
void FreeSchema(Schema* s) {
  for (Field* f : s->fields) {
    avro_schema_decref(f->type);
    if (f->default_value != nullptr) avro_datum_decref(f->default_value);
    delete f;
  }
  // A back-reference holds no count on its record, so releasing it here would take away a count
  // that belongs to someone else.
  if (s->child != nullptr && s->owns_child) avro_schema_decref(s->child);
  for (avro_schema_t b : s->branches) avro_schema_decref(b);
  delete s;
}

// One parse: the named types defined so far, and the records whose fields
// are being read (a reference to one of those is a back-reference).
struct ParseState {
  // The pointers are borrowed: the tree under construction keeps the nodes alive. Keys are names
  // as written in the text, without the namespace.
  std::map<std::string, avro_schema_t> named;
  std::set<avro_schema_t> open_records;
};

int ParseValue(json_t* json, ParseState* state, avro_schema_t* out);

// The default 'json' as a datum of 'type'; null with the parse failing.
int ConvertDefault(json_t* json, avro_schema_t type, avro_datum_t* out) {
  const char* where = "json_t_to_avro_value_helper";
  // The default must have exactly the JSON kind that the type calls for. The constructors called
  // with :: are the Avro library's, which make datums; the names without it in this namespace
  // belong to schemas.
  switch (type->type) {
    case AVRO_STRING:
      if (!json_is_string(json)) {
        SetError("Invalid JSON string in %s", where);
        return kInvalid;
      }
      *out = ::avro_string(json_string_value(json));
      break;
    // A value beyond 32 bits is not refused but reduced to its low 32 bits, so 4294967297, which
    // is 2^32 + 1, becomes 1. The casts go through unsigned types, where that reduction is well
    // defined.
    case AVRO_INT32:
      if (!json_is_integer(json)) {
        SetError("Invalid JSON integer in %s", where);
        return kInvalid;
      }
      *out = ::avro_int32(static_cast<int32_t>(
          static_cast<uint32_t>(static_cast<uint64_t>(json_integer_value(json)))));
      break;
    case AVRO_INT64:
      if (!json_is_integer(json)) {
        SetError("Invalid JSON integer in %s", where);
        return kInvalid;
      }
      *out = ::avro_int64(json_integer_value(json));
      break;
    case AVRO_FLOAT:
      // jansson keeps 1 and 1.0 apart: an integer literal is no float.
      if (!json_is_real(json)) {
        SetError("Invalid JSON float in %s", where);
        return kInvalid;
      }
      *out = ::avro_float(static_cast<float>(json_real_value(json)));
      break;
    // Follows the same rule as float: 2.5 is accepted, the integer literal 2 is not.
    case AVRO_DOUBLE:
      if (!json_is_real(json)) {
        SetError("Invalid JSON float in %s", where);
        return kInvalid;
      }
      *out = ::avro_double(json_real_value(json));
      break;
    case AVRO_BOOLEAN:
      if (!json_is_boolean(json)) {
        SetError("Invalid JSON boolean in %s", where);
        return kInvalid;
      }
      *out = ::avro_boolean(json_is_true(json) ? 1 : 0);
      break;
    case AVRO_NULL:
      if (!json_is_null(json)) {
        SetError("Invalid JSON null in %s", where);
        return kInvalid;
      }
      *out = ::avro_null();
      break;
    // Bytes, decimals, links and the complex types end up here, so a field of such a type cannot
    // carry a default, not even an empty array.
    default:
      SetError("json_t_to_avro_value: unimplemented type");
      return kInvalid;
  }
  if (*out == nullptr) {
    SetError("Cannot allocate default value");
    return kNoMemory;
  }
  return 0;
}

// Checks the attributes, creates the record and registers its name, then parses and appends the
// fields in order. On success the caller receives the one reference that the record was created
// with; on failure the record and the fields attached so far are released.
int ParseRecord(json_t* json, ParseState* state, avro_schema_t* out) {
  json_t* name = json_object_get(json, "name");
  json_t* space = json_object_get(json, "namespace");
  json_t* fields = json_object_get(json, "fields");
  if (!json_is_string(name)) {
    SetError("Record type must have a \"name\"");
    return kInvalid;
  }
  if (!json_is_array(fields)) {
    SetError("Record type must have \"fields\"");
    return kInvalid;
  }
  if (json_array_size(fields) == 0) {
    SetError("Record type must have at least one field");
    return kInvalid;
  }
  avro_schema_t record =
      avro_schema_record(json_string_value(name), json_is_string(space) ? json_string_value(space)
                                                                        : nullptr);
  // The constructor has already set the message about the invalid name.
  if (record == nullptr) return kInvalid;
  // Records, enums and fixed types share one table, so a name already used by any of them in this
  // parse is refused, and the new record is released while still empty.
  if (!state->named.emplace(json_string_value(name), record).second) {
    avro_schema_decref(record);
    SetError("Cannot save record schema");
    return kNoMemory;
  }
  // Both registrations come before the first field is read, so that a field can refer to the
  // record it sits in, as a list node does with its next pointer.
  state->open_records.insert(record);
  int rc = 0;
  for (size_t i = 0; i < json_array_size(fields); ++i) {
    json_t* field = json_array_get(fields, i);
    if (!json_is_object(field)) {
      SetError("Record field %d must be an array", static_cast<int>(i));
      rc = kInvalid;
      break;
    }
    json_t* field_name = json_object_get(field, "name");
    json_t* field_type = json_object_get(field, "type");
    // Only presence is checked here. For a name that is not a string, json_string_value gives
    // null, and the append further down refuses it.
    if (field_name == nullptr) {
      SetError("Record field %d must have a \"name\"", static_cast<int>(i));
      rc = kInvalid;
      break;
    }
    if (field_type == nullptr) {
      SetError("Record field %d must have a \"type\"", static_cast<int>(i));
      rc = kInvalid;
      break;
    }
    avro_schema_t type = nullptr;
    rc = ParseValue(field_type, state, &type);
    if (rc != 0) break;
    avro_datum_t default_value = nullptr;
    json_t* default_json = json_object_get(field, "default");
    // A default written as null arrives as a JSON null node, not as a null pointer, so it counts
    // as a default and is converted.
    if (default_json != nullptr) {
      avro_schema_t target = type;
      // A union's default belongs to its first branch. That branch exists, because a union without
      // branches has already been refused. The pointer is borrowed from the union.
      if (type->type == AVRO_UNION) target = avro_schema_union_branch(type, 0);
      rc = ConvertDefault(default_json, target, &default_value);
      if (rc != 0) {
        // The type is not attached to the record yet, so this is its only release on this path.
        avro_schema_decref(type);
        break;
      }
    }
    rc = avro_schema_record_field_append(record, json_string_value(field_name), type,
                                         default_value);
    // The record took its own reference in the append, so the parser's goes whether or not the
    // append worked.
    avro_schema_decref(type);
    if (rc != 0) {
      // The append takes over the default only when it succeeds; after a failure it still belongs
      // to this function.
      if (default_value != nullptr) avro_datum_decref(default_value);
      break;
    }
  }
  // From here on the record is complete, and a later use of its name becomes an owning link and
  // not a back-reference.
  state->open_records.erase(record);
  // Names of nested types may remain in the table after this, but callers pass the error straight
  // up, so no lookup follows.
  if (rc != 0) {
    // The table keeps only this parse's names; the record goes with it.
    state->named.erase(json_string_value(name));
    avro_schema_decref(record);
    return rc;
  }
  *out = record;
  return 0;
}

// First works out a type code, then builds the node for it. An array is a union, a string is a
// type word, and an object carries its word under "type". On success the output holds one
// reference for the caller; on failure it stays null.
int ParseValue(json_t* json, ParseState* state, avro_schema_t* out) {
  *out = nullptr;
  int code;
  avro_schema_t named = nullptr;
  if (json_is_array(json)) {
    code = AVRO_UNION;
  } else {
    json_t* word = json_is_object(json) ? json_object_get(json, "type") : json;
    if (!json_is_string(word)) {
      SetError("\"type\" field must be a string");
      return kInvalid;
    }
    const char* w = json_string_value(word);
    static const struct {
      const char* word;
      int code;
    } kWords[] = {{"string", AVRO_STRING}, {"bytes", AVRO_BYTES},   {"int", AVRO_INT32},
                  {"long", AVRO_INT64},    {"float", AVRO_FLOAT},   {"double", AVRO_DOUBLE},
                  {"boolean", AVRO_BOOLEAN}, {"null", AVRO_NULL},   {"record", AVRO_RECORD},
                  {"enum", AVRO_ENUM},     {"array", AVRO_ARRAY},   {"map", AVRO_MAP},
                  {"fixed", AVRO_FIXED}};
    // Stays -1 when the word is not built in. Built-in words are tried before defined names, so a
    // record called "int" could be defined, but "int" would still mean the primitive.
    code = -1;
    for (const auto& k : kWords) {
      if (strcmp(w, k.word) == 0) {
        code = k.code;
        break;
      }
    }
    // Only the object form can carry a logical type. Any logical type other than decimal leaves
    // the node as plain bytes.
    if (code == AVRO_BYTES && json_is_object(json)) {
      json_t* logical = json_object_get(json, "logicalType");
      if (json_is_string(logical) && strcmp(json_string_value(logical), "decimal") == 0) {
        code = AVRO_DECIMAL;
      }
    }
    if (code == -1) {
      // A name has to be defined earlier in the text than its use; a forward reference is reported
      // as an unknown type. Both "E" and {"type": "E"} reach this lookup.
      auto it = state->named.find(w);
      if (it == state->named.end()) {
        SetError("Unknown Avro \"type\": %s", w);
        return kInvalid;
      }
      code = AVRO_LINK;
      named = it->second;
    }
  }
  switch (code) {
    case AVRO_STRING:
    case AVRO_BYTES:
    case AVRO_INT32:
    case AVRO_INT64:
    case AVRO_FLOAT:
    case AVRO_DOUBLE:
    case AVRO_BOOLEAN:
    case AVRO_NULL:
      *out = avro_schema_incref(Primitive(code));
      return 0;
    // A bare word such as "record" also gets here. jansson finds no members in something that is
    // not an object, so it fails on the missing name; enum, fixed, map and array behave alike.
    case AVRO_RECORD:
      return ParseRecord(json, state, out);
    case AVRO_ENUM: {
      json_t* name = json_object_get(json, "name");
      json_t* symbols = json_object_get(json, "symbols");
      if (!json_is_string(name)) {
        SetError("Enum type must have a \"name\"");
        return kInvalid;
      }
      if (!json_is_array(symbols)) {
        SetError("Enum type must have \"symbols\"");
        return kInvalid;
      }
      if (json_array_size(symbols) == 0) {
        SetError("Enum type must have at least one symbol");
        return kInvalid;
      }
      avro_schema_t e = avro_schema_enum(json_string_value(name));
      if (e == nullptr) return kInvalid;
      if (!state->named.emplace(json_string_value(name), e).second) {
        avro_schema_decref(e);
        SetError("Cannot save enum schema");
        return kNoMemory;
      }
      for (size_t i = 0; i < json_array_size(symbols); ++i) {
        json_t* symbol = json_array_get(symbols, i);
        if (!json_is_string(symbol)) {
          SetError("Enum symbol %d must be a string", static_cast<int>(i));
          // The entry is removed before the enum is released, so the table does not point at a
          // freed node.
          state->named.erase(json_string_value(name));
          avro_schema_decref(e);
          return kInvalid;
        }
        // The result needs no check: the enum was just created and the symbol is known to be a
        // string.
        avro_schema_enum_symbol_append(e, json_string_value(symbol));
      }
      *out = e;
      return 0;
    }
    case AVRO_FIXED: {
      json_t* size = json_object_get(json, "size");
      json_t* name = json_object_get(json, "name");
      if (!json_is_integer(size)) {
        SetError("Fixed type must have a \"size\"");
        return kInvalid;
      }
      if (!json_is_string(name)) {
        SetError("Fixed type must have a \"name\"");
        return kInvalid;
      }
      avro_schema_t f = avro_schema_fixed(json_string_value(name), json_integer_value(size));
      if (f == nullptr) return kInvalid;
      if (!state->named.emplace(json_string_value(name), f).second) {
        avro_schema_decref(f);
        SetError("Cannot save fixed schema");
        return kNoMemory;
      }
      *out = f;
      return 0;
    }
    case AVRO_MAP:
    case AVRO_ARRAY: {
      const bool is_map = code == AVRO_MAP;
      json_t* child_json = json_object_get(json, is_map ? "values" : "items");
      if (child_json == nullptr) {
        SetError(is_map ? "Map type must have \"values\"" : "Array type must have \"items\"");
        return kInvalid;
      }
      // Needs no initial value, as ParseValue sets its output to null before doing anything else.
      avro_schema_t child;
      int rc = ParseValue(child_json, state, &child);
      if (rc != 0) return rc;
      *out = is_map ? avro_schema_map(child) : avro_schema_array(child);
      // The container holds its own reference by now, so dropping the parser's leaves the
      // container as the one that keeps the child.
      avro_schema_decref(child);
      return *out == nullptr ? kNoMemory : 0;
    }
    case AVRO_UNION: {
      if (json_array_size(json) == 0) {
        SetError("Union type must have at least one branch");
        return kInvalid;
      }
      avro_schema_t u = avro_schema_union();
      // Branches keep the order of the text. It decides their discriminants and which of them
      // types a default.
      for (size_t i = 0; i < json_array_size(json); ++i) {
        avro_schema_t branch;
        int rc = ParseValue(json_array_get(json, i), state, &branch);
        if (rc != 0) {
          // Releasing the union also releases the branches appended so far.
          avro_schema_decref(u);
          return rc;
        }
        avro_schema_union_append(u, branch);
        avro_schema_decref(branch);
      }
      *out = u;
      return 0;
    }
    case AVRO_LINK: {
      avro_schema_t link = avro_schema_link(named);
      if (link == nullptr) return kInvalid;
      // The link has just taken a reference, raising for example a count of 1 to 2. For a record
      // still being read, the flag is cleared and that reference is given back, so the count
      // returns to 1 and the record can be freed.
      if (state->open_records.count(named) > 0) {
        // A back-reference: the enclosing record owns this link.
        S(link)->owns_child = false;
        avro_schema_decref(named);
      }
      *out = link;
      return 0;
    }
    case AVRO_DECIMAL: {
      json_t* precision = json_object_get(json, "precision");
      json_t* scale = json_object_get(json, "scale");
      if (!json_is_integer(precision)) {
        SetError("Decimal type must have an integer attribute \"precision\"");
        return kInvalid;
      }
      // Scale may be left out and then counts as 0, but if present it must be an integer.
      // Precision is required.
      if (scale != nullptr && !json_is_integer(scale)) {
        SetError("Decimal type \"scale\" attribute must be an integer");
        return kInvalid;
      }
      *out = avro_schema_decimal(scale == nullptr ? 0 : json_integer_value(scale),
                                 json_integer_value(precision));
      return 0;
    }
    default:
      SetError("Unknown schema type");
      return kInvalid;
  }
}

bool Equal(avro_schema_t a, avro_schema_t b);

// Both links store the name copied from their target when they were made.
bool EqualLinkName(avro_schema_t link, avro_schema_t other) {
  return S(link)->name == S(other)->name;
}

// Compares two trees by structure. Null equals nothing, not even another null. The pointer check
// settles shared nodes early; otherwise the type codes must agree before the members for that kind
// are compared.
bool Equal(avro_schema_t a, avro_schema_t b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  if (a->type != b->type) return false;
  Schema* x = S(a);
  Schema* y = S(b);
  switch (a->type) {
    case AVRO_RECORD:
      if (x->name != y->name || x->has_namespace != y->has_namespace) return false;
      if (x->has_namespace && x->space != y->space) return false;
      if (x->fields.size() != y->fields.size()) return false;
      // Fields are compared by position. Their defaults are left out, so records that differ only
      // there are equal.
      for (size_t i = 0; i < x->fields.size(); ++i) {
        if (x->fields[i]->name != y->fields[i]->name) return false;
        if (!Equal(x->fields[i]->type, y->fields[i]->type)) return false;
      }
      return true;
    case AVRO_ENUM:
      return x->name == y->name && x->symbols == y->symbols;
    case AVRO_FIXED:
      return x->name == y->name && x->size == y->size;
    case AVRO_DECIMAL:
      return x->scale == y->scale && x->precision == y->precision;
    case AVRO_MAP:
    case AVRO_ARRAY:
      return Equal(x->child, y->child);
    case AVRO_UNION:
      if (x->branches.size() != y->branches.size()) return false;
      for (size_t i = 0; i < x->branches.size(); ++i) {
        if (!Equal(x->branches[i], y->branches[i])) return false;
      }
      return true;
    case AVRO_LINK:
      // The link keeps its target's name, so a back-reference compares
      // without touching the target.
      return EqualLinkName(a, b);
    // Primitives have nothing beyond the type code, which is already known to match.
    default:
      return true;
  }
}

}  // namespace

// Returns the calling thread's buffer itself, so copy the text if it must outlast the next
// failure.
const char* avro_strerror() { return error_text; }

// On success the caller owns one reference and must release it. The text needs no terminating
// zero, because its length is passed along. A text that fails leaves null in the output.
int avro_schema_from_json_length(const char* json, size_t length, avro_schema_t* schema) {
  if (json == nullptr) {
    SetError("Invalid JSON text in %s", "avro_schema_from_json_length");
    return kInvalid;
  }
  if (schema == nullptr) {
    SetError("Invalid schema pointer in %s", "avro_schema_from_json_length");
    return kInvalid;
  }
  *schema = nullptr;
  json_error_t error;
  // A schema may be a bare type name ("int"), which is no JSON document
  // without JSON_DECODE_ANY. jansson's depth limit bounds the recursion
  // below.
  json_t* root = json_loadb(json, length, JSON_DECODE_ANY, &error);
  if (root == nullptr) {
    SetError("Error parsing JSON: %s", error.text);
    return kInvalid;
  }
  ParseState state;
  int rc = ParseValue(root, &state, schema);
  // The JSON tree can go before the schema is used, since nodes keep names and symbols as strings
  // of their own.
  json_decref(root);
  if (rc != 0) *schema = nullptr;
  return rc;
}

// Returns its argument so that it can be used inside an assignment. Relaxed order is enough,
// because the caller already holds a reference that keeps the node alive.
avro_schema_t avro_schema_incref(avro_schema_t schema) {
  if (schema != nullptr) __atomic_add_fetch(&schema->refcount, 1, __ATOMIC_RELAXED);
  return schema;
}

// Returns 0 when this call freed the schema, and 1 otherwise, including for null and for
// primitives.
int avro_schema_decref(avro_schema_t schema) {
  if (schema == nullptr) return 1;
  // Acquire-release order makes what other threads did with the node before their release visible
  // to the thread that frees it.
  if (__atomic_sub_fetch(&schema->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
    // Relies on the primitives having the lowest type codes, ending with null.
    if (schema->type <= AVRO_NULL) {
      // The single instances stay; a count that reaches zero is an
      // unbalanced release.
      __atomic_add_fetch(&schema->refcount, 1, __ATOMIC_RELAXED);
      return 1;
    }
    FreeSchema(S(schema));
    return 0;
  }
  return 1;
}

size_t avro_schema_record_size(avro_schema_t record) { return S(record)->fields.size(); }

// This and the other plain accessors do not check kind or index; the caller must pass a record and
// an index below its size. The schema returned is borrowed, so take a reference to keep it longer
// than the record.
avro_schema_t avro_schema_record_field_get_by_index(avro_schema_t record, int index) {
  return S(record)->fields[index]->type;
}

const char* avro_schema_record_field_name(avro_schema_t record, int index) {
  return S(record)->fields[index]->name.c_str();
}

avro_datum_t avro_schema_record_field_default(avro_schema_t record, int index) {
  return S(record)->fields[index]->default_value;
}

// A missing name gives -1 and a message, so the result must be tested before it is used as an
// index.
int avro_schema_record_field_get_index(avro_schema_t record, const char* name) {
  auto it = S(record)->field_index.find(name);
  if (it == S(record)->field_index.end()) {
    SetError("No field named %s in record", name);
    return -1;
  }
  return it->second;
}

// A link gives its target's name; kinds without a name give an empty string.
const char* avro_schema_name(avro_schema_t schema) { return S(schema)->name.c_str(); }

// For anything but a union this sets a message and returns the error code 22 in place of a size.
size_t avro_schema_union_size(avro_schema_t union_schema) {
  if (!IsSchema(union_schema) || union_schema->type != AVRO_UNION) {
    SetError("Invalid union schema in %s", "avro_schema_union_size");
    return kInvalid;
  }
  return S(union_schema)->branches.size();
}

// The branch is borrowed from the union. A discriminant outside the range gives null and a
// message, but the schema itself must already be known to be a union.
avro_schema_t avro_schema_union_branch(avro_schema_t union_schema, int discriminant) {
  Schema* u = S(union_schema);
  if (discriminant < 0 || discriminant >= static_cast<int>(u->branches.size())) {
    SetError("No union branch for discriminant %d", discriminant);
    return nullptr;
  }
  return u->branches[discriminant];
}

// The target is borrowed. A back-reference does not keep its record alive, so its target is usable
// only while something else holds that record.
avro_schema_t avro_schema_link_target(avro_schema_t link) { return S(link)->child; }
int64_t avro_schema_decimal_scale(avro_schema_t decimal) { return S(decimal)->scale; }
int64_t avro_schema_decimal_precision(avro_schema_t decimal) { return S(decimal)->precision; }
int64_t avro_schema_fixed_size(avro_schema_t fixed) { return S(fixed)->size; }
size_t avro_schema_enum_size(avro_schema_t enum_schema) { return S(enum_schema)->symbols.size(); }

const char* avro_type_name(int type) {
  // Indexed by type code, so the order must follow the codes, and a new code needs a name here as
  // well as a new upper bound below.
  static const char* const kNames[] = {"string", "bytes",  "int",   "long",  "float", "double",
                                       "boolean", "null",  "record", "enum", "fixed", "map",
                                       "array",  "union",  "link",  "decimal"};
  if (type < 0 || type > AVRO_DECIMAL) return "unknown type";
  return kNames[type];
}

int avro_schema_equal(avro_schema_t a, avro_schema_t b) { return Equal(a, b) ? 1 : 0; }

// These eight functions hand out a counted reference to the shared instance, so each call needs a
// matching release even though the instance itself is never freed.
avro_schema_t avro_schema_string() { return avro_schema_incref(Primitive(AVRO_STRING)); }
avro_schema_t avro_schema_bytes() { return avro_schema_incref(Primitive(AVRO_BYTES)); }
avro_schema_t avro_schema_int() { return avro_schema_incref(Primitive(AVRO_INT32)); }
avro_schema_t avro_schema_long() { return avro_schema_incref(Primitive(AVRO_INT64)); }
avro_schema_t avro_schema_float() { return avro_schema_incref(Primitive(AVRO_FLOAT)); }
avro_schema_t avro_schema_double() { return avro_schema_incref(Primitive(AVRO_DOUBLE)); }
avro_schema_t avro_schema_boolean() { return avro_schema_incref(Primitive(AVRO_BOOLEAN)); }
avro_schema_t avro_schema_null() { return avro_schema_incref(Primitive(AVRO_NULL)); }

// A null namespace means none was given, while an empty string counts as given. Fields are added
// afterwards with avro_schema_record_field_append.
avro_schema_t avro_schema_record(const char* name, const char* space) {
  if (!ValidName(name)) {
    SetError("Invalid Avro identifier");
    return nullptr;
  }
  Schema* s = NewSchema(AVRO_RECORD);
  s->name = name;
  if (space != nullptr) {
    s->has_namespace = true;
    s->space = space;
  }
  return s;
}

avro_schema_t avro_schema_enum(const char* name) {
  if (!ValidName(name)) {
    SetError("Invalid Avro identifier");
    return nullptr;
  }
  Schema* s = NewSchema(AVRO_ENUM);
  s->name = name;
  return s;
}

avro_schema_t avro_schema_fixed(const char* name, int64_t size) {
  if (!ValidName(name)) {
    SetError("Invalid Avro identifier");
    return nullptr;
  }
  Schema* s = NewSchema(AVRO_FIXED);
  s->name = name;
  s->size = size;
  return s;
}

avro_schema_t avro_schema_decimal(int64_t scale, int64_t precision) {
  Schema* s = NewSchema(AVRO_DECIMAL);
  s->scale = scale;
  s->precision = precision;
  return s;
}

// The map takes its own reference; the caller keeps the one it had and releases it when done.
// Arrays work alike.
avro_schema_t avro_schema_map(avro_schema_t values) {
  Schema* s = NewSchema(AVRO_MAP);
  s->child = avro_schema_incref(values);
  return s;
}

avro_schema_t avro_schema_array(avro_schema_t items) {
  Schema* s = NewSchema(AVRO_ARRAY);
  s->child = avro_schema_incref(items);
  return s;
}

// Starts without branches. The parser refuses an empty union text, so it appends at least one
// before handing the union out.
avro_schema_t avro_schema_union() { return NewSchema(AVRO_UNION); }

avro_schema_t avro_schema_link(avro_schema_t target) {
  if (!IsSchema(target) || (target->type != AVRO_RECORD && target->type != AVRO_ENUM &&
                            target->type != AVRO_FIXED)) {
    SetError("Can only link to named types");
    return nullptr;
  }
  Schema* s = NewSchema(AVRO_LINK);
  s->child = avro_schema_incref(target);
  // The name is copied so that links can be compared and named without reaching through to the
  // target.
  s->name = S(target)->name;
  return s;
}

// Takes its own reference to the type, but takes over the default without one, and only on
// success: after an error the caller still has to release the default. Checks come before any
// change, so a refused field leaves the record as it was.
int avro_schema_record_field_append(avro_schema_t record, const char* field_name,
                                    avro_schema_t type, avro_datum_t default_value) {
  const char* where = "avro_schema_record_field_append";
  if (!IsSchema(record) || record->type != AVRO_RECORD) {
    SetError("Invalid record schema in %s", where);
    return kInvalid;
  }
  if (field_name == nullptr) {
    SetError("Invalid field name in %s", where);
    return kInvalid;
  }
  if (!IsSchema(type)) {
    SetError("Invalid field schema in %s", where);
    return kInvalid;
  }
  if (!ValidName(field_name)) {
    SetError("Invalid Avro identifier");
    return kInvalid;
  }
  // A record that held itself as a field type would never reach a count of zero. Self-reference
  // goes through a link instead.
  if (type == record) {
    SetError("Cannot create a circular schema");
    return kInvalid;
  }
  Schema* r = S(record);
  Field* f = new Field;
  f->index = static_cast<int>(r->fields.size());
  f->name = field_name;
  f->type = avro_schema_incref(type);
  f->default_value = default_value;
  r->fields.push_back(f);
  // If a name is repeated, both fields stay in the list and lookup by name finds the later one.
  r->field_index[f->name] = f->index;
  return 0;
}

int avro_schema_enum_symbol_append(avro_schema_t enum_schema, const char* symbol) {
  const char* where = "avro_schema_enum_symbol_append";
  if (!IsSchema(enum_schema) || enum_schema->type != AVRO_ENUM) {
    SetError("Invalid enum schema in %s", where);
    return kInvalid;
  }
  if (symbol == nullptr) {
    SetError("Invalid symbol in %s", where);
    return kInvalid;
  }
  // Symbols are stored as given, in order, and a repeated one is kept.
  S(enum_schema)->symbols.push_back(symbol);
  return 0;
}

// The new branch's discriminant is the number of branches before it. The union takes its own
// reference, so the caller still releases the one it holds.
int avro_schema_union_append(avro_schema_t union_schema, avro_schema_t branch) {
  const char* where = "avro_schema_union_append";
  if (!IsSchema(union_schema) || union_schema->type != AVRO_UNION) {
    SetError("Invalid union schema in %s", where);
    return kInvalid;
  }
  if (!IsSchema(branch)) {
    SetError("Invalid schema in %s", where);
    return kInvalid;
  }
  S(union_schema)->branches.push_back(avro_schema_incref(branch));
  return 0;
}

// Creates an empty or zero datum for a primitive type. A decimal gets empty bytes, as its values
// are carried in bytes. Other kinds give null and a message that names the type.
avro_datum_t avro_datum_from_schema(avro_schema_t schema) {
  if (!IsSchema(schema)) {
    SetError("Invalid schema in %s", "avro_datum_from_schema");
    return nullptr;
  }
  switch (schema->type) {
    case AVRO_STRING:
      return ::avro_string("");
    case AVRO_BYTES:
    case AVRO_DECIMAL:
      return ::avro_bytes("", 0);
    case AVRO_INT32:
      return ::avro_int32(0);
    case AVRO_INT64:
      return ::avro_int64(0);
    case AVRO_FLOAT:
      return ::avro_float(0);
    case AVRO_DOUBLE:
      return ::avro_double(0);
    case AVRO_BOOLEAN:
      return ::avro_boolean(0);
    case AVRO_NULL:
      return ::avro_null();
    case AVRO_RECORD:
    case AVRO_ENUM:
    case AVRO_FIXED:
    case AVRO_MAP:
    case AVRO_ARRAY:
    case AVRO_UNION:
    case AVRO_LINK:
      // Defaults are only ever primitive: a complex default fails the
      // parse before a datum is needed.
      SetError("avro_datum_from_schema: unimplemented type %s", avro_type_name(schema->type));
      return nullptr;
    default:
      SetError("Unknown schema type");
      return nullptr;
  }
}

}  // namespace orvex
