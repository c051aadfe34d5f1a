// Copyright (c) the Orvex developers.
//
// The symbol lookup behind NativeLookupSymbol without a JVM, so that it also
// runs under ThreadSanitizer: many threads looking up symbols of one library
// while it is replaced in HDFS (every lookup asks for the modification-time
// check) and while other threads look up missing and refused libraries.
// Every answer must be the one its request always gets.

#include "service/morrow.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fake-hdfs-test-util.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

TColumnType IntType() {
  TColumnType t;
  t.__set_type(TPrimitiveType::INT);
  return t;
}

TSymbolLookupParams Params(const std::string& location, const std::string& symbol,
                           TSymbolType::type symbol_type = TSymbolType::UDF_EVALUATE) {
  TSymbolLookupParams p;
  p.__set_location(location);
  p.__set_symbol(symbol);
  p.__set_fn_binary_type(TFunctionBinaryType::NATIVE);
  p.arg_types = {IntType(), IntType()};
  p.__set_has_var_args(false);
  p.__set_symbol_type(symbol_type);
  return p;
}

TSymbolLookupResult Lookup(const TSymbolLookupParams& params) {
  std::vector<ColumnType> arg_types;
  for (const TColumnType& t : params.arg_types) arg_types.emplace_back(t);
  TSymbolLookupResult result;
  Status status = ResolveSymbolLookup(params, arg_types, &result);
  EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
  return result;
}

TEST(MorrowLookupTest, ConcurrentLookupsWhileTheLibraryIsReplaced) {
  FakeHdfsLibraries hdfs;
  ASSERT_TRUE(hdfs.Init().ok());
  const std::string fixture = std::string(UDF_FIXTURE_DIR) + "/test-udfs-gcc.so";
  hdfs.Place("/udfs/lib.so", fixture);
  fs::create_directories(hdfs.hdfs_root() + "/../outside-" + std::to_string(getpid()));
  const std::string outside =
      fs::canonical(hdfs.hdfs_root() + "/../outside-" + std::to_string(getpid())).string();
  fs::copy_file(fixture, outside + "/lib.so");
  fs::create_symlink(outside + "/lib.so", hdfs.LocalPath("/udfs/escape.so"));

  struct Case {
    TSymbolLookupParams params;
    TSymbolLookupResultCode::type code;
  };
  const std::vector<Case> cases = {
      {Params("/udfs/lib.so", "TestUdfCloseCalls"), TSymbolLookupResultCode::SYMBOL_FOUND},
      {Params("/udfs/lib.so", "test_udf::AddInts"), TSymbolLookupResultCode::SYMBOL_FOUND},
      {Params("/udfs/lib.so", "test_udf::CountClose", TSymbolType::UDF_CLOSE),
       TSymbolLookupResultCode::SYMBOL_FOUND},
      {Params("/udfs/lib.so", "test_udf::Nothing"), TSymbolLookupResultCode::SYMBOL_NOT_FOUND},
      {Params("/udfs/missing.so", "f"), TSymbolLookupResultCode::BINARY_NOT_FOUND},
      {Params("/udfs/escape.so", "TestUdfCloseCalls"), TSymbolLookupResultCode::BINARY_NOT_FOUND},
  };
  std::vector<TSymbolLookupResult> expected;
  for (const Case& c : cases) {
    expected.push_back(Lookup(c.params));
    ASSERT_EQ(c.code, expected.back().result_code) << c.params.location << " " << c.params.symbol
                                                   << ": " << expected.back().error_msg;
  }

  std::atomic<bool> stop{false};
  // Replaces the library by rename, each copy a second newer than the last,
  // so that lookups find it stale and copy it again.
  std::thread writer([&] {
    const fs::path target = hdfs.LocalPath("/udfs/lib.so");
    auto when = fs::last_write_time(target);
    for (int i = 0; i < 20 && !stop; ++i) {
      fs::path next = target.string() + ".next";
      fs::copy_file(fixture, next, fs::copy_options::overwrite_existing);
      when += std::chrono::seconds(1);
      fs::last_write_time(next, when);
      fs::rename(next, target);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        size_t which = (t + i) % cases.size();
        TSymbolLookupResult got = Lookup(cases[which].params);
        // Messages of a missing file name the file only; both stay equal.
        if (!(got == expected[which])) {
          ++mismatches;
          ADD_FAILURE() << cases[which].params.symbol << ": " << got.result_code << " "
                        << got.error_msg;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(0, mismatches.load());
  // The replaced library was found stale and copied again.
  EXPECT_GE(LibCache::instance()->num_libs_copied(), 2);
  LibCache::instance()->DropCache();
  fs::remove_all(outside);
}

}  // namespace
}  // namespace orvex
