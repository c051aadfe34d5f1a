// Copyright (c) the Orvex developers.
//
// The base of every file-format scanner. A scanner thread creates the
// scanner of a scan range's format, calls Prepare with the range's context,
// then ProcessSplit, then Close. The base owns the row batch being filled
// and decides when it goes to the scan node (full, or an I/O buffer was
// finished); it hands the format scanners their tuple and row memory, the
// partition's template tuple and a private copy of the scan node's
// conjuncts; and it turns field locations of delimited text into tuples
// through the text converter, reporting fields that do not convert.

#ifndef ORVEX_EXEC_HDFS_SCANNER_H
#define ORVEX_EXEC_HDFS_SCANNER_H

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/CatalogObjects_types.h"
#include "exec/delimited-text-parser.h"
#include "exec/scanner-context.h"
#include "exec/text-converter.h"

namespace llvm {
class Function;
class IRBuilderBase;
class Type;
class Value;
}

namespace orvex {

class Expr;
class LlvmCodeGen;
class HdfsPartitionDescriptor;
class HdfsScanNode;
class MemPool;
class RowBatch;
class RuntimeState;
class SlotDescriptor;
class Tuple;
class TupleRow;

class HdfsScanner {
 public:
  // The most bytes of one field or record an error-log entry quotes; longer
  // ones are cut there and followed by their full length.
  static const int MAX_QUOTED_BYTES = 4096;
  // The scanner's type in the code generator's IR module.
  static const char* LLVM_CLASS_NAME;

  // A compiled WriteCompleteTuple for the node's materialised slots and
  // 'conjuncts': each conjunct runs as soon as the slots it reads are
  // converted, and a rejected row converts nothing more (and reports no
  // parse error). Null (run interpreted) when a slot is TIMESTAMP or
  // DECIMAL, the node compacts strings, a conjunct has no compiled form or
  // needs a scratch buffer, or the module lacks what it needs.
  static llvm::Function* CodegenWriteCompleteTuple(HdfsScanNode* node, LlvmCodeGen* codegen,
                                                   const std::vector<Expr*>& conjuncts);
  // The compiled WriteAlignedTuples of the delimited-text formats over
  // 'conjuncts' (the two steps below), or null when code generation is off
  // or a step fails.
  static llvm::Function* CodegenTextWriter(HdfsScanNode* node, const std::vector<Expr*>& conjuncts);
  // The module's WriteAlignedTuples calling 'write_complete_tuple_fn'
  // instead of WriteCompleteTuple; null when that cannot be done.
  static llvm::Function* CodegenWriteAlignedTuples(HdfsScanNode* node, LlvmCodeGen* codegen,
                                                   llvm::Function* write_complete_tuple_fn);
  // The function 'caller' calls whose name contains 'name', with the number
  // of such calls; null when none.
  static llvm::Function* FindCallee(llvm::Function* caller, const char* name, int* num_calls);
  // 'value' as 'type': integers widened or narrowed, anything else bit-cast.
  static llvm::Value* CastTo(llvm::IRBuilderBase* builder, llvm::Value* value, llvm::Type* type);

  HdfsScanner(HdfsScanNode* scan_node, RuntimeState* state);
  // Only after Close: no batch, conjuncts or compiled function held.
  virtual ~HdfsScanner();

  // Stores the context and its first stream, builds the partition's
  // template tuple, leases the conjuncts and starts the first batch.
  virtual Status Prepare(ScannerContext* context);
  virtual Status ProcessSplit() = 0;
  // Gives the conjuncts back. A format scanner first hands over its final
  // batch (AddFinalRowBatch) and gives back its compiled function.
  virtual void Close();

  // Appends the raw text of one field (escape characters included) or
  // record, at most MAX_QUOTED_BYTES of it; a cut text is followed by
  // "... (<n> bytes)".
  static void AppendQuoted(const char* data, int64_t len, std::ostream* out);

 protected:
  // Appends a description of bad record 'row_idx'. Only the text-based
  // scanners, which call ReportTupleParseError, implement it.
  virtual void LogRowParseError(int row_idx, std::stringstream* ss);

  // Commits 'num_rows' rows of the batch; hands the batch on when it is
  // full or the context finished an I/O buffer. CANCELLED once the scan
  // node is done, else the query's state (a memory limit exceeded, a
  // failed query).
  Status CommitRows(int num_rows);
  // Attaches everything the context still holds to the batch and hands it
  // to the scan node.
  void AddFinalRowBatch();
  // Moves all of 'pool''s memory into the batch; with 'commit_batch' then
  // CommitRows(0), whose status the next commit sees again.
  void AttachPool(MemPool* pool, bool commit_batch);
  // The batch's pool, where the next tuple goes and the next row; returns
  // how many rows may still be filled.
  int GetMemory(MemPool** pool, Tuple** tuple_mem, TupleRow** tuple_row_mem);
  void StartNewRowBatch();

  // Copies the template into 'tuple', or without one clears its null bytes.
  void InitTuple(Tuple* template_tuple, Tuple* tuple);
  // The same for 'num_tuples' tuples back to back from 'first', in a few
  // large copies rather than one call per tuple.
  void InitTuples(Tuple* template_tuple, Tuple* first, int num_tuples);
  Tuple* next_tuple(Tuple* t) const {
    return reinterpret_cast<Tuple*>(reinterpret_cast<uint8_t*>(t) + tuple_byte_size_);
  }
  TupleRow* next_row(TupleRow* r) const;

  // Rows when no file column is materialised: 'num_tuples' rows if the
  // conjuncts pass (all sharing the template tuple, or no tuple), else 0.
  int WriteEmptyTuples(ScannerContext* context, TupleRow* tuple_row, int num_tuples);
  // The same added and committed in 'row_batch'.
  int WriteEmptyTuples(RowBatch* row_batch, int num_tuples);

  // One tuple from its fields; sets error_fields[i] for each slot that did
  // not convert and *error_in_row for any. Returns whether the conjuncts
  // pass.
  bool WriteCompleteTuple(MemPool* pool, FieldLocation* fields, Tuple* tuple,
                          TupleRow* tuple_row, Tuple* template_tuple, uint8_t* error_fields,
                          uint8_t* error_in_row);
  // Tuples from 'num_tuples' groups of 'slots_per_tuple' fields, stopping
  // once 'max_added_tuples' rows are produced. Returns the rows produced, or
  // -1 when a parse error must fail the query.
  int WriteAlignedTuples(MemPool* pool, TupleRow* tuple_row, int row_size,
                         FieldLocation* fields, int num_tuples, int max_added_tuples,
                         int slots_per_tuple, int row_idx_start);
  // Reports the slots flagged in 'errors' and the record. False when the
  // query must fail.
  bool ReportTupleParseError(FieldLocation* fields, uint8_t* errors, int row_idx);
  void ReportColumnParseError(const SlotDescriptor* desc, const char* data, int len);

  // Chooses the compiled or the interpreted tuple writer for this range and
  // counts the scanner as with or without code generation. Always OK.
  Status InitializeWriteTuplesFn(HdfsPartitionDescriptor* partition,
                                 THdfsFileFormat::type type, const std::string& scanner_name);

  HdfsScanNode* scan_node_;
  RuntimeState* state_;
  ScannerContext* context_;
  // The context's stream 0.
  ScannerContext::Stream* stream_;
  std::vector<Expr*>* conjuncts_;
  int num_conjuncts_;
  Tuple* template_tuple_;
  int tuple_byte_size_;
  // Where WriteAlignedTuples writes the next tuple; set by the format
  // scanner from GetMemory.
  Tuple* tuple_;
  RowBatch* batch_;
  // Rows of each batch this scanner fills (the batch size unless the
  // format's scanner takes the node's larger batches).
  int batch_capacity_;
  uint8_t* tuple_mem_;
  int num_errors_in_file_;
  std::unique_ptr<TextConverter> text_converter_;
  int num_null_bytes_;
  // The first error that fails the query (only with abort_on_error).
  Status parse_status_;
  // The compiled WriteAlignedTuples (code generation of text scanning), or
  // null for the interpreted one.
  typedef int (*WriteTuplesFn)(HdfsScanner*, MemPool*, TupleRow*, int, FieldLocation*, int, int,
                               int, int);
  WriteTuplesFn write_tuples_fn_;
  // WriteAlignedTuples' error flag per materialised slot.
  std::vector<uint8_t> error_fields_;
};

}  // namespace orvex

#endif
