// Copyright (c) the Orvex developers.

#include "util/symbols-util.h"

#include <stdio.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fe-test-info.h"
#include "util/dynamic-util.h"

namespace orvex {
namespace {

// Checks the symbol names computed from user function signatures against the names gcc and clang
// put into real shared libraries, and checks how such libraries are opened and searched. A
// signature, taken from a table or parsed from a manifest line, is mangled, compared with a fixed
// spelling where one is given, then looked for in nm's listing and through DynamicLookup. The
// fixture loads the libraries once, and its tests share them and only read them. The tests outside
// the fixture cover demangling, rejected signatures, error texts and binding modes.
const char* const COMPILERS[] = {"gcc", "clang"};

// The compiler's name is part of the file name: "gcc" gives libtest-udfs-gcc.so under
// TEST_UDF_DIR.
std::string UdfLibrary(const std::string& compiler) {
  return std::string(TEST_UDF_DIR) + "/libtest-udfs-" + compiler + ".so";
}

// The dynamic symbols a library defines, as nm lists them.
std::set<std::string> DefinedSymbols(const std::string& library) {
  std::set<std::string> symbols;
  std::string cmd = "nm -D --defined-only " + library;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return symbols;
  }
  char line[4096];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, kind, name;
    // A line counts only if it has all three fields, address, kind and name; anything shorter is
    // skipped.
    if (fields >> address >> kind >> name) symbols.insert(name);
  }
  // popen succeeds even when the shell cannot find nm, so only the exit status tells a failed
  // listing from a library with few symbols.
  EXPECT_EQ(0, pclose(pipe)) << cmd;
  return symbols;
}

// "INT", "CHAR(5)", "DECIMAL(10,2)".
ColumnType ParseType(const std::string& text) {
  int a = 0, b = 0;
  // The parameterized types come first because the loop below compares bare type names and would
  // lose the numbers: "CHAR(5)" gives a = 5 here, "DECIMAL(10,2)" gives a = 10 and b = 2 in the
  // next step.
  if (sscanf(text.c_str(), "CHAR(%d)", &a) == 1) return ColumnType::CreateCharType(a);
  if (sscanf(text.c_str(), "DECIMAL(%d,%d)", &a, &b) == 2) {
    return ColumnType::CreateDecimalType(a, b);
  }
  // Relies on every type the tests name lying between TYPE_INVALID and TYPE_CHAR in the enum.
  // BOOLEAN is accepted for TYPE_BOOLEAN whatever TypeToString calls that type.
  for (int t = TYPE_INVALID; t <= TYPE_CHAR; ++t) {
    PrimitiveType type = static_cast<PrimitiveType>(t);
    if (TypeToString(type) == text || (type == TYPE_BOOLEAN && text == "BOOLEAN")) {
      return ColumnType(type);
    }
  }
  // ASSERT macros return void and cannot be used in a function with a result, so the failure is
  // recorded and the caller goes on with a default type.
  ADD_FAILURE() << "unknown type " << text;
  return ColumnType();
}

// One function as the mangler sees it: a qualified name and column types, with no trace of the C++
// declaration it has to match.
struct Signature {
  std::string name;
  std::vector<ColumnType> args;
  // When set, the last entry of 'args' is the type of the variable arguments, not one more fixed
  // argument.
  bool var_args = false;
  bool has_ret_arg = false;
  // Read only when has_ret_arg is set; Mangle() passes null otherwise.
  ColumnType ret_arg;
  // Checked when not empty; the compilers have the last word either way.
  std::string expected;

  std::string Mangle() const {
    return SymbolsUtil::MangleUserFunction(name, args, var_args,
                                           has_ret_arg ? &ret_arg : nullptr);
  }
};

// Holds one entry per compiler in static state, so that nm and the loader run once for the suite
// and not once for each test.
class UdfLibraryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* compiler : COMPILERS) {
      // The entry goes in with a null handle first, and DynamicOpen then fills the handle in
      // place.
      libraries_.push_back({compiler, DefinedSymbols(UdfLibrary(compiler)), nullptr});
      ASSERT_FALSE(libraries_.back().symbols.empty()) << compiler;
      Status status = DynamicOpen(UdfLibrary(compiler).c_str(), &libraries_.back().handle);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    }
  }

  static void TearDownTestSuite() {
    for (const Library& library : libraries_) DynamicClose(library.handle);
    libraries_.clear();
  }

  // The symbol is what both compilers emitted, and the loader finds it.
  static void ExpectInLibraries(const std::string& symbol, const std::string& what) {
    // Ends only this helper when mangling gave no symbol; the calling test goes on with its next
    // case.
    ASSERT_FALSE(symbol.empty()) << what;
    for (const Library& library : libraries_) {
      // The symbols are a set, so the count is 0 or 1.
      EXPECT_EQ(1, library.symbols.count(symbol))
          << library.compiler << " has no " << symbol << " for " << what;
      void* address = nullptr;
      Status status = DynamicLookup(library.handle, symbol.c_str(), &address);
      EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
      EXPECT_TRUE(address != nullptr) << symbol;
    }
  }

  struct Library {
    std::string compiler;
    std::set<std::string> symbols;
    // Opened in SetUpTestSuite and closed in TearDownTestSuite; tests must not close it.
    void* handle;
  };
  static std::vector<Library> libraries_;
};

std::vector<UdfLibraryTest::Library> UdfLibraryTest::libraries_;

TEST_F(UdfLibraryTest, UserFunctionTable) {
  const ColumnType INT(TYPE_INT), BIGINT(TYPE_BIGINT), STRING(TYPE_STRING);
  const ColumnType DECIMAL = ColumnType::CreateDecimalType(10, 2);
  // In AddUdf, orvex_udf is S_, FunctionContext S0_ and its pointer S1_. The first argument adds
  // IntVal, const IntVal and the reference to it as S2_ to S4_, so the second argument is just
  // S4_. AllTypes goes far enough to need letters: its tenth type, DECIMAL, ends at candidate 32,
  // written SV_, and the reversed half consists of back references alone.
  std::vector<Signature> cases = {
      {"AddUdf", {INT, INT}, false, false, {},
       "_Z6AddUdfPN9orvex_udf15FunctionContextERKNS_6IntValES4_"},
      {"udf::Concat", {STRING, STRING}, true, false, {},
       "_ZN3udf6ConcatEPN9orvex_udf15FunctionContextERKNS0_9StringValEiPS4_"},
      {"Update", {BIGINT}, false, true, BIGINT,
       "_Z6UpdatePN9orvex_udf15FunctionContextERKNS_9BigIntValEPS2_"},
      {"Fn", {INT}, true, false, {}, "_Z2FnPN9orvex_udf15FunctionContextEiPKNS_6IntValE"},
      {"NoArgs", {}, false, false, {}, "_Z6NoArgsPN9orvex_udf15FunctionContextE"},
      // CHAR lengths play no part: both arguments share one substitution.
      {"PadChars", {ColumnType::CreateCharType(3), ColumnType::CreateCharType(10), INT},
       false, false, {},
       "_Z8PadCharsPN9orvex_udf15FunctionContextERKPhS4_RKNS_6IntValE"},
      {"CharVarArgs", {ColumnType::CreateCharType(1), ColumnType::CreateCharType(2)}, true,
       false, {}, ""},
      {"CharUpdate", {ColumnType::CreateCharType(1)}, false, true,
       ColumnType::CreateCharType(7), ""},
      {"AllTypes",
       {ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_TINYINT), ColumnType(TYPE_SMALLINT), INT,
        BIGINT, ColumnType(TYPE_FLOAT), ColumnType(TYPE_DOUBLE), ColumnType(TYPE_TIMESTAMP),
        STRING, DECIMAL, ColumnType::CreateDecimalType(38, 0), STRING,
        ColumnType(TYPE_TIMESTAMP), ColumnType(TYPE_DOUBLE), ColumnType(TYPE_FLOAT), BIGINT,
        INT, ColumnType(TYPE_SMALLINT), ColumnType(TYPE_TINYINT), ColumnType(TYPE_BOOLEAN)},
       false, false, {}, ""},
      {"outer::inner::Agg::Merge", {DECIMAL, ColumnType(TYPE_TIMESTAMP)}, false, true,
       ColumnType::CreateDecimalType(38, 10), ""},
      {"a::b::c::d::e::f::g::h::i::j::k::Deep", {STRING, STRING, STRING}, true, false, {}, ""},
  };
  for (const Signature& c : cases) {
    std::string symbol = c.Mangle();
    if (!c.expected.empty()) {
      EXPECT_EQ(c.expected, symbol) << c.name;
    }
    ExpectInLibraries(symbol, c.name);
  }
}

TEST_F(UdfLibraryTest, PrepareAndCloseFunctions) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"udf::ConcatPrepare",
       "_ZN3udf13ConcatPrepareEPN9orvex_udf15FunctionContextENS1_18FunctionStateScopeE"},
      {"udf::ConcatClose", ""},
      {"Prepare", "_Z7PreparePN9orvex_udf15FunctionContextENS0_18FunctionStateScopeE"},
      {"outer::inner::Agg::Init", ""},
      {"a::b::c::d::e::f::g::h::i::j::k::DeepPrepare", ""},
  };
  // FunctionContext's number depends on the scopes before it: with none it is S0_, as in Prepare,
  // and the one scope of udf::ConcatPrepare moves it to S1_.
  for (const Case& c : cases) {
    std::string symbol = SymbolsUtil::ManglePrepareOrCloseFunction(c.name);
    if (!c.expected.empty()) {
      EXPECT_EQ(c.expected, symbol) << c.name;
    }
    ExpectInLibraries(symbol, c.name);
  }
  // Eleven enclosing scopes: FunctionContext is candidate 12, written SB_.
  EXPECT_NE(std::string::npos,
            SymbolsUtil::ManglePrepareOrCloseFunction("a::b::c::d::e::f::g::h::i::j::k::P")
                .find("ENSB_18FunctionStateScopeE"));
}

TEST_F(UdfLibraryTest, RandomSignatures) {
  std::ifstream manifest(RANDOM_UDFS_MANIFEST);
  ASSERT_TRUE(manifest.is_open()) << RANDOM_UDFS_MANIFEST;
  std::string line;
  int count = 0;
  while (std::getline(manifest, line)) {
    // Blank lines are neither parsed nor counted.
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    // An empty argument list leaves the second field empty.
    ASSERT_EQ(4, fields.size()) << line;
    // The fields are the name, the argument types, a "1" for variable arguments, and the return
    // argument's type or "-" for none.
    Signature signature;
    signature.name = fields[0];
    std::istringstream args(fields[1]);
    std::string arg;
    while (std::getline(args, arg, ',')) {
      // A DECIMAL's precision and scale are separated by a comma too.
      if (arg.compare(0, 8, "DECIMAL(") == 0) {
        // The split at commas leaves "DECIMAL(10" in 'arg'; the next piece, "2)", is joined back
        // on so that ParseType sees "DECIMAL(10,2)".
        std::string scale;
        std::getline(args, scale, ',');
        arg += "," + scale;
      }
      signature.args.push_back(ParseType(arg));
    }
    signature.var_args = fields[2] == "1";
    signature.has_ret_arg = fields[3] != "-";
    if (signature.has_ret_arg) signature.ret_arg = ParseType(fields[3]);
    ExpectInLibraries(signature.Mangle(), line);
    ++count;
  }
  // Without this an empty or shortened manifest would pass, since the loop would just check fewer
  // signatures.
  EXPECT_EQ(300, count);
}

TEST(SymbolsUtilTest, Demangle) {
  EXPECT_EQ("udf::Concat(orvex_udf::FunctionContext*, orvex_udf::StringVal const&, int, "
            "orvex_udf::StringVal const*)",
            SymbolsUtil::Demangle(
                "_ZN3udf6ConcatEPN9orvex_udf15FunctionContextERKNS0_9StringValEiPS4_"));
  EXPECT_EQ("Prepare(orvex_udf::FunctionContext*, orvex_udf::FunctionContext::"
            "FunctionStateScope)",
            SymbolsUtil::Demangle(
                "_Z7PreparePN9orvex_udf15FunctionContextENS0_18FunctionStateScopeE"));
  EXPECT_EQ("", SymbolsUtil::Demangle("_Znot a symbol"));
  EXPECT_EQ("", SymbolsUtil::Demangle("AddUdf"));
  EXPECT_EQ("", SymbolsUtil::Demangle(""));

  // IsMangled looks at the "_Z" prefix alone, so it accepts text that Demangle, which parses the
  // whole name, turns down above.
  EXPECT_TRUE(SymbolsUtil::IsMangled("_Znot a symbol"));
  EXPECT_TRUE(SymbolsUtil::IsMangled("_Z6AddUdfPN9orvex_udf15FunctionContextE"));
  EXPECT_FALSE(SymbolsUtil::IsMangled("AddUdf"));
  EXPECT_FALSE(SymbolsUtil::IsMangled("_"));
  EXPECT_FALSE(SymbolsUtil::IsMangled(""));
}

// Names and types come from user DDL: what cannot be mangled gives no
// symbol, and the lookup then fails like any other.
TEST(SymbolsUtilTest, NoSymbolForBadSignatures) {
  const ColumnType INT(TYPE_INT);
  for (PrimitiveType type : {TYPE_INVALID, TYPE_NULL, TYPE_DATE, TYPE_DATETIME, TYPE_BINARY}) {
    const ColumnType bad(type);
    SCOPED_TRACE(bad.DebugString());
    // The bad type is tried in each role: as a fixed argument, as the variable arguments behind a
    // valid one, and as the return argument.
    EXPECT_EQ("", SymbolsUtil::MangleUserFunction("Fn", {bad}));
    EXPECT_EQ("", SymbolsUtil::MangleUserFunction("Fn", {INT, bad}, true));
    EXPECT_EQ("", SymbolsUtil::MangleUserFunction("Fn", {INT}, false, &bad));
  }
  // Each name has an empty component at some place; in "a::::Fn" it lies between the two
  // separators.
  for (const char* name : {"", "::", "::Fn", "Fn::", "a::::Fn"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ("", SymbolsUtil::MangleUserFunction(name, {INT}));
    EXPECT_EQ("", SymbolsUtil::ManglePrepareOrCloseFunction(name));
  }
}

TEST(DynamicUtilTest, Errors) {
  // Starts out non-null so that the check below proves that a failed DynamicOpen resets the
  // handle.
  void* handle = reinterpret_cast<void*>(1);
  Status status = DynamicOpen("/nonexistent/libnothing.so", &handle);
  EXPECT_TRUE(handle == nullptr);
  EXPECT_EQ("Unable to load /nonexistent/libnothing.so\ndlerror: /nonexistent/libnothing.so: "
            "cannot open shared object file: No such file or directory",
            status.GetErrorMsg());

  ASSERT_TRUE(DynamicOpen(UdfLibrary("gcc").c_str(), &handle).ok());
  void* address = nullptr;
  // The lookup takes the name as it stands: the library defines AddUdf only under its mangled
  // name, so the plain one is not found.
  status = DynamicLookup(handle, "AddUdf", &address);
  EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
  EXPECT_EQ("Unable to find AddUdf\ndlerror: " + UdfLibrary("gcc") +
                ": undefined symbol: AddUdf",
            status.GetErrorMsg());
  // An earlier failure does not spoil the next lookup.
  status = DynamicLookup(handle, "_Z6AddUdfPN9orvex_udf15FunctionContextERKNS_6IntValES4_",
                         &address);
  EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_TRUE(address != nullptr);
  DynamicClose(handle);
}

// Outside the frontend's tests every symbol is bound at load time, so a
// library with an unresolved reference is refused at once.
TEST(DynamicUtilTest, BindingMode) {
  const std::string library = std::string(TEST_UDF_DIR) + "/libtest-udfs-unresolved.so";
  void* handle = nullptr;
  Status status = DynamicOpen(library.c_str(), &handle);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(std::string::npos,
            status.GetErrorMsg().find("undefined symbol: _Z31OrvexTestFunctionDefinedNowherev"))
      << status.GetErrorMsg();

  // Switches to the frontend test mode, in which the same library has to load despite its
  // unresolved reference.
  FeTestInfo::Init(true);
  status = DynamicOpen(library.c_str(), &handle);
  // Reset before the ASSERT, which returns on failure and would leave the mode on for the tests
  // that follow.
  FeTestInfo::Init(false);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  void* address = nullptr;
  // The function is looked up but never called: a call would need the symbol that nothing defines.
  EXPECT_TRUE(DynamicLookup(handle, "_Z14CallsUndefinedv", &address).ok());
  DynamicClose(handle);
}

}  // namespace
}  // namespace orvex
