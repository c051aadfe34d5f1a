// Copyright (c) the Orvex developers.
//
// The HiveServer2 and Quendle messages as bytes: what fresh structures put on
// the wire, which fields a reader demands (checked over every structure of
// both definitions, from the compiler's own description of them), the union
// rule, the reading quirks clients rely on, and golden bytes written by hand.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/QuendleService.h"
#include "generated/TCLIService.h"
#include "generated/client-test-util.h"
#include "generated/idl-description.h"
#include "rpc/thrift-util.h"
#include "rpc/thrift-wire-inspector.h"

namespace hs2 = apache::hive::service::cli::thrift;
using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
namespace tt = apache::thrift::protocol;

namespace orvex {
namespace {

using Ids = std::vector<int>;

using Buffer = WireBuffer;

// What writing 'msg' put on the wire before it failed, and the failure.
template <class T>
std::pair<std::string, std::string> WriteUntilFailure(const T& msg) {
  Buffer b;
  std::string error;
  // An exception does not roll the memory buffer back, so the bytes written before it can still be
  // returned. After a complete write the error stays empty, which is how callers tell the two
  // outcomes apart.
  try {
    msg.write(&b.prot);
  } catch (const TException& e) {
    error = e.what();
  }
  return {b.mem->getBufferAsString(), error};
}

// --- Defaults of fresh structures ----------------------------------------

TEST(ClientMessagesTest, FreshStructuresOnTheWire) {
  // One expectation: bytes makes the message when the loop calls it, ids lists the top-level
  // fields in wire order, and check looks at values. A null check means that the field ids say
  // enough.
  struct Case {
    std::string what;
    std::function<std::string()> bytes;
    Ids ids;
    std::function<void(const WireValue&)> check;
  };
  // Sets two of the optional fields and leaves the others unset, so the case below expects ids 1,
  // 3 and 5, with gaps at 2 and 4.
  auto status_set = [] {
    hs2::TStatus s;
    s.__set_sqlState("HY000");
    s.__set_errorMessage("m");
    return s;
  };
  // WireOf<T>() stands for the bytes of a default-constructed T; given a function, it lets that
  // function change the structure before writing.
  const Case cases[] = {
      {"TOpenSessionReq: client_protocol V5 only", WireOf<hs2::TOpenSessionReq>(), {1},
       [](const WireValue& w) {
         // An enumeration travels as an i32 holding the enumerator's number, and V5 has the number
         // 4.
         EXPECT_EQ(tt::T_I32, w.Field(1).type);
         EXPECT_EQ(4, w.Field(1).i);
       }},
      {"TOpenSessionResp: serverProtocolVersion V5", WireOf<hs2::TOpenSessionResp>(), {1, 2},
       [](const WireValue& w) {
         EXPECT_EQ(4, w.Field(2).i);
         // The nested status is written although nobody filled it in, and holds just its own code.
         EXPECT_EQ((Ids{1}), w.Field(1).Ids());
       }},
      {"TExecuteStatementReq: runAsync preset", WireOf<hs2::TExecuteStatementReq>(), {1, 2, 4},
       [](const WireValue& w) {
         EXPECT_EQ(tt::T_BOOL, w.Field(4).type);
         // The value is false and still takes up a field: the preset flag decides whether it is
         // written, not the value. The next case clears the flag and field 4 disappears.
         EXPECT_EQ(0, w.Field(4).i);
       }},
      {"TExecuteStatementReq without its runAsync flag",
       WireOf<hs2::TExecuteStatementReq>(
           [](hs2::TExecuteStatementReq* r) { r->__isset.runAsync = false; }),
       {1, 2}, nullptr},
      {"TFetchResultsReq: FETCH_NEXT and 0 rows", WireOf<hs2::TFetchResultsReq>(), {1, 2, 3},
       [](const WireValue& w) {
         // FETCH_NEXT has the number 0, so a fresh request asks for the next rows without being
         // told to.
         EXPECT_EQ(0, w.Field(2).i);
         EXPECT_EQ(tt::T_I64, w.Field(3).type);
         EXPECT_EQ(0, w.Field(3).i);
       }},
      {"TStatus: the code only", WireOf<hs2::TStatus>(), {1}, nullptr},
      {"TStatus after __set_sqlState and __set_errorMessage",
       [&] { return WireBytes(status_set()); }, {1, 3, 5},
       [](const WireValue& w) {
         EXPECT_EQ("HY000", w.Field(3).s);
         EXPECT_EQ("m", w.Field(5).s);
       }},
      {"TStatus after __set_statusCode", WireOf<hs2::TStatus>([](hs2::TStatus* s) {
         s->__set_statusCode(hs2::TStatusCode::ERROR_STATUS);
       }),
       {1}, [](const WireValue& w) { EXPECT_EQ(3, w.Field(1).i); }},
      {"TFetchResultsResp: status only", WireOf<hs2::TFetchResultsResp>(), {1}, nullptr},
      {"TFetchResultsResp with hasMoreRows false set",
       WireOf<hs2::TFetchResultsResp>(
           [](hs2::TFetchResultsResp* r) { r->__set_hasMoreRows(false); }),
       {1, 2}, nullptr},
      {"TGetOperationStatusResp: status only", WireOf<hs2::TGetOperationStatusResp>(), {1},
       nullptr},
      {"TGetTablesResp without a handle", WireOf<hs2::TGetTablesResp>(), {1}, nullptr},
      {"TGetTablesReq with an empty tableTypes set",
       WireOf<hs2::TGetTablesReq>([](hs2::TGetTablesReq* r) { r->__set_tableTypes({}); }),
       {1, 5}, [](const WireValue& w) { EXPECT_TRUE(w.Field(5).elems.empty()); }},
      {"TGetTablesReq with types but no flag",
       WireOf<hs2::TGetTablesReq>([](hs2::TGetTablesReq* r) { r->tableTypes = {"TABLE"}; }),
       {1}, nullptr},
      {"TGetLogResp: an empty log is written", WireOf<hs2::TGetLogResp>(), {1, 2},
       [](const WireValue& w) { EXPECT_EQ("", w.Field(2).s); }},
      {"TRowSet: offset and rows", WireOf<hs2::TRowSet>(), {1, 2}, nullptr},
      {"QuendleException: five fields", WireOf<quendle::QuendleException>(), {1, 2, 3, 4, 5},
       [](const WireValue& w) {
         EXPECT_EQ(0, w.Field(4).i);
         // Five spaces are the preset state, a real value on the wire and different from an empty
         // string.
         EXPECT_EQ("     ", w.Field(5).s);
         EXPECT_EQ((Ids{1, 2}), w.Field(3).Ids());
       }},
      {"QuendleException with both flags cleared",
       WireOf<quendle::QuendleException>([](quendle::QuendleException* e) {
         // Clearing the flags is enough to drop fields 4 and 5; the preset values remain in the
         // object.
         e->__isset.errorCode = false;
         e->__isset.SQLState = false;
       }),
       {1, 2, 3}, nullptr},
      {"QueryNotFoundException: the stop only", WireOf<quendle::QueryNotFoundException>(), {},
       nullptr},
      {"fetch arguments: fetch_size -1 preset", WireOf<quendle::QuendleService_fetch_args>(),
       {1, 2, 3}, [](const WireValue& w) { EXPECT_EQ(-1, w.Field(3).i); }},
      {"dump_config arguments: empty", WireOf<quendle::QuendleService_dump_config_args>(), {},
       nullptr},
      {"close result: empty", WireOf<quendle::QuendleService_close_result>(), {}, nullptr},
      {"Results: every field", WireOf<quendle::Results>(), {1, 2, 3, 4, 5}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireValue w = InspectStruct(c.bytes());
    // Compares the ids as a sequence, so a field written out of order fails as well as a missing
    // or extra one.
    EXPECT_EQ(c.ids, w.Ids());
    // Calling an empty std::function would throw, hence the guard for cases with a null check.
    if (c.check) c.check(w);
  }
  // The constructor raises the flag together with the value, which is why the fresh arguments
  // above carry field 3.
  quendle::QuendleService_fetch_args args;
  EXPECT_TRUE(args.__isset.fetch_size);
  EXPECT_EQ(-1, args.fetch_size);

  // Copying and assigning must carry the optional field's flag along with its value. If the flag
  // were lost, field 4 would vanish from the wire while 2.5 still sat in the object.
  hs2::TOperationHandle handle;
  handle.__set_modifiedRowCount(2.5);
  hs2::TOperationHandle copy(handle);
  hs2::TOperationHandle assigned;
  assigned = handle;
  for (const hs2::TOperationHandle* h : {&copy, &assigned}) {
    EXPECT_TRUE(h->__isset.modifiedRowCount);
    EXPECT_EQ((Ids{1, 2, 3, 4}), Inspect(*h).Ids());
  }
}

// A QuendleException read without fields 4 and 5 keeps the preset values and
// flags, and passes them on.
TEST(ClientMessagesTest, QuendleExceptionKeepsPresetsWhenAbsent) {
  quendle::QuendleException e;
  // Values unlike the presets show that a read leaves absent fields as they were instead of
  // resetting them: 7 is still there afterwards.
  e.errorCode = 7;
  e.SQLState = "x";
  ASSERT_TRUE(ReadWire(WireBuilder().String(1, "m").End().bytes(), &e).ok());
  EXPECT_EQ("m", e.message);
  EXPECT_TRUE(e.__isset.errorCode && e.__isset.SQLState);
  EXPECT_EQ(7, e.errorCode);
  // A fresh object that read just the message writes five fields again, so a relay sends out more
  // than it received.
  quendle::QuendleException fresh;
  ASSERT_TRUE(ReadWire(WireBuilder().String(1, "m").End().bytes(), &fresh).ok());
  WireValue w = Inspect(fresh);
  EXPECT_EQ((Ids{1, 2, 3, 4, 5}), w.Ids());
  EXPECT_EQ("     ", w.Field(5).s);
  // The structure's own message field is separate from the text of the base exception. Having read
  // "m" does not change what(), so code that reports the error has to use the field.
  EXPECT_STREQ("Default TException.", fresh.what());
}

// --- Required fields, from the compiler's description ---------------------

using idl::FieldDesc;
using idl::FieldType;
using idl::LoadStructs;
using idl::StructDesc;
using idl::Synthesizer;
using idl::WireType;
using idl::Codec;
using idl::CodecOf;
using idl::ExceptionType;


// #T turns the type's name into the map key. The key must equal the structure's name in the JSON
// description, because the test looks codecs up by it.
#define HS2(T) {#T, CodecOf<hs2::T>()}
#define QUENDLE(T) {#T, CodecOf<quendle::T>()}
// Hides the C++ type of each structure behind common read and read_and_write functions, so that
// one loop can go through them by name. The table has 68 HiveServer2 entries and 8 of Quendle, the
// same counts the test demands of the definitions.
const std::map<std::string, Codec>& Codecs() {
  static const std::map<std::string, Codec> codecs = {
      HS2(TStatus), HS2(TTypeQualifierValue), HS2(TTypeQualifiers), HS2(TPrimitiveTypeEntry),
      HS2(TArrayTypeEntry), HS2(TMapTypeEntry), HS2(TStructTypeEntry), HS2(TUnionTypeEntry),
      HS2(TUserDefinedTypeEntry), HS2(TTypeEntry), HS2(TTypeDesc), HS2(TColumnDesc),
      HS2(TTableSchema), HS2(TBoolValue), HS2(TByteValue), HS2(TI16Value), HS2(TI32Value),
      HS2(TI64Value), HS2(TDoubleValue), HS2(TStringValue), HS2(TColumnValue), HS2(TColumn),
      HS2(TRow), HS2(TRowSet), HS2(THandleIdentifier), HS2(TSessionHandle),
      HS2(TOperationHandle), HS2(TOpenSessionReq), HS2(TOpenSessionResp),
      HS2(TCloseSessionReq), HS2(TCloseSessionResp), HS2(TGetInfoValue), HS2(TGetInfoReq),
      HS2(TGetInfoResp), HS2(TExecuteStatementReq), HS2(TExecuteStatementResp),
      HS2(TGetTypeInfoReq), HS2(TGetTypeInfoResp), HS2(TGetCatalogsReq), HS2(TGetCatalogsResp),
      HS2(TGetSchemasReq), HS2(TGetSchemasResp), HS2(TGetTablesReq), HS2(TGetTablesResp),
      HS2(TGetTableTypesReq), HS2(TGetTableTypesResp), HS2(TGetColumnsReq),
      HS2(TGetColumnsResp), HS2(TGetFunctionsReq), HS2(TGetFunctionsResp),
      HS2(TGetOperationStatusReq), HS2(TGetOperationStatusResp), HS2(TCancelOperationReq),
      HS2(TCancelOperationResp), HS2(TCloseOperationReq), HS2(TCloseOperationResp),
      HS2(TGetResultSetMetadataReq), HS2(TGetResultSetMetadataResp), HS2(TFetchResultsReq),
      HS2(TFetchResultsResp), HS2(TGetDelegationTokenReq), HS2(TGetDelegationTokenResp),
      HS2(TCancelDelegationTokenReq), HS2(TCancelDelegationTokenResp),
      HS2(TRenewDelegationTokenReq), HS2(TRenewDelegationTokenResp), HS2(TGetLogReq),
      HS2(TGetLogResp),
      QUENDLE(Query), QUENDLE(QueryHandle), QUENDLE(QueryExplanation), QUENDLE(Results),
      QUENDLE(ResultsMetadata), QUENDLE(QuendleException), QUENDLE(QueryNotFoundException),
      QUENDLE(ConfigVariable),
  };
  return codecs;
}
#undef HS2
#undef QUENDLE

struct Definitions {
  // Load runs while synth is being initialised and fills hs2 and quendle through their addresses.
  // Members are constructed in declaration order, so the two vectors must stay declared before
  // synth; after it, Load would write into vectors that do not exist yet.
  Definitions() : synth(Load()) {}
  std::map<std::string, StructDesc> Load() {
    auto all = LoadStructs(std::string(CLIENT_PROTOCOL_JSON_DIR) + "/TCLIService.json", &hs2);
    auto q = LoadStructs(std::string(CLIENT_PROTOCOL_JSON_DIR) + "/Quendle.json", &quendle);
    // No name list is collected for the metastore definitions: their structures are there for the
    // synthesizer to look up, but the test does not go through them.
    auto meta = LoadStructs(std::string(CLIENT_PROTOCOL_JSON_DIR) + "/hive_metastore.json",
                            nullptr);
    // Map insertion keeps the entry already present, so for a name defined twice the earlier file
    // wins: TCLIService, then Quendle, then the metastore.
    all.insert(q.begin(), q.end());
    all.insert(meta.begin(), meta.end());
    return all;
  }
  std::vector<std::string> hs2, quendle;
  Synthesizer synth;
};

// Loaded on first use and kept for the life of the process, so references into it stay valid and
// the JSON is parsed once.
const Definitions& Defs() {
  static const Definitions* defs = new Definitions();
  return *defs;
}


// Every structure reads what it declares and writes the same bytes back;
// without any one required field, or with it under another wire type, it
// fails with INVALID_DATA after consuming the whole structure, so that the
// next structure in the buffer still reads.
TEST(ClientMessagesTest, RequiredFieldsOfEveryStructure) {
  const Definitions& defs = Defs();
  std::vector<std::string> names = defs.hs2;
  names.insert(names.end(), defs.quendle.begin(), defs.quendle.end());
  // Fixed counts keep a definition that loads short, or a list that comes back empty, from passing
  // by testing nothing. A structure added to either definition has to change them.
  ASSERT_EQ(68u, defs.hs2.size());
  ASSERT_EQ(8u, defs.quendle.size());
  int required_hs2 = 0;
  int required_quendle = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto codec = Codecs().find(name);
    ASSERT_NE(Codecs().end(), codec) << "a structure without a codec in this test";
    // The complete sample serves twice: as the round-trip input, and as the intact structure
    // placed behind each damaged one.
    std::string full = defs.synth.Bytes(name);
    {
      Buffer b(full);
      EXPECT_EQ(ToHex(full), ToHex(codec->second.read_and_write(&b.prot)));
    }
    for (const FieldDesc& f : defs.synth.structs().at(name).fields) {
      // Optional and default fields may be missing without an error, so just the required ones are
      // damaged.
      if (f.required != "required") continue;
      bool is_hs2 = std::find(defs.hs2.begin(), defs.hs2.end(), name) != defs.hs2.end();
      ++(is_hs2 ? required_hs2 : required_quendle);
      for (bool wrong_type : {false, true}) {
        SCOPED_TRACE(f.name + (wrong_type ? " of another wire type" : " missing"));
        // The second argument names the field to leave out and the third the field to write under
        // another type; -1 leaves nothing out.
        std::string damaged =
            wrong_type ? defs.synth.Bytes(name, -1, f.key) : defs.synth.Bytes(name, f.key);
        // Both structures share one buffer, so whatever the failed read leaves behind is what the
        // next read starts on.
        Buffer b(damaged + full);
        EXPECT_EQ(TProtocolException::INVALID_DATA,
                  ExceptionType([&] { codec->second.read(&b.prot); }));
        // What remains must be exactly the intact structure. A reader that threw as soon as it met
        // the bad field would leave more, and the rest of a connection would be read out of step.
        EXPECT_EQ(full.size(), b.mem->available_read());
        EXPECT_EQ(ToHex(full), ToHex(codec->second.read_and_write(&b.prot)));
      }
    }
  }
  // Makes sure that the loop really met required fields; making a field required or optional in
  // the definition shifts this number.
  EXPECT_EQ(75, required_hs2);
  // Nothing in Quendle is demanded: each structure reads from an empty one.
  EXPECT_EQ(0, required_quendle);
  for (const std::string& name : defs.quendle) {
    SCOPED_TRACE(name);
    // A single 00 is the stop byte, so this is a structure without fields.
    Buffer b(FromHex("00"));
    // Here -1 stands for no exception, the outcome expected when nothing is required.
    EXPECT_EQ(-1, ExceptionType([&] { Codecs().at(name).read(&b.prot); }));
  }
}

// --- Unions -----------------------------------------------------------------

struct UnionCase {
  // The functions below hide the union's C++ type, which lets unions of different classes sit in
  // one vector and go through the same checks.
  std::string name;
  int16_t first, second;  // ids of the two members the case sets
  // Writes a value holding the first and/or the second member; returns the
  // bytes and the error.
  std::function<std::pair<std::string, std::string>(bool, bool)> write_direct;
  std::function<std::pair<std::string, std::string>()> write_setters;  // first, then second
  std::function<std::pair<bool, bool>(const std::string&)> read_flags;
};

// The caller has to name U, because a lambda argument does not let the compiler deduce it through
// std::function. The setters and flag readers are passed in since the member names differ from
// union to union.
template <class U>
UnionCase MakeUnion(const std::string& name, int16_t first, int16_t second,
                    std::function<void(U*)> set_first, std::function<void(U*)> set_second,
                    std::function<bool(const U&)> has_first,
                    std::function<bool(const U&)> has_second) {
  UnionCase c;
  c.name = name;
  c.first = first;
  c.second = second;
  // Captures by value: the stored functions run after MakeUnion has returned and its parameters
  // are gone.
  c.write_direct = [=](bool a, bool b) {
    U u;
    if (a && b) {
      // Both members at once, as a reader leaves them.
      U with_a, with_b;
      // Setters clear the other members, so calling both on one object could not produce this
      // state. Two objects get one member each and their bytes are joined into a single structure.
      set_first(&with_a);
      set_second(&with_b);
      std::string x = WireBytes(with_a);
      // Dropping the last byte removes the first structure's stop, so the second field continues
      // it. For TTypeQualifierValue that gives 08 0001 00000003, then 0b 0002 00000001 73, then
      // 00.
      CHECK(ReadWire(x.substr(0, x.size() - 1) + WireBytes(with_b), &u).ok());
    } else if (a) {
      set_first(&u);
    } else if (b) {
      set_second(&u);
    }
    return WriteUntilFailure(u);
  };
  c.write_setters = [=] {
    U u;
    set_first(&u);
    set_second(&u);
    return WriteUntilFailure(u);
  };
  // A failed read aborts the process through CHECK; the flags returned thus belong to a structure
  // that was read to its stop.
  c.read_flags = [=](const std::string& bytes) {
    U u;
    CHECK(ReadWire(bytes, &u).ok());
    return std::make_pair(has_first(u), has_second(u));
  };
  return c;
}

std::vector<UnionCase> Unions() {
  using QV = hs2::TTypeQualifierValue;
  using TE = hs2::TTypeEntry;
  using CV = hs2::TColumnValue;
  using CO = hs2::TColumn;
  using IV = hs2::TGetInfoValue;
  // In each case the first id is lower than the second, since the test expects the two fields on
  // the wire in that order. The ids must match the members that the setters fill.
  return {
      MakeUnion<QV>("TTypeQualifierValue", 1, 2, [](QV* u) { u->__set_i32Value(3); },
                    [](QV* u) { u->__set_stringValue("s"); },
                    [](const QV& u) { return u.__isset.i32Value; },
                    [](const QV& u) { return u.__isset.stringValue; }),
      MakeUnion<TE>("TTypeEntry", 1, 6,
                    [](TE* u) { u->__set_primitiveEntry(hs2::TPrimitiveTypeEntry()); },
                    [](TE* u) { u->__set_userDefinedTypeEntry(hs2::TUserDefinedTypeEntry()); },
                    [](const TE& u) { return u.__isset.primitiveEntry; },
                    [](const TE& u) { return u.__isset.userDefinedTypeEntry; }),
      MakeUnion<CV>("TColumnValue", 5, 7, [](CV* u) { u->__set_i64Val(hs2::TI64Value()); },
                    [](CV* u) { u->__set_stringVal(hs2::TStringValue()); },
                    [](const CV& u) { return u.__isset.i64Val; },
                    [](const CV& u) { return u.__isset.stringVal; }),
      MakeUnion<CO>("TColumn", 1, 7, [](CO* u) { u->__set_boolColumn({}); },
                    [](CO* u) { u->__set_stringColumn({hs2::TStringValue()}); },
                    [](const CO& u) { return u.__isset.boolColumn; },
                    [](const CO& u) { return u.__isset.stringColumn; }),
      MakeUnion<IV>("TGetInfoValue", 1, 6, [](IV* u) { u->__set_stringValue("Orvex"); },
                    [](IV* u) { u->__set_lenValue(9); },
                    [](const IV& u) { return u.__isset.stringValue; },
                    [](const IV& u) { return u.__isset.lenValue; }),
  };
}

TEST(ClientMessagesTest, Unions) {
  // The text comes from the exception that the writer throws, so the comparison tells this refusal
  // from other Thrift errors.
  const std::string kRefused = "Union must have one set value.";
  for (const UnionCase& c : Unions()) {
    SCOPED_TRACE(c.name);
    // No member: nothing but refusal, before the stop.
    auto none = c.write_direct(false, false);
    EXPECT_EQ(kRefused, none.second);
    // No stop byte goes out either, so the output so far is not even an empty structure.
    EXPECT_EQ("", ToHex(none.first));
    // One member: a whole structure.
    auto one = c.write_direct(true, false);
    EXPECT_EQ("", one.second);
    EXPECT_EQ((Ids{c.first}), InspectStruct(one.first).Ids());
    // Two members (as a reader keeps them): both on the wire, then refusal
    // before the stop.
    auto two = c.write_direct(true, true);
    EXPECT_EQ(kRefused, two.second);
    // The refused write lacks its stop; adding 00 makes it a complete structure that the inspector
    // can take apart.
    EXPECT_EQ((Ids{c.first, c.second}), InspectStruct(two.first + FromHex("00")).Ids());
    // Reading the same bytes raises both flags, so such a value can be received but not passed on.
    EXPECT_EQ(std::make_pair(true, true), c.read_flags(two.first + FromHex("00")));
    // A setter clears the other members.
    auto set = c.write_setters();
    EXPECT_EQ("", set.second);
    // The second setter ran last, so its member alone remains and the write succeeds.
    EXPECT_EQ((Ids{c.second}), InspectStruct(set.first).Ids());
    // A reader demands no member.
    EXPECT_EQ(std::make_pair(false, false), c.read_flags(FromHex("00")));
  }
  // A row holding a value without member fails part-way, after the values
  // before it.
  hs2::TRow row;
  // The first value gets a member and the second stays empty, which puts the failure in the middle
  // of the list.
  row.colVals.resize(2);
  row.colVals[0].__set_i32Val(hs2::TI32Value());
  auto partial = WriteUntilFailure(row);
  EXPECT_EQ(kRefused, partial.second);
  // The first value is already complete in the output when the second is refused. A writer that
  // catches the error must therefore expect part of a message in its transport.
  EXPECT_NE(std::string::npos, ToHex(partial.first).find(ToHex(WireBytes(row.colVals[0]))));
  // So does a GetInfo reply whose value has no member.
  EXPECT_EQ(kRefused, WriteUntilFailure(hs2::TGetInfoResp()).second);
}

// --- Reading quirks ----------------------------------------------------------

TEST(ClientMessagesTest, ReadingQuirks) {
  // A Query's undeclared field 2 is skipped, of whatever type.
  for (auto field2 : std::vector<std::function<void(WireBuilder&)>>{
           [](WireBuilder& b) { b.String(2, "x"); }, [](WireBuilder& b) { b.I64(2, 9); },
           [](WireBuilder& b) { b.Struct(2).I32(1, 1).End(); }}) {
    // Field 2 sits between two declared fields. Reading 3 and 4 correctly afterwards shows that
    // the skip consumed exactly the value, including the nested structure with its own stop.
    WireBuilder b;
    b.String(1, "select 1");
    field2(b);
    b.StringList(3, {"a=b"}).String(4, "alice").End();
    quendle::Query q;
    ASSERT_TRUE(ReadWire(b.bytes(), &q).ok());
    EXPECT_EQ("select 1", q.query);
    EXPECT_EQ(std::vector<std::string>{"a=b"}, q.configuration);
    EXPECT_EQ("alice", q.hadoop_user);
  }
  // start_row as an i32 is skipped and stays 0; lists are replaced.
  quendle::Results results;
  // Old content shows whether the reader replaces a list or appends to it; appending would leave
  // three elements.
  results.data = {"old-1", "old-2"};
  results.start_row = 0;
  // Field 4 comes before field 3 here: a reader goes by ids and does not need them in order.
  ASSERT_TRUE(ReadWire(WireBuilder().I32(4, 9).StringList(3, {"new"}).End().bytes(),
                       &results).ok());
  EXPECT_EQ(0, results.start_row);
  // The mismatched field counts as absent, so a caller can tell by the flag that the 0 was not
  // sent.
  EXPECT_FALSE(results.__isset.start_row);
  EXPECT_EQ(std::vector<std::string>{"new"}, results.data);
  hs2::TTableSchema schema;
  // Starts with three columns and reads one, so the vector must shrink as well as be overwritten.
  schema.columns.resize(3);
  hs2::TTableSchema one;
  one.columns.resize(1);
  one.columns[0].columnName = "c";
  one.columns[0].typeDesc.types.resize(1);
  // The type entry is a union; without a member, writing this schema would be refused.
  one.columns[0].typeDesc.types[0].__set_primitiveEntry(hs2::TPrimitiveTypeEntry());
  ASSERT_TRUE(ReadWire(WireBytes(one), &schema).ok());
  EXPECT_EQ(1u, schema.columns.size());

  // Numbers no enumerator names are kept and written back.
  struct EnumCase {
    // The case name ends in the expected number, which the loop parses, so the name and the bytes
    // must agree.
    std::string what;
    std::string bytes;
    std::function<int(const std::string&, std::string*)> read_and_rewrite;
  };
  // Builds the function for one case from an empty message and a getter. The message is captured
  // by value and read into, hence the mutable inner lambda. It returns the number as the reader
  // stored it and hands the rewritten bytes back through out.
  auto keeps = [](auto msg, auto get) {
    return [msg, get](const std::string& bytes, std::string* out) mutable {
      CHECK(ReadWire(bytes, &msg).ok());
      *out = WireBytes(msg);
      return static_cast<int>(get(msg));
    };
  };
  // An identifier as field 1 of an enclosing structure. The orientation case cuts off the last
  // stop and goes on with the operation handle's other fields.
  const std::string handle = WireBuilder().Struct(1).String(1, "g").String(2, "s").End()
                                 .End().bytes();
  // Field 1 holding a session handle, before the stop.
  const std::string session = WireBuilder().Struct(1).Struct(1).String(1, "g").String(2, "s")
                                  .End().End().End().bytes();
  // The fields appear in ascending order and include those a writer puts out unasked, because the
  // bytes are compared after rewriting. An omitted one would be added on the way out and break the
  // match.
  const EnumCase enums[] = {
      {"statusCode 9", WireBuilder().I32(1, 9).End().bytes(),
       keeps(hs2::TStatus(), [](const hs2::TStatus& s) { return s.statusCode; })},
      {"client_protocol 9", WireBuilder().I32(1, 9).End().bytes(),
       keeps(hs2::TOpenSessionReq(), [](const hs2::TOpenSessionReq& r) {
         return r.client_protocol;
       })},
      {"infoType 3",
       WireBuilder().Raw(session.substr(0, session.size() - 1)).I32(2, 3).End().bytes(),
       keeps(hs2::TGetInfoReq(), [](const hs2::TGetInfoReq& r) { return r.infoType; })},
      {"orientation 9",
       WireBuilder().Struct(1).Raw(handle.substr(0, handle.size() - 1)).I32(2, 0).Bool(3, false)
           .End().I32(2, 9).I64(3, 5).End().bytes(),
       keeps(hs2::TFetchResultsReq(), [](const hs2::TFetchResultsReq& r) {
         return r.orientation;
       })},
      {"operationState -2", WireBuilder().Struct(1).I32(1, 0).End().I32(2, -2).End().bytes(),
       keeps(hs2::TGetOperationStatusResp(), [](const hs2::TGetOperationStatusResp& r) {
         return r.operationState;
       })},
  };
  for (const EnumCase& c : enums) {
    SCOPED_TRACE(c.what);
    std::string rewritten;
    int value = c.read_and_rewrite(c.bytes, &rewritten);
    // Takes what follows the last space: "operationState -2" yields -2, so negative numbers are
    // covered too.
    EXPECT_EQ(std::stoi(c.what.substr(c.what.rfind(' ') + 1)), value);
    // Equal bytes mean that the unknown number was passed on, not replaced by a default or
    // dropped.
    EXPECT_EQ(ToHex(c.bytes), ToHex(rewritten));
  }
  // The names table runs from 0 to 5 for this enumeration. Code that prints a state has to expect
  // numbers without an entry, since the reader lets them through.
  EXPECT_STREQ("CREATED", quendle::_QueryState_VALUES_TO_NAMES.at(0));
  EXPECT_STREQ("EXCEPTION", quendle::_QueryState_VALUES_TO_NAMES.at(5));
  EXPECT_EQ(0u, quendle::_QueryState_VALUES_TO_NAMES.count(6));
  EXPECT_STREQ("UKNOWN_STATE", hs2::_TOperationState_VALUES_TO_NAMES.at(6));

  // A guid of any length reads; only a front-end judges it.
  for (size_t len : {0u, 16u, 20u}) {
    // The lengths are empty, 16 as the toy handlers produce, and longer than that; the reader
    // accepts the three alike.
    hs2::THandleIdentifier id;
    ASSERT_TRUE(ReadWire(WireBuilder().String(1, std::string(len, 'g')).String(2, "s").End()
                             .bytes(), &id).ok());
    EXPECT_EQ(len, id.guid.size());
  }
  // A value structure whose value has another wire type reads as NULL.
  hs2::TI64Value v;
  ASSERT_TRUE(ReadWire(WireBuilder().String(1, "5").End().bytes(), &v).ok());
  // The string is skipped and the flag stays down, and a value structure without its value is how
  // NULL is written. A sender's type mistake thus shows up as NULL and not as an error.
  EXPECT_FALSE(v.__isset.value);
  // A repeated map key keeps the value read last.
  hs2::TExecuteStatementReq req;
  // Cutting the stop off session leaves the request open for the statement and the map. The map
  // header announces two entries, and both have the key "k".
  std::string conf = WireBuilder().Raw(session.substr(0, session.size() - 1)).String(2, "q")
                         .Map(3, tt::T_STRING, tt::T_STRING, 2).RawString("k").RawString("1")
                         .RawString("k").RawString("2").End().bytes();
  ASSERT_TRUE(ReadWire(conf, &req).ok());
  // The map ends up with one entry although two were announced, so its size can be smaller than
  // the count on the wire.
  EXPECT_EQ((std::map<std::string, std::string>{{"k", "2"}}), req.confOverlay);
}

// --- Golden bytes, from the field tables -------------------------------------

// Reads the bytes into a fresh T and writes the same bytes back.
template <class T>
std::function<bool(const std::string&)> Rewrites() {
  // A failed read gives false instead of an exception, so the golden test reports it under the
  // case's name.
  return [](const std::string& bytes) {
    T msg;
    return ReadWire(bytes, &msg).ok() && WireBytes(msg) == bytes;
  };
}

TEST(ClientMessagesTest, GoldenBytes) {
  hs2::TFetchResultsResp fetch;
  hs2::TRowSet rows;
  // Shows up in the golden bytes as the i64 0000000000000064.
  rows.startRowOffset = 100;
  rows.rows.resize(1);
  rows.rows[0].colVals.resize(2);
  // The union member is set but the structure inside has no value: 0c0005, then the stop of the
  // value and the stop of the union. Leaving the member unset instead would make the write fail.
  rows.rows[0].colVals[0].__set_i64Val(hs2::TI64Value());  // NULL BIGINT
  hs2::TStringValue decimal;
  // A decimal travels as text, so the trailing zero survives: 3.10 is 33 2e 31 30 after a length
  // of 4.
  decimal.__set_value("3.10");
  rows.rows[0].colVals[1].__set_stringVal(decimal);
  fetch.__set_results(rows);
  // The setter is what puts field 2 on the wire; false without the flag would be left out.
  fetch.__set_hasMoreRows(false);

  // This is the client's form of the arguments, which holds pointers to the caller's values. The
  // locals below must stay alive until the bytes are written, and reading back uses the ordinary
  // fetch_args class.
  quendle::QuendleService_fetch_pargs fetch_args;
  quendle::QueryHandle handle;
  handle.id = "q";
  bool start_over = false;
  // Minus one is ffffffff in the golden bytes.
  int32_t fetch_size = -1;
  fetch_args.query_id = &handle;
  fetch_args.start_over = &start_over;
  fetch_args.fetch_size = &fetch_size;

  struct Case {
    std::string what;
    // The bytes are made while the table is being built, so later changes to the objects above
    // would not reach it.
    std::string written;
    std::string golden;  // hex
    std::function<bool(const std::string&)> reads_back;
  };
  const Case cases[] = {
      {"fresh QuendleException", WireBytes(quendle::QuendleException()),
       // 1 message "", 2 log_context "", 3 handle {1 "", 2 ""}, 4 errorCode 0,
       // 5 SQLState "     ", stop
       "0b0001 00000000  0b0002 00000000  0c0003 0b0001 00000000 0b0002 00000000 00"
       "080004 00000000  0b0005 00000005 2020202020  00",
       Rewrites<quendle::QuendleException>()},
      {"fetch arguments", WireBytes(fetch_args),
       // 1 query_id {1 "q", 2 ""}, 2 start_over false, 3 fetch_size -1, stop
       "0c0001 0b0001 00000001 71 0b0002 00000000 00  020002 00  080003 ffffffff  00",
       Rewrites<quendle::QuendleService_fetch_args>()},
      {"fresh TOpenSessionReq", WireBytes(hs2::TOpenSessionReq()),
       "080001 00000004 00", Rewrites<hs2::TOpenSessionReq>()},
      {"a row with a NULL BIGINT and a DECIMAL", WireBytes(fetch),
       // 1 status {1 0}, 2 hasMoreRows false,
       // 3 results {1 startRowOffset 100, 2 rows [ {1 colVals [
       //   {5 i64Val {}}, {7 stringVal {1 "3.10"}} ]} ]}
       "0c0001 080001 00000000 00  020002 00"
       "0c0003 0a0001 0000000000000064 0f0002 0c 00000001"
       "  0f0001 0c 00000002  0c0005 00 00  0c0007 0b0001 00000004 332e3130 00 00"
       "  00"
       " 00 00",
       Rewrites<hs2::TFetchResultsResp>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Converting the golden text to bytes and back removes its spacing, so both sides print as the
    // same kind of hex and a mismatch is easy to read.
    EXPECT_EQ(ToHex(FromHex(c.golden)), ToHex(c.written));
    // Reads the handwritten bytes, not the generated ones, so the reader is checked on its own: an
    // error shared by writer and reader could not cancel out.
    EXPECT_TRUE(c.reads_back(FromHex(c.golden)));
  }
}

}  // namespace
}  // namespace orvex
