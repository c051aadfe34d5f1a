// Copyright (c) the Orvex developers.
//
// The catalog-service, DDL, planner, frontend-support and client-facing
// messages as bytes: which fields a reader demands (every structure of the
// five definition files, from the compiler's own description), the order of
// the wire and of the members, ordered containers, presence, enumeration
// values without a name, golden bytes written by hand, and hostile input as
// a peer of the catalog port or a broken planner could send it.

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>

#include "generated/CatalogInternalService_types.h"
#include "generated/CatalogService_types.h"
#include "generated/Frontend_types.h"
#include "generated/JniCatalog_types.h"
#include "generated/OrvexService_types.h"
#include "generated/client-test-util.h"
#include "generated/idl-description.h"
#include "rpc/allocation-probe.h"
#include "rpc/auth-test-util.h"
#include "rpc/thrift-util.h"
#include "rpc/thrift-wire-inspector.h"
#include "util/query-option-names.h"

using apache::thrift::TException;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
namespace tt = apache::thrift::protocol;

namespace orvex {
namespace {

using Ids = std::vector<int>;
using idl::FieldDesc;
using idl::StructDesc;
using idl::Synthesizer;
using idl::Codec;
using idl::CodecOf;
using idl::ExceptionType;

// --- The compiler's description of the five files -----------------------------

const char* const kFiles[] = {"JniCatalog", "CatalogService", "CatalogInternalService",
                              "Frontend", "OrvexService"};

// The compiler's JSON descriptions, loaded once and shared by the tests. Load keeps structures
// under "File.Struct" names, synth builds valid or damaged bytes from them, and own_structs lists
// the ones the tests must cover.
struct Definitions {
  Definitions() : synth(Load()) {}
  std::map<std::string, StructDesc> Load() {
    std::map<std::string, StructDesc> all;
    // The files' own structures, and what they embed from other files.
    const char* const described[] = {
        "JniCatalog", "CatalogService", "CatalogInternalService", "Frontend", "OrvexService",
        "CatalogObjects", "Types", "Status", "Results", "Exprs", "Descriptors", "Planner",
        "PlanNodes", "DataSinks", "Partitions", "ExecStats", "ExternalDataSource",
        "OrvexInternalService", "RuntimeProfile", "Ruvel", "TCLIService", "hive_metastore"};
    for (const char* file : described) {
      // Only the five files under test get a list to append to; for the embedded files the pointer
      // stays null. Their structures are needed to build nested values but are not tested one by
      // one.
      std::vector<std::string>* order = nullptr;
      for (const char* own : kFiles) {
        if (std::string(own) == file) order = &own_structs;
      }
      auto structs = idl::LoadStructs(std::string(CATALOG_MESSAGES_JSON_DIR) + "/" + file +
                                      ".json", order, /*qualify=*/true);
      // insert keeps an existing entry when a key is repeated. The names carry their file, so
      // structures of the same name in two files do not displace each other.
      all.insert(structs.begin(), structs.end());
    }
    return all;
  }
  // Finds a field by its id and returns null when the structure has none. An unknown structure
  // name makes at() throw instead, so callers pass the full name, file included.
  const FieldDesc* Field(const std::string& name, int16_t key) const {
    for (const FieldDesc& f : synth.structs().at(name).fields) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }
  // Must stay declared before synth. Members are initialised in declaration order, and the
  // constructor runs Load, which appends to this vector, while it initialises synth; the other way
  // round Load would write to a vector not yet constructed.
  std::vector<std::string> own_structs;
  Synthesizer synth;
};

// Built on first use, so the JSON files are read once however many tests ask. The object is never
// destroyed, which keeps it out of the order in which statics are torn down at exit.
const Definitions& Defs() {
  static const Definitions* defs = new Definitions();
  return *defs;
}


// Builds the key from the two arguments as text: C(JniCatalog, THdfsCachingOp) gives
// "JniCatalog.THdfsCachingOp" with the codec of that C++ type. The file part must match the name
// of the JSON file, since lookups use names from the descriptions. The macro is undefined right
// after the table.
#define C(file, T) {#file "." #T, CodecOf<T>()}
// Links description names to C++ types, which cannot be looked up by name at run time. A structure
// added to the definitions needs an entry here; RequiredFieldsOfEveryStructure fails when one is
// lacking.
const std::map<std::string, Codec>& Codecs() {
  static const std::map<std::string, Codec> codecs = {
      C(JniCatalog, THdfsCachingOp), C(JniCatalog, TAlterTableOrViewRenameParams),
      C(JniCatalog, TAlterTableAddReplaceColsParams),
      C(JniCatalog, TAlterTableAddPartitionParams), C(JniCatalog, TAlterTableChangeColParams),
      C(JniCatalog, TAlterTableDropColParams), C(JniCatalog, TAlterTableDropPartitionParams),
      C(JniCatalog, TAlterTableSetFileFormatParams),
      C(JniCatalog, TAlterTableSetLocationParams),
      C(JniCatalog, TAlterTableSetTblPropertiesParams),
      C(JniCatalog, TAlterTableUpdateStatsParams), C(JniCatalog, TAlterTableSetCachedParams),
      C(JniCatalog, TAlterTableParams), C(JniCatalog, TCreateDbParams),
      C(JniCatalog, TTableRowFormat), C(JniCatalog, TCreateTableParams),
      C(JniCatalog, TCreateTableLikeParams), C(JniCatalog, TCreateOrAlterViewParams),
      C(JniCatalog, TCreateFunctionParams), C(JniCatalog, TComputeStatsParams),
      C(JniCatalog, TDropDbParams), C(JniCatalog, TDropTableOrViewParams),
      C(JniCatalog, TDropFunctionParams), C(JniCatalog, TCreateDataSourceParams),
      C(JniCatalog, TDropDataSourceParams),
      C(CatalogService, TCatalogUpdateResult), C(CatalogService, TDdlExecRequest),
      C(CatalogService, TDdlExecResponse), C(CatalogService, TUpdateCatalogRequest),
      C(CatalogService, TUpdateCatalogResponse), C(CatalogService, TResetMetadataRequest),
      C(CatalogService, TResetMetadataResponse), C(CatalogService, TGetFunctionsRequest),
      C(CatalogService, TGetFunctionsResponse), C(CatalogService, TGetCatalogObjectRequest),
      C(CatalogService, TGetCatalogObjectResponse), C(CatalogService, TPrioritizeLoadRequest),
      C(CatalogService, TPrioritizeLoadResponse),
      C(CatalogInternalService, TGetAllCatalogObjectsResponse),
      C(Frontend, TJvmMemoryPool), C(Frontend, TGetJvmMetricsRequest),
      C(Frontend, TGetJvmMetricsResponse), C(Frontend, TGetHadoopConfigRequest),
      C(Frontend, TGetHadoopConfigResponse), C(Frontend, THiveUdfExecutorCtorParams),
      C(Frontend, TCacheJarParams), C(Frontend, TCacheJarResult),
      C(Frontend, TSymbolLookupParams), C(Frontend, TSymbolLookupResult),
      C(Frontend, TUpdateCatalogCacheRequest), C(Frontend, TUpdateCatalogCacheResponse),
      C(Frontend, TCatalogObjectRefusal),
      C(Frontend, TMetadataOpRequest), C(Frontend, TGetTablesParams),
      C(Frontend, TGetTablesResult), C(Frontend, TGetDbsParams), C(Frontend, TGetDbsResult),
      C(Frontend, TGetDataSrcsParams), C(Frontend, TGetDataSrcsResult),
      C(Frontend, TDescribeTableParams), C(Frontend, TDescribeTableResult),
      C(Frontend, TShowDataSrcsParams), C(Frontend, TShowDbsParams),
      C(Frontend, TShowStatsParams), C(Frontend, TShowFunctionsParams),
      C(Frontend, TShowTablesParams), C(Frontend, TGetFunctionsParams),
      C(Frontend, TGetFunctionsResult), C(Frontend, TUseDbParams),
      C(Frontend, TCatalogOpRequest), C(Frontend, TFinalizeParams), C(Frontend, TLoadDataReq),
      C(Frontend, TLoadDataResp), C(Frontend, TExplainResult), C(Frontend, TAccessEvent),
      C(Frontend, TQueryExecRequest), C(Frontend, TExecRequest),
      C(OrvexService, TInsertResult), C(OrvexService, TPingOrvexServiceResp),
      C(OrvexService, TResetTableReq),
  };
  return codecs;
}
#undef C


// Without field 'key' (or with it under another wire type) 'name' fails to
// read with INVALID_DATA after consuming the whole structure: a complete
// one after it still reads and writes back the same bytes.
void ExpectDemanded(const std::string& name, int16_t key) {
  const Definitions& defs = Defs();
  const Codec& codec = Codecs().at(name);
  std::string full = defs.synth.Bytes(name);
  for (bool wrong_type : {false, true}) {
    SCOPED_TRACE(std::to_string(key) + (wrong_type ? " of another wire type" : " missing"));
    // Both forms come from the same synthesizer: the second argument names the field to leave out,
    // and the third the field to write under another type, with -1 leaving nothing out. A field of
    // the wrong type is skipped by the reader, so it ends as if it had never come.
    std::string damaged = wrong_type ? defs.synth.Bytes(name, -1, key) : defs.synth.Bytes(name, key);
    // A complete structure follows the damaged one, so a reader that gave up early or read too far
    // would be found at the wrong place in the buffer.
    WireBuffer b(damaged + full);
    EXPECT_EQ(TProtocolException::INVALID_DATA, ExceptionType([&] { codec.read(&b.prot); }));
    // The generated reader checks its required fields only after the stop byte, so exactly the
    // second structure must be left. This has to be measured before the next line consumes it.
    EXPECT_EQ(full.size(), b.mem->available_read());
    EXPECT_EQ(ToHex(full), ToHex(codec.read_and_write(&b.prot)));
  }
}

TEST(CatalogMessagesTest, RequiredFieldsOfEveryStructure) {
  const Definitions& defs = Defs();
  // 25 DDL, 13 catalog-service, 1 bulk, 38 planner and frontend, 3 client.
  ASSERT_EQ(80u, defs.own_structs.size());
  int required = 0;
  // Each structure is first read and rewritten whole. That shows the synthesized bytes are valid
  // as they stand, so a later refusal can be put down to the one field that ExpectDemanded
  // damages.
  for (const std::string& name : defs.own_structs) {
    SCOPED_TRACE(name);
    auto codec = Codecs().find(name);
    ASSERT_NE(Codecs().end(), codec) << "a structure without a codec in this test";
    std::string full = defs.synth.Bytes(name);
    WireBuffer b(full);
    EXPECT_EQ(ToHex(full), ToHex(codec->second.read_and_write(&b.prot)));
    for (const FieldDesc& f : defs.synth.structs().at(name).fields) {
      // The description also knows fields that are optional or have no marking at all; the reader
      // accepts those being absent, so they are not counted.
      if (f.required != "required") continue;
      ++required;
      ExpectDemanded(name, f.key);
    }
  }
  // The total is fixed on purpose: a field that gains or loses its required mark changes what
  // peers must send, and it fails here even when every single read still behaves as described.
  EXPECT_EQ(142, required);
}

// The cases the definitions call out, by name: each must be demanded.
TEST(CatalogMessagesTest, NamedRequiredFields) {
  struct Case {
    const char* structure;
    const char* field;
  };
  const Case cases[] = {
      {"JniCatalog.TCreateTableParams", "owner"},
      {"JniCatalog.TDropFunctionParams", "arg_types"},
      {"JniCatalog.TCreateTableParams", "if_not_exists"},
      {"JniCatalog.TAlterTableAddPartitionParams", "if_not_exists"},
      {"JniCatalog.TAlterTableSetTblPropertiesParams", "properties"},
      {"JniCatalog.THdfsCachingOp", "set_cached"},
      {"Frontend.TExecRequest", "analysis_warnings"},
      {"Frontend.TQueryExecRequest", "host_list"},
      {"Frontend.TSymbolLookupParams", "symbol_type"},
      {"Frontend.TMetadataOpRequest", "opcode"},
      {"Frontend.TShowStatsParams", "is_show_col_stats"},
      {"OrvexService.TInsertResult", "rows_appended"},
      {"CatalogService.TDdlExecRequest", "protocol_version"},
      {"CatalogService.TUpdateCatalogRequest", "protocol_version"},
      {"CatalogService.TResetMetadataRequest", "protocol_version"},
      {"CatalogService.TGetFunctionsRequest", "protocol_version"},
      {"CatalogService.TGetCatalogObjectRequest", "protocol_version"},
      {"CatalogService.TPrioritizeLoadRequest", "protocol_version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.structure) + "." + c.field);
    const StructDesc& d = Defs().synth.structs().at(c.structure);
    auto f = std::find_if(d.fields.begin(), d.fields.end(),
                          [&](const FieldDesc& f) { return f.name == c.field; });
    ASSERT_NE(d.fields.end(), f);
    // Checks the definition and then the behaviour: first that the description says required, then
    // that the generated reader acts on it.
    EXPECT_EQ("required", f->required);
    ExpectDemanded(c.structure, f->key);
  }
  // A request without protocol_version fails although the field has a
  // default; one that carries it reads.
  TDdlExecRequest request;
  // The struct holds only ddl_type. The default of protocol_version fills the member when the
  // message is constructed, but it does not count as received, so the read fails; the next read
  // adds field 1 and succeeds.
  EXPECT_FALSE(ReadWire(WireBuilder().I32(2, TDdlType::DROP_VIEW).End().bytes(), &request).ok());
  EXPECT_TRUE(
      ReadWire(WireBuilder().I32(1, 0).I32(2, TDdlType::DROP_VIEW).End().bytes(), &request).ok());
  // TSymbolLookupParams without field 6 is complete; without 7 it is not.
  TSymbolLookupParams lookup;
  WireBuilder without_6;
  // Fields 1 to 5 and 7 are written by hand, with an empty list for 4, which leaves 6 as the only
  // gap. Since the read succeeds, field 6 is not demanded.
  without_6.String(1, "l").String(2, "s").I32(3, 2).Raw(FromHex("0f 0004 0c 00000000"))
      .Bool(5, false).I32(7, 1).End();
  ASSERT_TRUE(ReadWire(without_6.bytes(), &lookup).ok());
  EXPECT_FALSE(lookup.__isset.ret_arg_type);
  // Copying must carry the absence along. If the copy marked ret_arg_type as present, field 6
  // would appear on the wire and the final byte comparison would fail.
  TSymbolLookupParams copy = lookup;
  EXPECT_FALSE(copy.__isset.ret_arg_type);
  EXPECT_FALSE(Inspect(copy).Has(6));
  EXPECT_EQ(ToHex(without_6.bytes()), ToHex(WireBytes(copy)));
}

// Each option's TQueryOptions field, by the field's name in our own
// definition: a swapped id (MAX_IO_BUFFERS and NUM_SCANNER_THREADS are
// easy to swap) shows.
TEST(CatalogMessagesTest, QueryOptionNamesSelectTheirFields) {
  const StructDesc& options = Defs().synth.structs().at("OrvexInternalService.TQueryOptions");
  // Equal counts close the gap the loop leaves: the loop shows that each option leads to a field
  // of its own name, and with equal numbers no field of TQueryOptions can be left without an
  // option.
  ASSERT_EQ(static_cast<size_t>(kNumQueryOptions), options.fields.size());
  for (int v = 0; v < kNumQueryOptions; ++v) {
    // Walks the values from 0 up to the count, which relies on the options being numbered without
    // gaps.
    auto option = static_cast<TOrvexQueryOptions::type>(v);
    std::string name = QueryOptionName(option);
    // Option names are upper case and field names lower case, so MAX_IO_BUFFERS is compared as
    // max_io_buffers.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    const FieldDesc* f = Defs().Field("OrvexInternalService.TQueryOptions",
                                      QueryOptionFieldId(option));
    ASSERT_NE(nullptr, f) << name;
    EXPECT_EQ(name, f->name);
  }
}

// --- Wire and member order ------------------------------------------------------

// Declared out of id order: written by id, laid out by declaration.
TEST(CatalogMessagesTest, DeclarationOrderAndWireOrder) {
  // Ten optional fields are set, in an order unlike that of their ids; op_type is written without
  // being set. Together they must come out as ids 1 to 11, ascending, whatever the order of the
  // calls.
  TCatalogOpRequest op;
  op.__set_use_db_params(TUseDbParams());
  op.__set_describe_table_params(TDescribeTableParams());
  op.__set_show_dbs_params(TShowDbsParams());
  op.__set_show_tables_params(TShowTablesParams());
  op.__set_show_fns_params(TShowFunctionsParams());
  op.__set_show_data_srcs_params(TShowDataSrcsParams());
  op.__set_ddl_params(TDdlExecRequest());
  op.__set_reset_metadata_params(TResetMetadataRequest());
  op.__set_show_stats_params(TShowStatsParams());
  op.__set_show_create_table_params(TTableName());
  EXPECT_EQ(IdRange(1, 11), Inspect(op).Ids());
  // The members have different types, so their addresses are turned into integers to be compared.
  // Members declared later lie at higher addresses, which lets the test see the declaration order.
  auto at = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
  EXPECT_LT(at(&op.show_fns_params), at(&op.show_data_srcs_params));
  EXPECT_LT(at(&op.show_data_srcs_params), at(&op.ddl_params));
  EXPECT_LT(at(&op.ddl_params), at(&op.show_create_table_params));

  TAlterTableAddPartitionParams add;
  add.__set_location("/p");
  add.__set_cache_op(THdfsCachingOp());
  EXPECT_EQ((Ids{1, 2, 3, 4}), Inspect(add).Ids());
  EXPECT_LT(at(&add.partition_spec), at(&add.if_not_exists));
  EXPECT_LT(at(&add.if_not_exists), at(&add.location));
  EXPECT_LT(at(&add.location), at(&add.cache_op));
  // A swap carries every member, presence included.
  TAlterTableAddPartitionParams other;
  other.if_not_exists = true;
  // Found through the argument's namespace, this is the generated swap and not a general one. The
  // two messages differ in every member checked below, so a member or presence flag left out of it
  // would show on one side or the other.
  swap(add, other);
  EXPECT_TRUE(add.if_not_exists);
  EXPECT_FALSE(add.__isset.location);
  EXPECT_EQ("/p", other.location);
  EXPECT_TRUE(other.__isset.cache_op);
}

// --- Ordered containers ------------------------------------------------------------

std::string Be32(uint32_t v) {
  // Thrift's binary protocol sends integers with the high byte first; htonl gives that order on
  // any host. Be32(3) is the bytes 00 00 00 03.
  uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// A binary-protocol string: the length in four bytes, then the characters without a terminator.
// Str("db") is 00 00 00 02 64 62.
std::string Str(const std::string& s) { return Be32(static_cast<uint32_t>(s.size())) + s; }

// A struct with one map<list<string>, TTableStats> field 3, entries as given.
std::string PartitionStatsWire(const std::vector<std::pair<std::vector<std::string>, int64_t>>& e) {
  // Written by hand because the C++ message keeps its map sorted and without repeats. This form
  // keeps the entries in the order given and can repeat a key, which is what the reader has to be
  // tested with.
  std::string out = FromHex("0c 0001") + FromHex("0b 0001") + Str("db") + FromHex("0b 0002") +
                    Str("t") + FromHex("00");
  // The count is the number of entries sent, repeated keys included, and so may be larger than the
  // size of the map after reading.
  out += FromHex("0d 0003 0f 0c") + Be32(static_cast<uint32_t>(e.size()));
  for (const auto& entry : e) {
    // A key is itself a list: its element type and count come first, then the strings. The empty
    // key is a count of 0 with nothing after it.
    out += FromHex("0b") + Be32(static_cast<uint32_t>(entry.first.size()));
    for (const std::string& s : entry.first) out += Str(s);
    WireBuilder stats;
    stats.I64(1, entry.second).End();
    out += stats.bytes();
  }
  return out + FromHex("00");
}

std::vector<std::vector<std::string>> WrittenKeys(const WireValue& map) {
  std::vector<std::vector<std::string>> keys;
  // The inspector lists a map's elements flat, as key, value, key, value, so keys stand at the
  // even places. Each key is a list whose own elements are the strings.
  for (size_t i = 0; i < map.elems.size(); i += 2) {
    std::vector<std::string> key;
    for (const WireValue& s : map.elems[i].elems) key.push_back(s.s);
    keys.push_back(key);
  }
  return keys;
}

TEST(CatalogMessagesTest, OrderedContainers) {
  // Element by element in unsigned byte order; a list before every longer
  // list it begins.
  const std::vector<std::vector<std::string>> sorted = {
      {}, {"a"}, {"a", ""}, {"a", "b"}, {"b"}, {"\xff"}};
  std::vector<std::pair<std::vector<std::string>, int64_t>> entries;
  // Enters the keys last to first with their sorted position as the value; the swap below then
  // gives the positions 5, 1, 3, 2, 4, 0. The input is thus neither ascending nor descending, and
  // only real sorting can produce the expected order.
  for (size_t i = sorted.size(); i-- > 0;) entries.push_back({sorted[i], static_cast<int64_t>(i)});
  std::swap(entries[1], entries[4]);
  // ... and a repeated key read keeps the later value.
  entries.push_back({{"a"}, 100});
  TAlterTableUpdateStatsParams stats;
  ASSERT_TRUE(ReadWire(PartitionStatsWire(entries), &stats).ok());
  // Seven entries were sent and six remain, because {"a"} came twice. Its value is the 100 sent
  // last, not the 1 sent before.
  ASSERT_EQ(sorted.size(), stats.partition_stats.size());
  EXPECT_EQ(100, stats.partition_stats.at({"a"}).num_rows);
  // "\xff" comes last only when bytes compare as unsigned; as a signed char it would sort before
  // "a".
  EXPECT_EQ(sorted, WrittenKeys(Inspect(stats).Field(3)));
  TAlterTableUpdateStatsParams built;
  // The same order must hold for a map built in memory. operator[] adds each key with default
  // statistics, and the presence flag has to be set by hand afterwards or field 3 would not be
  // written.
  for (size_t i = 0; i < sorted.size(); ++i) built.partition_stats[sorted[sorted.size() - 1 - i]];
  built.__isset.partition_stats = true;
  EXPECT_EQ(sorted, WrittenKeys(Inspect(built).Field(3)));

  // created_partitions {"b", "a", "b"}: "a", "b".
  TUpdateCatalogRequest update;
  std::string set_wire = FromHex("08 0001 00000000") + FromHex("0b 0002") + Str("t") +
                         FromHex("0b 0003") + Str("db") + FromHex("0e 0004 0b") + Be32(3) +
                         Str("b") + Str("a") + Str("b") + FromHex("00");
  ASSERT_TRUE(ReadWire(set_wire, &update).ok());
  WireValue written = Inspect(update).Field(4);
  // The set announced three elements and keeps two, now sorted, so a rewritten message can be
  // shorter than the one received.
  ASSERT_EQ(2u, written.elems.size());
  EXPECT_EQ("a", written.elems[0].s);
  EXPECT_EQ("b", written.elems[1].s);

  // Maps keyed by string: by key, the later value of a repeated key.
  auto rows_wire = FromHex("0d 0001 0b 0a") + Be32(4) + Str("p=b") + FromHex("0000000000000001") +
                   Str("p=a") + FromHex("0000000000000002") + Str("p=b") +
                   FromHex("0000000000000003") + Str("") + FromHex("0000000000000004") +
                   FromHex("00");
  TInsertResult result;
  ASSERT_TRUE(ReadWire(rows_wire, &result).ok());
  EXPECT_EQ((std::map<std::string, int64_t>{{"", 4}, {"p=a", 2}, {"p=b", 3}}),
            result.rows_appended);
  WireValue rows = Inspect(result).Field(1);
  // Three entries, each taking two places. Four were sent, with "p=b" twice, so the last place,
  // index 5, holds the value of "p=b": 3, from its later entry.
  ASSERT_EQ(6u, rows.elems.size());
  EXPECT_EQ("", rows.elems[0].s);
  EXPECT_EQ("p=a", rows.elems[2].s);
  EXPECT_EQ("p=b", rows.elems[4].s);
  EXPECT_EQ(3, rows.elems[5].i);

  // Lists and maps replace what a reused message held.
  TPrioritizeLoadRequest load;
  // Starts with three descriptions and reads an empty list, to show that a list which arrives
  // replaces the old content instead of being added to it.
  load.object_descs.resize(3);
  ASSERT_TRUE(ReadWire(FromHex("08 0001 00000000 0f 0002 0c 00000000 00"), &load).ok());
  EXPECT_TRUE(load.object_descs.empty());
}

// --- Presence ------------------------------------------------------------------------

TEST(CatalogMessagesTest, PresenceOnTheWire) {
  // A table of messages and the exact bytes they must give, then reads in the other direction.
  // Fields that are neither required nor optional are written even when nobody set them, yet may
  // be absent when read; optional fields are written only when marked as present.
  struct Case {
    std::string what;
    // Kept as a function so that the message is built and written inside the loop, under the trace
    // naming the case.
    std::function<std::string()> bytes;
    std::string hex;
  };
  const Case cases[] = {
      {"fresh TGetTablesResult: an empty tables list", WireOf<TGetTablesResult>(),
       "0f 0001 0b 00000000 00"},
      {"fresh TShowStatsParams: a table name of two empty strings", WireOf<TShowStatsParams>(),
       "02 0001 00  0c 0002 0b 0001 00000000 0b 0002 00000000 00  00"},
      {"fresh TShowFunctionsParams: type 0", WireOf<TShowFunctionsParams>(),
       "08 0001 00000000 00"},
      {"fresh TPingOrvexServiceResp: version, empty", WireOf<TPingOrvexServiceResp>(),
       "0b 0001 00000000 00"},
      {"TGetTablesParams", WireOf<TGetTablesParams>(), "00"},
      {"TGetDbsParams", WireOf<TGetDbsParams>(), "00"},
      {"TGetDataSrcsParams", WireOf<TGetDataSrcsParams>(), "00"},
      {"TShowDataSrcsParams", WireOf<TShowDataSrcsParams>(), "00"},
      {"TShowDbsParams", WireOf<TShowDbsParams>(), "00"},
      {"TShowTablesParams", WireOf<TShowTablesParams>(), "00"},
      {"TTableRowFormat", WireOf<TTableRowFormat>(), "00"},
      {"TGetFunctionsResponse", WireOf<TGetFunctionsResponse>(), "00"},
      {"TPrioritizeLoadResponse", WireOf<TPrioritizeLoadResponse>(), "00"},
      {"TCreateDbParams with only db", WireOf<TCreateDbParams>([](TCreateDbParams* p) {
         p->db = "d";
       }),
       "0b 0001 00000001 64 00"},
      {"TCreateDbParams with if_not_exists set false",
       WireOf<TCreateDbParams>([](TCreateDbParams* p) { p->__set_if_not_exists(false); }),
       "0b 0001 00000000 02 0004 00 00"},
      {"THdfsCachingOp false without a pool", WireOf<THdfsCachingOp>(), "02 0001 00 00"},
      {"TGetJvmMetricsRequest of one unnamed pool", WireOf<TGetJvmMetricsRequest>(),
       "02 0001 00 00"},
      {"TSymbolLookupResult with only its code",
       WireOf<TSymbolLookupResult>([](TSymbolLookupResult* r) {
         r->__set_result_code(TSymbolLookupResultCode::SYMBOL_NOT_FOUND);
       }),
       "08 0001 00000002 00"},
      {"TExecRequest without warnings still sends the list", WireOf<TExecRequest>(),
       "08 0001 00000000 0c 0002" + ToHex(WireBytes(TQueryOptions())) + "0f 0009 0b 00000000 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected text goes to bytes and back to hex, so the spacing used in the table for
    // legibility does not matter.
    EXPECT_EQ(ToHex(FromHex(c.hex)), ToHex(c.bytes()));
  }

  // Readers accept the plain and optional fields absent and leave them so.
  TGetTablesResult tables;
  // A lone stop byte is a complete, empty structure. The reader accepts it, and the presence flag
  // tells this apart from a list that came empty.
  ASSERT_TRUE(ReadWire(FromHex("00"), &tables).ok());
  EXPECT_FALSE(tables.__isset.tables);
  TShowStatsParams stats;
  ASSERT_TRUE(ReadWire(FromHex("02 0001 01 00"), &stats).ok());
  EXPECT_FALSE(stats.__isset.table_name);
  TPingOrvexServiceResp ping;
  ASSERT_TRUE(ReadWire(FromHex("00"), &ping).ok());
  EXPECT_EQ("", ping.version);
  // These structures demand nothing, so the lone stop byte must be enough for each. The helper
  // hides the message type behind one signature, which lets four types share a loop.
  for (const std::function<Status(const std::string&)>& read :
       {ReaderOf<TGetFunctionsResponse>(), ReaderOf<TPrioritizeLoadResponse>(),
        ReaderOf<TGetDbsParams>(), ReaderOf<TTableRowFormat>()}) {
    EXPECT_TRUE(read(FromHex("00")).ok());
  }
  // An empty value is a value.
  TGetHadoopConfigResponse config;
  config.__set_value("");
  TGetHadoopConfigResponse back;
  ASSERT_TRUE(ReadWire(WireBytes(config), &back).ok());
  EXPECT_TRUE(back.__isset.value);
  // The generated reader changes only members whose fields arrive and does not reset the others
  // first. A message that has already been read into can therefore not show absence, which is why
  // a new one is used below.
  ASSERT_TRUE(ReadWire(FromHex("00"), &back).ok());
  // Reading into a fresh one without the field leaves it unset.
  TGetHadoopConfigResponse fresh;
  ASSERT_TRUE(ReadWire(FromHex("00"), &fresh).ok());
  EXPECT_FALSE(fresh.__isset.value);
  // A TDdlExecRequest carrying several parameter fields keeps them all.
  TDdlExecRequest several;
  // The fields belong to creating and dropping a database, while ddl_type 0 is ALTER_TABLE. The
  // reader does not match the parameters against the kind, so code that handles a request has to
  // look at the field its kind calls for.
  ASSERT_TRUE(ReadWire(WireBuilder().I32(1, 0).I32(2, 0).Struct(5).String(1, "d").End()
                           .Struct(10).String(1, "d").Bool(2, true).End().End().bytes(),
                       &several).ok());
  EXPECT_TRUE(several.__isset.create_db_params);
  EXPECT_TRUE(several.__isset.drop_db_params);
  EXPECT_EQ((Ids{1, 2, 5, 10}), Inspect(several).Ids());
}

// --- Enumeration values without a name -------------------------------------------------

TEST(CatalogMessagesTest, UnnamedEnumValuesPassUnchanged) {
  struct Case {
    std::string what;
    std::string wire;
    std::function<std::string(const std::string&)> round_trip;
  };
  // Makes a read-and-rewrite function for the type of the message given. The lambda keeps its own
  // copy of the message and is mutable because reading writes into that copy. The type is hidden
  // behind std::function, so one table can hold different messages.
  auto round_trip = [](auto msg) {
    return [msg](const std::string& wire) mutable {
      EXPECT_TRUE(ReadWire(wire, &msg).ok());
      return WireBytes(msg);
    };
  };
  const Case cases[] = {
      {"ddl_type 20", WireBuilder().I32(1, 7).I32(2, 20).End().bytes(),
       round_trip(TDdlExecRequest())},
      {"file_format 9",
       WireBuilder().I32(1, 9).End().bytes(), round_trip(TAlterTableSetFileFormatParams())},
      {"alter_type 99", WireBuilder().I32(1, 99).Struct(2).String(1, "d").String(2, "t").End()
                            .End().bytes(),
       round_trip(TAlterTableParams())},
      {"op_type -3", WireBuilder().I32(1, -3).End().bytes(), round_trip(TCatalogOpRequest())},
      {"stmt_type 5", WireBuilder().I32(1, 5).Struct(2).End().Raw(FromHex("0f 0009 0b 00000000"))
                          .End().bytes(),
       round_trip(TExecRequest())},
      {"opcode 7", WireBuilder().I32(1, 7).End().bytes(), round_trip(TMetadataOpRequest())},
      {"target 2", WireBuilder().I32(1, 2).Map(2, tt::T_STRING, tt::T_STRING, 0).End().bytes(),
       round_trip(TAlterTableSetTblPropertiesParams())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = c.round_trip(c.wire);
    // Written by id with every default, so compare the value of field 1.
    EXPECT_EQ(InspectStruct(c.wire).Field(1).i, InspectStruct(out).Field(1).i);
  }
  TDdlExecRequest request;
  ASSERT_TRUE(ReadWire(WireBuilder().I32(1, 7).I32(2, 20).End().bytes(), &request).ok());
  // Neither the unfamiliar version 7 nor the unnamed kind 20 is refused or altered on reading.
  // Code that acts on these values must deal with unknown ones itself.
  EXPECT_EQ(7, request.protocol_version);
  EXPECT_EQ(20, request.ddl_type);
  EXPECT_EQ((Ids{1, 2}), Inspect(request).Ids());
  EXPECT_EQ(20, Inspect(request).Field(2).i);
}

// --- Golden bytes, from the definitions' tables ---------------------------------------

TEST(CatalogMessagesTest, GoldenBytes) {
  // protocol_version V1 and ddl_type ALTER_TABLE, nothing else.
  EXPECT_EQ(ToHex(FromHex("08 0001 00000000  08 0002 00000000  00")),
            ToHex(WireBytes(TDdlExecRequest())));

  TCatalogUpdateResult result;
  // Every byte of this number is different, so a wrong byte order would show at once; the -2 below
  // checks the sign bits. The versions 77 and 76 appear in the expected bytes as 4d and 4c.
  result.catalog_service_id.hi = 0x0102030405060708;
  result.catalog_service_id.lo = -2;
  result.version = 77;
  result.status.status_code = TStatusCode::OK;
  TCatalogObject removed;
  removed.type = TCatalogObjectType::DATABASE;
  removed.catalog_version = 76;
  // Marks the database member as present before its name is filled in; without the mark the object
  // would be written without it. The whole object is then copied into the result, so it must be
  // complete by that point.
  removed.__set_db(TDatabase());
  removed.db.db_name = "gone";
  result.__set_removed_catalog_object(removed);
  EXPECT_EQ(ToHex(FromHex(
                "0c 0001  0a 0001 0102030405060708  0a 0002 fffffffffffffffe  00"
                "0a 0002 000000000000004d"
                "0c 0003  08 0001 00000000  0f 0002 0b 00000000  00"
                "0c 0005  08 0001 00000002  0a 0002 000000000000004c"
                "         0c 0004 0b 0001 00000004 676f6e65 00  00"
                "00")),
            ToHex(WireBytes(result)));

  TUpdateCatalogRequest update;
  update.target_table = "t";
  update.db_name = "db";
  // Given in descending order, while the set writes "y=1" before "y=2", so the expected bytes hold
  // the sorted order and not the one used here.
  update.created_partitions = {"y=2", "y=1"};
  EXPECT_EQ(ToHex(FromHex("08 0001 00000000  0b 0002 00000001 74  0b 0003 00000002 6462"
                          "0e 0004 0b 00000002 00000003 793d31 00000003 793d32  00")),
            ToHex(WireBytes(update)));
}

// --- Hostile input ---------------------------------------------------------------------

struct Hostile {
  std::string what;
  std::string bytes;
  // True when the bytes read (a repeated key keeps the later value).
  bool reads = false;
};

// Nested structs under an unknown field id, 'depth' deep.
std::string Nested(int16_t id, int depth) {
  // Each level is a struct header with the id in two bytes, the high one always 0, so ids must
  // stay below 256. As many stop bytes follow to close the levels. Nested(3, 1) gives 0c 00 03 00.
  std::string out;
  for (int i = 0; i < depth; ++i) out += FromHex("0c") + std::string(1, '\0') + std::string(1, static_cast<char>(id));
  for (int i = 0; i < depth; ++i) out += FromHex("00");
  return out;
}

TEST(CatalogMessagesTest, HostileInputIsRefusedCheaply) {
  // A valid protocol_version to start each request, so that a refusal comes from what follows it
  // and not from the absence of a required field.
  const std::string v1 = FromHex("08 0001 00000000");
  // The largest positive 32-bit length: it cannot be refused for being negative and has to be
  // weighed against the bytes really there. The value 0xffffffff used in other cases covers the
  // negative side, being -1 as a signed number.
  const uint32_t kHuge = 0x7fffffff;
  // Lets some data follow an announced size, so the reader is not stopped just by having nothing
  // left to read; 1000 bytes are still far fewer than 2^31 - 1.
  const std::string tail(1000, '\0');
  struct Target {
    std::string name;
    std::function<Status(const std::string&)> read;
    std::vector<Hostile> cases;
  };
  // Each case gives its input a valid start up to the point of interest. Wrong types are refused
  // indirectly: a ddl_type sent as a string is skipped, and the required field then counts as
  // missing. New cases for TDdlExecRequest belong at the end of its list, because the check after
  // the loop picks one by index.
  std::vector<Target> targets = {
      {"TDdlExecRequest", ReaderOf<TDdlExecRequest>(),
       {{"string of 2^31-1 in a parameter", v1 + FromHex("08 0002 00000002 0c 0005 0b 0001") +
                                                Be32(kHuge) + tail},
        {"negative string length", v1 + FromHex("08 0002 00000002 0c 0005 0b 0001") +
                                       Be32(0xffffffff) + tail},
        {"arg_types list of 2^31-1",
         v1 + FromHex("08 0002 0000000c 0c 000c 0c 0001 0b 0002 00000001 66 00 0f 0002 0c") +
             Be32(kHuge) + tail},
        {"TColumnType nested 100 deep",
         v1 + FromHex("08 0002 0000000c 0c 000c 0c 0001 0b 0002 00000001 66 00 0f 0002 0c") +
             Be32(1) + FromHex("08 0001 00000005") + Nested(99, 100) + FromHex("00 00 00 00")},
        {"properties map of 2^31-1",
         v1 + FromHex("08 0002 00000000 0c 0003 08 0001 00000009 0c 0002 0b 0001 00000000 0b 0002"
                      " 00000000 00 0c 000b 08 0001 00000000 0d 0002 0b 0b") + Be32(kHuge) + tail},
        {"a repeated property keeps the later value",
         v1 + FromHex("08 0002 00000000 0c 0003 08 0001 00000009 0c 0002 0b 0001 00000000 0b 0002"
                      " 00000000 00 0c 000b 08 0001 00000000 0d 0002 0b 0b 00000002") +
             Str("k") + Str("1") + Str("k") + Str("2") + FromHex("00 00 00"),
         true},
        {"ddl_type as a string", v1 + FromHex("0b 0002 00000001 78 00")}}},
      {"TUpdateCatalogRequest", ReaderOf<TUpdateCatalogRequest>(),
       {{"target_table of 2^31-1", v1 + FromHex("0b 0002") + Be32(kHuge) + tail},
        {"created_partitions of 2^31-1",
         v1 + FromHex("0b 0002 00000000 0b 0003 00000000 0e 0004 0b") + Be32(kHuge) + tail},
        {"created_partitions of -1",
         v1 + FromHex("0b 0002 00000000 0b 0003 00000000 0e 0004 0b") + Be32(0xffffffff) + tail},
        {"a repeated partition is kept once",
         v1 + FromHex("0b 0002 00000000 0b 0003 00000000 0e 0004 0b 00000002") + Str("p") +
             Str("p") + FromHex("00"),
         true}}},
      {"TResetMetadataRequest", ReaderOf<TResetMetadataRequest>(),
       {{"nesting 100 deep", v1 + FromHex("02 0002 01") + Nested(3, 100) + FromHex("00")},
        {"truncated", v1 + FromHex("02 0002")}}},
      {"TGetFunctionsRequest", ReaderOf<TGetFunctionsRequest>(),
       {{"db_name of 2^31-2^20", v1 + FromHex("0b 0002") + Be32(kHuge - (1 << 20)) + tail}}},
      {"TGetCatalogObjectRequest", ReaderOf<TGetCatalogObjectRequest>(),
       {{"unknown field nested 100 deep", v1 + Nested(200, 100) + FromHex("00")},
        {"object without its version", v1 + FromHex("0c 0002 08 0001 00000003 00 00")}}},
      {"TPrioritizeLoadRequest", ReaderOf<TPrioritizeLoadRequest>(),
       {{"object_descs of 2^31-1", v1 + FromHex("0f 0002 0c") + Be32(kHuge) + tail},
        {"object_descs of -1", v1 + FromHex("0f 0002 0c") + Be32(0xffffffff) + tail}}},
      {"TCatalogUpdateResult", ReaderOf<TCatalogUpdateResult>(),
       {{"error_msgs of 2^31-1",
         FromHex("0c 0001 0a 0001 0000000000000001 0a 0002 0000000000000002 00"
                 " 0a 0002 0000000000000003 0c 0003 08 0001 00000000 0f 0002 0b") +
             Be32(kHuge) + tail},
        {"truncated inside the service id", FromHex("0c 0001 0a 0001 00000000")}}},
      {"TGetAllCatalogObjectsResponse", ReaderOf<TGetAllCatalogObjectsResponse>(),
       {{"objects of 2^31-1", FromHex("0a 0001 0000000000000001 0f 0002 0c") + Be32(kHuge) + tail},
        {"a table's columns of 2^31-1",
         FromHex("0a 0001 0000000000000001 0f 0002 0c 00000001 08 0001 00000003"
                 " 0a 0002 0000000000000001 0c 0005 0b 0001 00000000 0b 0002 00000000 0f 0006 0c") +
             Be32(kHuge) + tail},
        {"nesting 100 deep inside an object",
         FromHex("0a 0001 0000000000000001 0f 0002 0c 00000001 08 0001 00000003") + Nested(50, 100) +
             FromHex("00 00")}}},
      {"TExecRequest", ReaderOf<TExecRequest>(),
       {{"analysis_warnings of 2^31-1", FromHex("08 0001 00000000 0c 0002 00 0f 0009 0b") +
                                            Be32(kHuge) + tail},
        {"fragments of 2^31-1",
         FromHex("08 0001 00000000 0c 0002 00 0c 0003 0f 0002 0c") + Be32(kHuge) + tail},
        {"a plan nested 100 deep",
         FromHex("08 0001 00000000 0c 0002 00 0c 0003 0f 0002 0c 00000001 0b 0001 00000001 66"
                 " 0c 0002 0f 0001 0c 00000001") +
             Nested(77, 100) + FromHex("00 00 00 00")},
        {"scan ranges map of 2^31-1",
         FromHex("08 0001 00000000 0c 0002 00 0c 0003 0d 0004 08 0f") + Be32(kHuge) + tail},
        {"stmt_type as a string", FromHex("0b 0001 00000001 78 0c 0002 00 0f 0009 0b 00000000 00")},
        {"truncated after the options", FromHex("08 0001 00000000 0c 0002 00")}}},
  };
  for (const Target& t : targets) {
    for (const Hostile& h : t.cases) {
      SCOPED_TRACE(t.name + ": " + h.what);
      // The peak is reset before the current level is taken, so the figure below covers this one
      // read and nothing from earlier cases.
      ResetPeakAllocatedBytes();
      const int64_t before = AllocatedBytes();
      Status status = t.read(h.bytes);
      // Uses the peak and not the level after the read: a large buffer that was allocated and
      // freed again on failure would otherwise go unnoticed.
      const int64_t held = PeakAllocatedBytes() - before;
      // Most cases must fail, but repeated keys are legal input and must read, so the expected
      // outcome comes from the case.
      EXPECT_EQ(h.reads, status.ok()) << status.GetErrorMsg();
      // Far below what the bytes announce: what arrived, give or take the
      // messages' own size.
      EXPECT_LT(held, 64 * static_cast<int64_t>(h.bytes.size()) + (1 << 20));
    }
  }
  // The later value of a repeated key.
  TDdlExecRequest request;
  // Index 5 is the repeated property in the first target's list. Inserting a case before it would
  // make this line read other bytes.
  ASSERT_TRUE(ReadWire(targets[0].cases[5].bytes, &request).ok());
  EXPECT_EQ("2", request.alter_table_params.set_tbl_properties_params.properties.at("k"));
}

// --- An independent implementation -------------------------------------------------

// Debian's Python Thrift library, over bindings the compiler generated from
// our definitions, makes random instances of every structure (every field
// type, unnamed enumeration values, optional fields present or not); we read
// and rewrite each; Python reads ours back and compares after decoding.
TEST(CatalogMessagesTest, PythonPeerReadsWhatWeRewrite) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/catalog-peer-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_template));
  // Declared before cleanup, whose deleter refers to it: locals are destroyed in reverse order, so
  // the name is still there when the directory is removed. The deleter runs although the pointer
  // it guards is null.
  const std::string dir = dir_template;
  // Removed however the test ends.
  std::shared_ptr<void> cleanup(nullptr, [&dir](void*) { boost::filesystem::remove_all(dir); });
  const std::string made = dir + "/made.txt", rewritten = dir + "/rewritten.txt";
  // The time limit of 300 seconds keeps a hanging script from blocking the test run. The trailing
  // space matters, since the mode and its arguments are appended directly.
  const std::string peer = std::string("timeout 300 /usr/bin/python3 ") + CATALOG_PEER + " " +
                           CATALOG_PEER_BINDINGS + " " + CATALOG_MESSAGES_JSON_DIR + " ";
  // The seed is fixed, so every run tests the same instances and a failure can be repeated. Both
  // calls of the script get the same seed and count, which lets the second know what the first one
  // made.
  const int kSeed = 20261219, kPerStructure = 20;
  const std::string args =
      std::to_string(kSeed) + " " + std::to_string(kPerStructure) + " ";
  // The script is expected to print nothing here, so any output is reported as a failure together
  // with its text.
  EXPECT_EQ("", RunCommand(peer + "make " + args + made));
  std::ifstream in(made);
  std::ofstream out(rewritten);
  std::map<std::string, int> per_structure;
  std::string line;
  // Each line holds a structure's qualified name and its bytes in hex, separated by a space. The
  // rewritten file keeps the same form and order.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, hex;
    fields >> name >> hex;
    SCOPED_TRACE(name + " " + hex);
    auto codec = Codecs().find(name);
    ASSERT_NE(Codecs().end(), codec);
    WireBuffer b(FromHex(hex));
    std::string again;
    // Readers report bad input by throwing. Catching it here turns the exception into a failure
    // that shows the offending name and bytes through the trace; FAIL then leaves the test, and
    // the directory is still removed.
    try {
      again = codec->second.read_and_write(&b.prot);
    } catch (const TException& e) {
      FAIL() << e.what();
    }
    // Nothing may be left over: the reader must have consumed the peer's whole structure, unnamed
    // enumeration values included.
    EXPECT_EQ(0u, b.mem->available_read());
    out << name << " " << ToHex(again) << "\n";
    ++per_structure[name];
  }
  // Closing flushes the buffered lines; without it the script started below could find a file that
  // ends too soon.
  out.close();
  // Each name was found among the codecs, so equal counts mean that no structure was left out by
  // the script.
  EXPECT_EQ(Defs().own_structs.size(), per_structure.size());
  // The check compares decoded values and not bytes, so a different order of map entries is no
  // mismatch. With 80 structures at 20 instances each, the expected answer is "1600 checked, 0
  // differ".
  std::string verdict = RunCommand(peer + "check " + args + rewritten);
  EXPECT_EQ(std::to_string(kPerStructure * per_structure.size()) + " checked, 0 differ\n",
            verdict);
}

}  // namespace
}  // namespace orvex
