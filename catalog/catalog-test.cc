// Copyright (c) the Orvex developers.
//
// The naming scheme of catalog objects: type names, keys built and parsed
// back, and the malformed keys a topic or a page can bring.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.h"

namespace orvex {
namespace {

// Pins down the "TYPE:name" keys of catalog objects through TCatalogObjectTypeFromName,
// TCatalogObjectToEntryKey and TCatalogObjectFromEntryKey. The tests go from type names, to
// malformed keys with their exact error text, to the fields parsed from good keys, and end with a
// round trip that builds each key and parses it back. None of them constructs a Catalog, so its
// JNI setup is not involved. The tests share no state; where one object serves several parses that
// should succeed, it is reset in between, because parsing leaves the fields of other types as they
// were.
TEST(CatalogObjectNamingTest, TypeFromName) {
  // The lookup upper-cases its input and compares whole names, so three spellings of "table" match
  // while "TABLES" and "data source" (a blank instead of the underscore) do not. "UNKNOWN" is not
  // in the lookup table either; it gets UNKNOWN as the fallback.
  const struct {
    const char* name;
    TCatalogObjectType::type type;
  } cases[] = {
      {"table", TCatalogObjectType::TABLE},
      {"Table", TCatalogObjectType::TABLE},
      {"TABLE", TCatalogObjectType::TABLE},
      {"database", TCatalogObjectType::DATABASE},
      {"view", TCatalogObjectType::VIEW},
      {"function", TCatalogObjectType::FUNCTION},
      {"catalog", TCatalogObjectType::CATALOG},
      {"data_source", TCatalogObjectType::DATA_SOURCE},
      {"hdfs_cache_pool", TCatalogObjectType::HDFS_CACHE_POOL},
      {"role", TCatalogObjectType::ROLE},
      {"privilege", TCatalogObjectType::PRIVILEGE},
      {"data source", TCatalogObjectType::UNKNOWN},
      {"", TCatalogObjectType::UNKNOWN},
      {"UNKNOWN", TCatalogObjectType::UNKNOWN},
      {"TABLES", TCatalogObjectType::UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type, TCatalogObjectTypeFromName(c.name)) << c.name;
  }
}

// Keys that fail, with the whole error text.
TEST(CatalogObjectNamingTest, MalformedKeys) {
  // "TABLE:" fails in the key split because the colon is the last character, while "TABLE:sales."
  // gets past it and fails in the name check. "FUNCTION:(x.y" has both separators, but in the
  // wrong order. CATALOG is a known type name that the parser has no case for, so its error prints
  // the enum value 1; unrecognised names print 0.
  const struct {
    const char* key;
    const char* error;
  } cases[] = {
      {"TABLE:sales", "Invalid table name: sales"},
      {"TABLE:sales.", "Invalid table name: sales."},
      {"VIEW:v", "Invalid table name: v"},
      {"TABLE:", "Invalid topic entry key format: TABLE:"},
      {"TABLE", "Invalid topic entry key format: TABLE"},
      {"", "Invalid topic entry key format: "},
      {"FUNCTION:fn(INT)", "Invalid function name: fn(INT)"},
      {"FUNCTION:db.fn(", "Invalid function name: db.fn("},
      {"FUNCTION:db.fn", "Invalid function name: db.fn"},
      {"FUNCTION:(x.y", "Invalid function name: (x.y"},
      {"PRIVILEGE:3", "Invalid privilege name: 3"},
      {"PRIVILEGE:3.", "Invalid privilege name: 3."},
      // A role id no 32-bit field can hold names no role.
      {"PRIVILEGE:99999999999.p", "Invalid privilege name: 99999999999.p"},
      {"PRIVILEGE:-99999999999.p", "Invalid privilege name: -99999999999.p"},
      {"CATALOG:1:2", "Unexpected object type: 1"},
      {"UNKNOWN:x", "Unexpected object type: 0"},
      {"WHATEVER:x", "Unexpected object type: 0"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, since a refused table or function key has already set the type
    // and an empty struct.
    TCatalogObject object;
    Status status = TCatalogObjectFromEntryKey(c.key, &object);
    // A key that is wrongly accepted ends the test here, as there would be no error text or code
    // to compare.
    ASSERT_FALSE(status.ok()) << c.key;
    EXPECT_EQ(c.error, status.GetErrorMsg()) << c.key;
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code()) << c.key;
  }
}

TEST(CatalogObjectNamingTest, ParsedKeys) {
  TCatalogObject object;
  ASSERT_TRUE(TCatalogObjectFromEntryKey("TABLE:sales.orders", &object).ok());
  EXPECT_EQ(TCatalogObjectType::TABLE, object.type);
  EXPECT_TRUE(object.__isset.table);
  EXPECT_EQ("sales", object.table.db_name);
  EXPECT_EQ("orders", object.table.tbl_name);

  // Names are not escaped: the first dot splits. The catalog therefore
  // refuses database names holding a dot at DDL (see the stand-in's tests).
  object = TCatalogObject();
  ASSERT_TRUE(TCatalogObjectFromEntryKey("TABLE:a.b.c", &object).ok());
  EXPECT_EQ("a", object.table.db_name);
  EXPECT_EQ("b.c", object.table.tbl_name);

  object = TCatalogObject();
  // The dot is at 2 and the parenthesis at 5 in "db.fn(INT)": the function name is the two
  // characters between them, and the signature is everything after the dot.
  ASSERT_TRUE(TCatalogObjectFromEntryKey("FUNCTION:db.fn(INT)", &object).ok());
  EXPECT_EQ(TCatalogObjectType::FUNCTION, object.type);
  EXPECT_EQ("db", object.fn.name.db_name);
  EXPECT_EQ("fn", object.fn.name.function_name);
  EXPECT_EQ("fn(INT)", object.fn.signature);

  object = TCatalogObject();
  ASSERT_TRUE(TCatalogObjectFromEntryKey("PRIVILEGE:3.server=s1", &object).ok());
  EXPECT_EQ(3, object.privilege.role_id);
  EXPECT_EQ("server=s1", object.privilege.privilege_name);

  object = TCatalogObject();
  // A role part without digits is not an error: strtoll reads "x" as 0, so the key names role 0.
  ASSERT_TRUE(TCatalogObjectFromEntryKey("PRIVILEGE:x.p", &object).ok());
  EXPECT_EQ(0, object.privilege.role_id);
  EXPECT_EQ("p", object.privilege.privilege_name);

  // The name part may hold further colons.
  object = TCatalogObject();
  ASSERT_TRUE(TCatalogObjectFromEntryKey("DATABASE:a:b", &object).ok());
  EXPECT_EQ("a:b", object.db.db_name);
}

TEST(CatalogObjectNamingTest, RefusedPrivilegeLeavesObjectUntouched) {
  TCatalogObject object;
  object.__set_type(TCatalogObjectType::DATABASE);
  object.__set_catalog_version(7);
  TCatalogObject before = object;
  // The privilege name is checked before any field is written, so the type and version set above
  // must survive the refusal. Table and function names do not give this guarantee.
  EXPECT_FALSE(TCatalogObjectFromEntryKey("PRIVILEGE:3", &object).ok());
  EXPECT_EQ(before, object);
  EXPECT_FALSE(object.__isset.privilege);
}

TEST(CatalogObjectNamingTest, CatalogKeyPrintsServiceId) {
  TCatalogObject object;
  object.__set_type(TCatalogObjectType::CATALOG);
  TUniqueId id;
  id.__set_hi(0x1a2b);
  id.__set_lo(-1);
  object.catalog.__set_catalog_service_id(id);
  // The id was set on the nested struct directly, which marks only the nested field; the outer
  // flag has to be set by hand.
  object.__isset.catalog = true;
  // Each half prints as hex without padding, and -1 as sixteen f's. The id brings a colon of its
  // own, so this key holds two.
  EXPECT_EQ("CATALOG:1a2b:ffffffffffffffff", TCatalogObjectToEntryKey(object));
  object.__set_type(static_cast<TCatalogObjectType::type>(42));
  // 42 has no entry in the enum's name map and no case in the switch, which leaves the bare
  // separator.
  EXPECT_EQ(":", TCatalogObjectToEntryKey(object));
}

// Every object of each named type whose database name holds no dot gives
// back its type and name fields from its key.
TEST(CatalogObjectNamingTest, KeyRoundTrip) {
  // "db:with:colons" shows that only the first colon splits a key; "t.u" is for the types whose
  // key does not split their own name at a dot.
  const std::vector<std::string> names = {"a", "sales", "x_1", "db:with:colons", "9", "t.u"};
  std::vector<TCatalogObject> objects;
  for (const std::string& n : names) {
    bool dotted = n.find('.') != std::string::npos;
    TCatalogObject o;
    o.__set_type(TCatalogObjectType::DATABASE);
    o.db.__set_db_name(n);
    objects.push_back(o);
    // A table "t.u.tbl" in database "t.u" would give "TABLE:t.u.t.u.tbl", which parses as database
    // "t" and table "u.t.u.tbl".
    if (!dotted) {
      for (auto type : {TCatalogObjectType::TABLE, TCatalogObjectType::VIEW}) {
        TCatalogObject t;
        t.__set_type(type);
        t.table.__set_db_name(n);
        // The dot in the table name is deliberate: everything after the first dot must come back
        // as the table name.
        t.table.__set_tbl_name(n + ".tbl");
        objects.push_back(t);
      }
      TCatalogObject f;
      f.__set_type(TCatalogObjectType::FUNCTION);
      f.fn.name.__set_db_name(n);
      // The key carries only the signature, so the function name must equal the part before its
      // parenthesis to come back.
      f.fn.name.__set_function_name("fn");
      f.fn.__set_signature("fn(INT, STRING)");
      objects.push_back(f);
    }
    TCatalogObject d;
    d.__set_type(TCatalogObjectType::DATA_SOURCE);
    d.data_source.__set_name(n);
    objects.push_back(d);
    TCatalogObject r;
    r.__set_type(TCatalogObjectType::ROLE);
    r.role.__set_role_name(n);
    objects.push_back(r);
    // Covers zero, a sign, and the largest id the 32-bit field can hold.
    for (int32_t role_id : {0, 7, -3, 2147483647}) {
      TCatalogObject p;
      p.__set_type(TCatalogObjectType::PRIVILEGE);
      p.privilege.__set_role_id(role_id);
      p.privilege.__set_privilege_name("server=" + n);
      objects.push_back(p);
    }
    TCatalogObject c;
    c.__set_type(TCatalogObjectType::HDFS_CACHE_POOL);
    c.cache_pool.__set_pool_name(n);
    objects.push_back(c);
  }
  for (const TCatalogObject& o : objects) {
    std::string key = TCatalogObjectToEntryKey(o);
    TCatalogObject back;
    ASSERT_TRUE(TCatalogObjectFromEntryKey(key, &back).ok()) << key;
    EXPECT_EQ(o.type, back.type) << key;
    // Every name field is compared whatever the type, which also shows that parsing filled no
    // field belonging to another type.
    EXPECT_EQ(o.db.db_name, back.db.db_name) << key;
    EXPECT_EQ(o.table.db_name, back.table.db_name) << key;
    EXPECT_EQ(o.table.tbl_name, back.table.tbl_name) << key;
    EXPECT_EQ(o.fn.name.db_name, back.fn.name.db_name) << key;
    EXPECT_EQ(o.fn.name.function_name, back.fn.name.function_name) << key;
    EXPECT_EQ(o.fn.signature, back.fn.signature) << key;
    EXPECT_EQ(o.data_source.name, back.data_source.name) << key;
    EXPECT_EQ(o.role.role_name, back.role.role_name) << key;
    EXPECT_EQ(o.privilege.role_id, back.privilege.role_id) << key;
    EXPECT_EQ(o.privilege.privilege_name, back.privilege.privilege_name) << key;
    EXPECT_EQ(o.cache_pool.pool_name, back.cache_pool.pool_name) << key;
  }
}

}  // namespace
}  // namespace orvex
