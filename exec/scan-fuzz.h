// Copyright (c) the Orvex developers.
//
// Arbitrary file bytes fed to the integer decoders and to a stream's typed
// readers. Shared by the libFuzzer targets (read-write-util-fuzzer.cc,
// stream-fuzzer.cc, built by scripts/fuzz) and a bounded, deterministic run
// in the test suite (scan-fuzz-test.cc).

#ifndef ORVEX_EXEC_SCAN_FUZZ_H
#define ORVEX_EXEC_SCAN_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// Decodes the bytes, from every offset, with each checked decoder of
// ReadWriteUtil held in a buffer of exactly their length; a decoder that
// succeeds must agree with the unchecked form and with re-encoding. Stops
// the process on any disagreement. Returns 0.
int FuzzReadWriteUtil(const uint8_t* data, size_t size);

// Byte 0 picks the I/O buffer size, byte 1 the range and the read sequence;
// the rest becomes a file read through a stream with typed reads, each
// checked against the same decoding of a flat copy of the file (value or
// error alike). Returns 0.
int FuzzStreamReaders(const uint8_t* data, size_t size);

// Bytes 0-5 pick the delimiters, the escape character, the I/O buffer
// size, the columns and the split layout; the rest is a delimited-text
// file, scanned through the scan node as one split and as the random
// layout. The two scans must end alike and, when they succeed, return the
// same rows. Stops the process on a difference. Returns 0.
int FuzzTextScan(const uint8_t* data, size_t size);

// Byte 0 picks the materialised columns, byte 1 the I/O buffer size and
// the batch size; the rest is a Parquet file, scanned through the scan
// node as a table of kParquetFuzzColumns (the columns the seeds carry), with
// a row limit and a memory limit so that stated sizes cannot make it run or
// allocate without bound. Scans with two buffer sizes must end alike and,
// when they succeed, return the same rows. Stops the process on a
// difference. Returns 0.
int FuzzParquetScan(const uint8_t* data, size_t size);

// The SQL types (DuckDB's spelling) of the columns FuzzParquetScan reads,
// in order, named c0, c1, ...
extern const char* const kParquetFuzzColumns[];
extern const int kNumParquetFuzzColumns;

// Byte 0 picks the format (SequenceFile or RCFile) and the I/O buffer
// size, byte 1 the table's columns and which are materialised, byte 2 the
// split layout, byte 3 the batch size; the rest is the file, scanned as one
// split and as the random layout. Damage may end either scan with an error
// or fewer rows, but never a crash, a hang or an unbounded allocation.
// Returns 0.
int FuzzContainerScan(const uint8_t* data, size_t size);
// Files of the project's container writer in every compression, each with
// the four control bytes in front: the fuzzer's starting corpus.
std::vector<std::string> ContainerFuzzSeeds();

// Byte 0 picks the I/O buffer size, byte 1 which columns are materialised,
// byte 2 the split layout, byte 3 the batch size; the rest is an Avro file
// scanned against a fixed table schema, interpreted and with generated
// code. Damage may end a scan with an error or fewer rows, never a crash,
// a hang or an unbounded allocation. Returns 0.
int FuzzAvroScan(const uint8_t* data, size_t size);
// Files of python3-avro in every codec with the control bytes in front.
std::vector<std::string> AvroFuzzSeeds();
// The bytes as the JSON text of an Avro schema: parsed, compared with a
// second parse and released. Returns 0.
int FuzzAvroSchema(const uint8_t* data, size_t size);

}  // namespace orvex

#endif
