// Copyright (c) the Orvex developers.
//
// The per-row work of a fetch: evaluated values (INT, BIGINT, DOUBLE,
// STRING(20), TIMESTAMP, DECIMAL(18,4)) appended to the builders the fetch
// fills, against a peer on the same rows in the same run.
//
// - HiveServer2 row set (TRowQueryResultSet) vs serialising the same
//   TFetchResultsResp into a memory buffer alone (goal: at most 1.5x).
// - Quendle text lines (AsciiQueryResultSet) vs snprintf of the same values
//   (goal: at most 2x).
// - A whole FetchResults reply written from row bytes (Hs2RowWriter, what
//   the daemon sends) vs the same reply through the generated objects
//   (TRowQueryResultSet, then the generated writer): the same bytes.
// - The UTF-8 check of a batch's STRING values alone vs the whole reply
//   written from row bytes, which makes that check (its share of the wire
//   path); and the generated objects' reply written through the reply
//   protocol that makes every string UTF-8 text vs through the bare binary
//   protocol (what the check costs the object path).
//
// One step is one batch of 1024 rows; 1M rows are cycled through.

#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "benchmarks/paired-run.h"
#include "runtime/decimal-value.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "service/hs2-row-writer.h"
#include "service/query-result-set.h"
#include "service/utf8-reply-protocol.h"
#include "util/utf8-text.h"

namespace orvex {
namespace {

const int kRows = 1 << 20;
const int kBatch = 1024;

struct Rows {
  std::vector<int32_t> ints;
  std::vector<int64_t> bigints;
  std::vector<double> doubles;
  std::vector<std::string> text;
  std::vector<StringValue> strings;
  std::vector<TimestampValue> timestamps;
  std::vector<Decimal8Value> decimals;
  TResultSetMetadata metadata;

  Rows() {
    ints.resize(kRows);
    bigints.resize(kRows);
    doubles.resize(kRows);
    text.resize(kRows);
    strings.resize(kRows);
    timestamps.resize(kRows);
    decimals.resize(kRows);
    for (int i = 0; i < kRows; ++i) {
      ints[i] = i * 7 - 1000;
      bigints[i] = static_cast<int64_t>(i) * 1000003;
      doubles[i] = i / 8.0 + 0.1;
      char buf[32];
      snprintf(buf, sizeof(buf), "value-%014d", i);
      text[i] = buf;
      timestamps[i] = TimestampValue(static_cast<int64_t>(1400000000) + i);
      decimals[i] = Decimal8Value(static_cast<int64_t>(i) * 12345);
    }
    for (int i = 0; i < kRows; ++i) {
      strings[i].ptr = &text[i][0];
      strings[i].len = static_cast<int>(text[i].size());
    }
    const TPrimitiveType::type types[] = {TPrimitiveType::INT,       TPrimitiveType::BIGINT,
                                          TPrimitiveType::DOUBLE,    TPrimitiveType::STRING,
                                          TPrimitiveType::TIMESTAMP, TPrimitiveType::DECIMAL};
    for (TPrimitiveType::type t : types) {
      TColumn c;
      c.columnName = "c";
      c.columnType.__set_type(t);
      if (t == TPrimitiveType::DECIMAL) {
        c.columnType.__set_precision(18);
        c.columnType.__set_scale(4);
      }
      metadata.columns.push_back(c);
    }
  }

  void Values(int row, std::vector<void*>* values) {
    (*values)[0] = &ints[row];
    (*values)[1] = &bigints[row];
    (*values)[2] = &doubles[row];
    (*values)[3] = &strings[row];
    (*values)[4] = &timestamps[row];
    (*values)[5] = &decimals[row];
  }
};

Rows& TheRows() {
  static Rows* rows = new Rows();
  return *rows;
}

void BM_Hs2RowSetVsSerialise(benchmark::State& state) {
  Rows& rows = TheRows();
  std::vector<void*> values(6);
  std::vector<int> scales = {-1, -1, -1, -1, -1, 4};
  int next = 0;
  // The peer serialises what the subject last built.
  hs2::TFetchResultsResp resp;
  resp.__set_hasMoreRows(true);
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(1 << 20);
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  auto subject = [&] {
    hs2::TRowSet rowset;
    OrvexServer::TRowQueryResultSet builder(rows.metadata, &rowset);
    for (int i = 0; i < kBatch; ++i) {
      rows.Values(next, &values);
      next = (next + 1) & (kRows - 1);
      Status status = builder.AddOneRow(values, scales);
      benchmark::DoNotOptimize(status);
    }
    resp.__set_results(std::move(rowset));
  };
  auto peer = [&] {
    buffer->resetBuffer();
    resp.write(&protocol);
    benchmark::DoNotOptimize(buffer->available_read());
  };
  subject();
  RunPaired(state, "rowset_vs_serialise", kBatch, subject, peer);
}
BENCHMARK(BM_Hs2RowSetVsSerialise);

// A batch of rows written as the daemon writes its FetchResults reply:
// into an Hs2RowWriter, then the reply around them into a memory buffer.
struct WireReply {
  std::vector<TColumnType> types;
  std::vector<void*> values = std::vector<void*>(6);
  hs2::TFetchResultsResp resp;
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer =
      std::make_shared<apache::thrift::transport::TMemoryBuffer>(1 << 20);
  apache::thrift::protocol::TBinaryProtocol protocol{buffer};

  explicit WireReply(const Rows& rows) {
    for (const auto& c : rows.metadata.columns) types.push_back(c.columnType);
    resp.__set_hasMoreRows(true);
    resp.__isset.results = true;
  }

  // One batch from row '*next' on.
  void Write(Rows* rows, int* next) {
    Hs2RowWriter writer(types);
    for (int i = 0; i < kBatch; ++i) {
      rows->Values(*next, &values);
      *next = (*next + 1) & (kRows - 1);
      writer.AppendRow(values);
    }
    buffer->resetBuffer();
    writer.WriteResponse(resp, &protocol);
    benchmark::DoNotOptimize(buffer->available_read());
  }
};

void BM_Hs2WireRowsVsObjects(benchmark::State& state) {
  Rows& rows = TheRows();
  std::vector<void*> values(6);
  std::vector<int> scales = {-1, -1, -1, -1, -1, 4};
  int next_subject = 0;
  int next_peer = 0;
  WireReply wire(rows);
  hs2::TFetchResultsResp& resp = wire.resp;
  auto& buffer = wire.buffer;
  apache::thrift::protocol::TBinaryProtocol& protocol = wire.protocol;
  auto subject = [&] { wire.Write(&rows, &next_subject); };
  auto peer = [&] {
    hs2::TFetchResultsResp objects = resp;
    OrvexServer::TRowQueryResultSet builder(rows.metadata, &objects.results);
    for (int i = 0; i < kBatch; ++i) {
      rows.Values(next_peer, &values);
      next_peer = (next_peer + 1) & (kRows - 1);
      Status status = builder.AddOneRow(values, scales);
      benchmark::DoNotOptimize(status);
    }
    buffer->resetBuffer();
    objects.write(&protocol);
    benchmark::DoNotOptimize(buffer->available_read());
  };
  RunPaired(state, "wire_vs_objects", kBatch, subject, peer);
}
BENCHMARK(BM_Hs2WireRowsVsObjects);

void BM_Utf8CheckVsWireReply(benchmark::State& state) {
  Rows& rows = TheRows();
  int next_subject = 0;
  int next_peer = 0;
  WireReply wire(rows);
  auto subject = [&] {
    int valid = 0;
    for (int i = 0; i < kBatch; ++i) {
      const StringValue& s = rows.strings[next_subject];
      next_subject = (next_subject + 1) & (kRows - 1);
      valid += IsValidUtf8(s.ptr, static_cast<size_t>(s.len));
    }
    benchmark::DoNotOptimize(valid);
  };
  auto peer = [&] { wire.Write(&rows, &next_peer); };
  RunPaired(state, "utf8_check_vs_wire", kBatch, subject, peer);
}
BENCHMARK(BM_Utf8CheckVsWireReply);

void BM_ServedVsBareSerialise(benchmark::State& state) {
  Rows& rows = TheRows();
  std::vector<void*> values(6);
  std::vector<int> scales = {-1, -1, -1, -1, -1, 4};
  hs2::TFetchResultsResp resp;
  resp.__set_hasMoreRows(true);
  OrvexServer::TRowQueryResultSet builder(rows.metadata, &resp.results);
  resp.__isset.results = true;
  for (int i = 0; i < kBatch; ++i) {
    rows.Values(i, &values);
    Status status = builder.AddOneRow(values, scales);
    benchmark::DoNotOptimize(status);
  }
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(1 << 20);
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  Utf8ReplyProtocol served(&protocol);
  auto write = [&](apache::thrift::protocol::TProtocol* out) {
    buffer->resetBuffer();
    resp.write(out);
    benchmark::DoNotOptimize(buffer->available_read());
  };
  RunPaired(state, "served_vs_bare", kBatch, [&] { write(&served); }, [&] { write(&protocol); });
}
BENCHMARK(BM_ServedVsBareSerialise);

void BM_QuendleLinesVsSnprintf(benchmark::State& state) {
  Rows& rows = TheRows();
  std::vector<void*> values(6);
  std::vector<int> scales = {-1, -1, -1, -1, -1, 4};
  int next_subject = 0;
  int next_peer = 0;
  auto subject = [&] {
    std::vector<std::string> lines;
    lines.reserve(kBatch);
    OrvexServer::AsciiQueryResultSet builder(rows.metadata, &lines);
    for (int i = 0; i < kBatch; ++i) {
      rows.Values(next_subject, &values);
      next_subject = (next_subject + 1) & (kRows - 1);
      Status status = builder.AddOneRow(values, scales);
      benchmark::DoNotOptimize(status);
    }
    benchmark::DoNotOptimize(lines.data());
  };
  auto peer = [&] {
    std::vector<std::string> lines;
    lines.reserve(kBatch);
    char buf[256];
    for (int i = 0; i < kBatch; ++i) {
      int r = next_peer;
      next_peer = (next_peer + 1) & (kRows - 1);
      // The same values in text: the timestamp's and decimal's text made
      // by hand from their parts (no library formatter in the peer).
      const int64_t unscaled = rows.decimals[r].value();
      time_t seconds = static_cast<time_t>(1400000000 + r);
      struct tm tm;
      gmtime_r(&seconds, &tm);
      int n = snprintf(buf, sizeof(buf),
                       "%d\t%lld\t%.16g\t%.*s\t%04d-%02d-%02d %02d:%02d:%02d\t%lld.%04lld",
                       rows.ints[r], static_cast<long long>(rows.bigints[r]), rows.doubles[r],
                       rows.strings[r].len, rows.strings[r].ptr, tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<long long>(unscaled / 10000),
                       static_cast<long long>(unscaled % 10000));
      lines.emplace_back(buf, n);
    }
    benchmark::DoNotOptimize(lines.data());
  };
  RunPaired(state, "lines_vs_snprintf", kBatch, subject, peer);
}
BENCHMARK(BM_QuendleLinesVsSnprintf);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
