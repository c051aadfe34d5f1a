// Copyright (c) the Orvex developers.
//
// The Avro schema parser: accepted and refused texts with their messages,
// defaults by type, links by name, equality, reference counts, per-thread
// error text, and deep nesting that must fail cleanly.

#include "avro-schema/avro-schema.h"

#include <gtest/gtest.h>

#include <avro.h>

#include <string>
#include <thread>

namespace orvex {
namespace {

// These tests feed schema texts to the parser and check return codes, node types, defaults,
// equality, reference counts and error messages. Parsed runs one parse in its constructor, copies
// the message if the parse failed, and releases the schema in its destructor, so a test can hold
// several schemas side by side without cleanup code. Record wraps field definitions in a fixed
// record, leaving only the part under test to spell out. Expected messages are compared word for
// word, so changing an error string in the parser means changing it here too.
struct Parsed {
  int rc;
  // Starts as null because the destructor releases it whatever the outcome; after a refused text
  // it is still null, and avro_schema_decref accepts that.
  avro_schema_t schema = nullptr;
  std::string error;
  explicit Parsed(const std::string& text) {
    rc = avro_schema_from_json_length(text.data(), text.size(), &schema);
    // The message is copied at once, since the next failure on this thread overwrites the buffer
    // behind avro_strerror.
    if (rc != 0) error = avro_strerror();
  }
  ~Parsed() { avro_schema_decref(schema); }
};

// The argument is pasted between the brackets unquoted, so it may hold one field, several
// separated by commas, or something that is no field: Record("3") gives a record whose fields list
// is [3].
std::string Record(const std::string& fields) {
  return R"({"type": "record", "name": "r", "fields": [)" + fields + "]}";
}

// Each text breaks one rule, and the message shows which check caught it. For the union ["int",
// "null"] with default null, the message is about an integer, because a default is checked against
// the first branch only. A nested record that reuses the name r is refused when its name is saved,
// before its own fields are read.
TEST(AvroSchemaTest, RefusedTextsAndTheirMessages) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"type": "bytes", "logicalType": "decimal"})",
       "Decimal type must have an integer attribute \"precision\""},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 10, "scale": "2"})",
       "Decimal type \"scale\" attribute must be an integer"},
      {R"({"type": "record", "name": "r", "fields": []})",
       "Record type must have at least one field"},
      {R"({"type": "record", "fields": [{"name": "a", "type": "int"}]})",
       "Record type must have a \"name\""},
      {R"({"type": "record", "name": "r"})", "Record type must have \"fields\""},
      {Record(R"({"name": "a", "type": "float", "default": 1})"),
       "Invalid JSON float in json_t_to_avro_value_helper"},
      {Record(R"({"name": "a", "type": "double", "default": "x"})"),
       "Invalid JSON float in json_t_to_avro_value_helper"},
      {Record(R"({"name": "a", "type": ["int", "null"], "default": null})"),
       "Invalid JSON integer in json_t_to_avro_value_helper"},
      {Record(R"({"name": "a", "type": "string", "default": 3})"),
       "Invalid JSON string in json_t_to_avro_value_helper"},
      {Record(R"({"name": "a", "type": "boolean", "default": 0})"),
       "Invalid JSON boolean in json_t_to_avro_value_helper"},
      {Record(R"({"name": "a", "type": "null", "default": 0})"),
       "Invalid JSON null in json_t_to_avro_value_helper"},
      {Record(R"({"name": "a", "type": "bytes", "default": "x"})"),
       "json_t_to_avro_value: unimplemented type"},
      {Record(R"({"name": "a", "type": {"type": "bytes", "logicalType": "decimal",
                  "precision": 4}, "default": "x"})"),
       "json_t_to_avro_value: unimplemented type"},
      {Record(R"({"name": "a", "type": [{"type": "array", "items": "int"}, "null"],
                  "default": []})"),
       "json_t_to_avro_value: unimplemented type"},
      {Record(R"({"name": "a", "type": {"type": "record", "name": "r", "fields":
                  [{"name": "b", "type": "int"}]}})"),
       "Cannot save record schema"},
      {"\"Foo\"", "Unknown Avro \"type\": Foo"},
      {"{\"type\": 3}", "\"type\" field must be a string"},
      {"[]", "Union type must have at least one branch"},
      {Record("3"), "Record field 0 must be an array"},
      {Record(R"({"type": "int"})"), "Record field 0 must have a \"name\""},
      {Record(R"({"name": "a"})"), "Record field 0 must have a \"type\""},
      {Record(R"({"name": 3, "type": "int"})"),
       "Invalid field name in avro_schema_record_field_append"},
      {Record(R"({"name": "a.b", "type": "int"})"), "Invalid Avro identifier"},
      {R"({"type": "record", "name": "9r", "fields": [{"name": "a", "type": "int"}]})",
       "Invalid Avro identifier"},
      {R"({"type": "enum", "name": "e", "symbols": []})",
       "Enum type must have at least one symbol"},
      {R"({"type": "enum", "name": "e", "symbols": ["A", 1]})", "Enum symbol 1 must be a string"},
      {R"({"type": "fixed", "name": "f"})", "Fixed type must have a \"size\""},
      {R"({"type": "fixed", "size": 4})", "Fixed type must have a \"name\""},
      {R"({"type": "map"})", "Map type must have \"values\""},
      {R"({"type": "array"})", "Array type must have \"items\""},
  };
  for (const Case& c : cases) {
    Parsed p(c.text);
    EXPECT_NE(0, p.rc) << c.text;
    // The output pointer must be null after a refusal, so a caller can release it without looking
    // at the return code.
    EXPECT_EQ(nullptr, p.schema) << c.text;
    EXPECT_EQ(c.error, p.error) << c.text;
  }
  Parsed not_json("{");
  EXPECT_EQ(22, not_json.rc);
  // Only the prefix is compared, because the rest of the message is jansson's own wording.
  EXPECT_EQ(0u, not_json.error.find("Error parsing JSON: ")) << not_json.error;
  // Can stay uninitialised: the null text is refused before the output pointer is written.
  avro_schema_t out;
  EXPECT_EQ(22, avro_schema_from_json_length(nullptr, 0, &out));
  EXPECT_STREQ("Invalid JSON text in avro_schema_from_json_length", avro_strerror());
  // The text is five characters long, quotes included, and would parse; the null output pointer
  // alone causes the refusal.
  EXPECT_EQ(22, avro_schema_from_json_length("\"int\"", 5, nullptr));
  EXPECT_STREQ("Invalid schema pointer in avro_schema_from_json_length", avro_strerror());
}

// Only bytes combined with the logical type decimal turns into a decimal node. Another logical
// type on bytes, or decimal on fixed or long, is ignored and the plain type remains. The enum case
// shows that a repeated symbol is accepted.
TEST(AvroSchemaTest, TypesOfAcceptedTexts) {
  struct Case {
    std::string text;
    int type;
  } cases[] = {
      {"\"int\"", AVRO_INT32},
      {"\"string\"", AVRO_STRING},
      {R"({"type": "bytes", "logicalType": "timestamp"})", AVRO_BYTES},
      {R"({"type": "fixed", "name": "f", "size": 16, "logicalType": "decimal"})", AVRO_FIXED},
      {R"({"type": "long", "logicalType": "decimal", "precision": 3})", AVRO_INT64},
      {R"({"type": "map", "values": "int"})", AVRO_MAP},
      {R"({"type": "array", "items": "int"})", AVRO_ARRAY},
      {R"({"type": "enum", "name": "e", "symbols": ["A", "A"]})", AVRO_ENUM},
  };
  for (const Case& c : cases) {
    Parsed p(c.text);
    // An ASSERT, because the next line reads through the schema pointer, which is null after a
    // failed parse.
    ASSERT_EQ(0, p.rc) << c.text << ": " << p.error;
    EXPECT_EQ(c.type, p.schema->type) << c.text;
  }
  // No scale is given here, so it has to read back as 0.
  Parsed decimal(R"({"type": "bytes", "logicalType": "decimal", "precision": 10})");
  ASSERT_EQ(AVRO_DECIMAL, decimal.schema->type);
  EXPECT_EQ(10, avro_schema_decimal_precision(decimal.schema));
  EXPECT_EQ(0, avro_schema_decimal_scale(decimal.schema));
  Parsed u(R"(["null", "string"])");
  ASSERT_EQ(AVRO_UNION, u.schema->type);
  EXPECT_EQ(2u, avro_schema_union_size(u.schema));
  EXPECT_EQ(AVRO_NULL, avro_schema_union_branch(u.schema, 0)->type);
  EXPECT_EQ(AVRO_STRING, avro_schema_union_branch(u.schema, 1)->type);
  // Two branches give discriminants 0 and 1, so 2 is the first one out of range and yields null
  // plus a message.
  EXPECT_EQ(nullptr, avro_schema_union_branch(u.schema, 2));
  EXPECT_STREQ("No union branch for discriminant 2", avro_strerror());
  // On a schema that is no union the size function returns its error code, 22, as the size; the
  // message is what tells this apart from a union with 22 branches.
  EXPECT_EQ(22u, avro_schema_union_size(decimal.schema));
  EXPECT_STREQ("Invalid union schema in avro_schema_union_size", avro_strerror());
  EXPECT_STREQ("link", avro_type_name(AVRO_LINK));
  EXPECT_STREQ("decimal", avro_type_name(AVRO_DECIMAL));
  // Decimal is the last type code, 15, so 16 is the first code without a name.
  EXPECT_STREQ("unknown type", avro_type_name(16));
}

// Each default must come back as a datum of the field's own type, read with the matching getter.
// The int default 4294967297 is 2^32 + 1 and keeps only its low 32 bits, which gives 1. The union
// default is typed by its first branch, null.
TEST(AvroSchemaTest, DefaultsAreTypedDatums) {
  Parsed p(Record(R"({"name": "f", "type": "float", "default": 1.0},
                     {"name": "i", "type": "int", "default": 4294967297},
                     {"name": "l", "type": "long", "default": -5},
                     {"name": "n", "type": ["null", "int"], "default": null},
                     {"name": "s", "type": "string", "default": "hé"},
                     {"name": "b", "type": "boolean", "default": true},
                     {"name": "d", "type": "double", "default": 2.5},
                     {"name": "none", "type": "int"})"));
  ASSERT_EQ(0, p.rc) << p.error;
  ASSERT_EQ(8u, avro_schema_record_size(p.schema));
  float f;
  ASSERT_EQ(0, avro_float_get(avro_schema_record_field_default(p.schema, 0), &f));
  EXPECT_EQ(1.0f, f);
  int32_t i;
  ASSERT_EQ(0, avro_int32_get(avro_schema_record_field_default(p.schema, 1), &i));
  EXPECT_EQ(1, i);
  int64_t l;
  ASSERT_EQ(0, avro_int64_get(avro_schema_record_field_default(p.schema, 2), &l));
  EXPECT_EQ(-5, l);
  // The leading :: picks the Avro library's own constant, the one avro_typeof returns, and not the
  // schema type code of the same name in this namespace.
  EXPECT_EQ(::AVRO_NULL, avro_typeof(avro_schema_record_field_default(p.schema, 3)));
  char* s;
  ASSERT_EQ(0, avro_string_get(avro_schema_record_field_default(p.schema, 4), &s));
  EXPECT_STREQ("hé", s);
  int8_t b;
  ASSERT_EQ(0, avro_boolean_get(avro_schema_record_field_default(p.schema, 5), &b));
  EXPECT_EQ(1, b);
  double d;
  ASSERT_EQ(0, avro_double_get(avro_schema_record_field_default(p.schema, 6), &d));
  EXPECT_EQ(2.5, d);
  // A field without a default reports a null datum, unlike field 3, whose default is a datum of
  // type null.
  EXPECT_EQ(nullptr, avro_schema_record_field_default(p.schema, 7));
  EXPECT_EQ(3, avro_schema_record_field_get_index(p.schema, "n"));
  EXPECT_EQ(-1, avro_schema_record_field_get_index(p.schema, "absent"));
  EXPECT_STREQ("No field named absent in record", avro_strerror());
}

// A record that names itself must not own itself, or its count would never reach zero. The enum E
// is referenced after its definition is complete, so that link does hold a reference, and both
// kinds have to be freed correctly with the root.
TEST(AvroSchemaTest, SelfReferenceIsALinkAndFreesWithTheRoot) {
  const std::string text =
      R"({"type": "record", "name": "node", "fields": [{"name": "v", "type": "int"},
          {"name": "next", "type": ["null", "node"]},
          {"name": "e", "type": {"type": "enum", "name": "E", "symbols": ["A"]}},
          {"name": "e2", "type": "E"}]})";
  // Under LeakSanitizer a cycle would leak every pass of the loop.
  for (int n = 0; n < 50; ++n) {
    Parsed p(text);
    ASSERT_EQ(0, p.rc) << p.error;
    avro_schema_t next = avro_schema_record_field_get_by_index(p.schema, 1);
    avro_schema_t link = avro_schema_union_branch(next, 1);
    ASSERT_EQ(AVRO_LINK, link->type);
    EXPECT_EQ(p.schema, avro_schema_link_target(link));
    EXPECT_EQ(AVRO_LINK, avro_schema_record_field_get_by_index(p.schema, 3)->type);
    // A field type held past the root keeps what it needs.
    avro_schema_t held = avro_schema_incref(next);
    Parsed other(text);
    avro_schema_decref(p.schema);
    // Cleared so that the destructor of p does not release the record a second time.
    p.schema = nullptr;
    // The record behind the held link is already freed here. The comparison still works because
    // two links are compared by the name stored in them.
    EXPECT_EQ(1, avro_schema_equal(held, avro_schema_record_field_get_by_index(other.schema, 1)));
    avro_schema_decref(held);
  }
}

// Records compare by name, namespace and their fields' names and types, in order. A default does
// not count, so the defaulted record still equals the plain one, while a longer, renamed, retyped
// or namespaced record differs.
TEST(AvroSchemaTest, Equality) {
  const std::string base = Record(R"({"name": "a", "type": "int"})");
  // Two separate parses give two separate record nodes, so equality has to come from comparing
  // contents and not from the same pointer.
  Parsed a(base), b(base);
  Parsed defaulted(Record(R"({"name": "a", "type": "int", "default": 3})"));
  Parsed longer(Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": "int"})"));
  Parsed renamed(Record(R"({"name": "x", "type": "int"})"));
  Parsed retyped(Record(R"({"name": "a", "type": "long"})"));
  Parsed spaced(R"({"type": "record", "name": "r", "namespace": "n",
                   "fields": [{"name": "a", "type": "int"}]})");
  EXPECT_EQ(1, avro_schema_equal(a.schema, b.schema));
  EXPECT_EQ(1, avro_schema_equal(a.schema, defaulted.schema));
  EXPECT_EQ(0, avro_schema_equal(a.schema, longer.schema));
  EXPECT_EQ(0, avro_schema_equal(a.schema, renamed.schema));
  EXPECT_EQ(0, avro_schema_equal(a.schema, retyped.schema));
  EXPECT_EQ(0, avro_schema_equal(a.schema, spaced.schema));
  EXPECT_EQ(0, avro_schema_equal(a.schema, nullptr));
  Parsed d1(R"({"type": "bytes", "logicalType": "decimal", "precision": 10, "scale": 2})");
  Parsed d2(R"({"type": "bytes", "logicalType": "decimal", "precision": 10, "scale": 3})");
  EXPECT_EQ(0, avro_schema_equal(d1.schema, d2.schema));
  // The same branches in another order make a different union, since a branch is identified by its
  // position.
  Parsed u1(R"(["null", "int"])"), u2(R"(["int", "null"])");
  EXPECT_EQ(0, avro_schema_equal(u1.schema, u2.schema));
}

// Primitive types are shared instances, so a forgotten release would show up as a growing count.
// The good record takes references through a field and a union branch; the bad one fails at its
// second field, after the first has already taken a reference.
TEST(AvroSchemaTest, PrimitiveCountsReturnToOne) {
  avro_schema_t i = avro_schema_int();
  const int before = i->refcount;
  avro_schema_decref(i);
  {
    Parsed p(Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": ["null", "int"]})"));
    ASSERT_EQ(0, p.rc);
    Parsed bad(Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": "nope"})"));
    ASSERT_NE(0, bad.rc);
  }
  avro_schema_t again = avro_schema_int();
  // Both readings are taken while the test holds one reference of its own, so equal values mean
  // that the parses in between gave back what they took.
  EXPECT_EQ(before, again->refcount);
  avro_schema_decref(again);
  EXPECT_EQ(1, avro_schema_int()->refcount - 1);
  avro_schema_decref(avro_schema_int());
}

// Two threads fail with different messages at the same time. With one shared buffer, either could
// read the other's text.
TEST(AvroSchemaTest, ErrorTextIsPerThread) {
  std::string first, second;
  std::thread t1([&first] {
    for (int n = 0; n < 200; ++n) {
      Parsed p("\"Foo\"");
      first = p.error;
      // Stopping at the first mismatch keeps the wrong text in the string, so the check after the
      // join reports it and a later good pass cannot hide it.
      if (first != "Unknown Avro \"type\": Foo") return;
    }
  });
  std::thread t2([&second] {
    for (int n = 0; n < 200; ++n) {
      Parsed p("[]");
      second = p.error;
      if (second != "Union type must have at least one branch") return;
    }
  });
  // Joining first is required: the strings belong to the threads until then, and reading them
  // earlier would be a data race.
  t1.join();
  t2.join();
  EXPECT_EQ("Unknown Avro \"type\": Foo", first);
  EXPECT_EQ("Union type must have at least one branch", second);
}

TEST(AvroSchemaTest, DeepNestingFailsCleanly) {
  // Beyond jansson's depth limit: an error, not a stack overflow.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  Parsed arrays(deep);
  EXPECT_EQ(22, arrays.rc);
  EXPECT_EQ(0u, arrays.error.find("Error parsing JSON: ")) << arrays.error;
  // Deep but within the limit: parses.
  std::string nested = "\"int\"";
  // Each pass wraps the text in one more array, giving 300 levels around an int. Parsing recurses
  // through them, and so does freeing when ok is destroyed.
  for (int i = 0; i < 300; ++i) nested = "{\"type\": \"array\", \"items\": " + nested + "}";
  Parsed ok(nested);
  EXPECT_EQ(0, ok.rc) << ok.error;
}

}  // namespace
}  // namespace orvex
