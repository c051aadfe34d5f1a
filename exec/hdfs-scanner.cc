// Copyright (c) the Orvex developers.

#include "exec/hdfs-scanner.h"

#include <algorithm>
#include <cstring>

#include <glog/logging.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>

#include "codegen/llvm-codegen.h"
#include "exprs/expr.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

#include "exec/exec-node.h"
#include "exec/hdfs-scan-node.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/strided-prefetch.h"

namespace orvex {

// Shared machinery for scanners that turn file data into row batches, plus the code that builds an
// LLVM-compiled version of the text row writer. Prepare takes the stream, template tuple and
// conjuncts and opens the first batch; rows are then written into memory lent by GetMemory and
// counted in by CommitRows, which hands finished batches to the scan node. batch_ and tuple_mem_
// carry that state between calls, AddFinalRowBatch passes on the last batch, and Close returns the
// conjuncts. CodegenTextWriter builds the compiled writer for a node, InitializeWriteTuplesFn
// picks up the node's compiled function for a scanner, and a null function means rows are written
// interpreted.
const char* HdfsScanner::LLVM_CLASS_NAME = "class.orvex::HdfsScanner";

// Tuple sizes are read from the descriptor once, here, and reused for all pointer arithmetic
// below. error_fields_ holds one byte per materialised slot but never fewer than one: 5 slots give
// 5 bytes, 0 slots give 1, so its data pointer always refers to real storage.
HdfsScanner::HdfsScanner(HdfsScanNode* scan_node, RuntimeState* state)
  : scan_node_(scan_node),
    state_(state),
    context_(nullptr),
    stream_(nullptr),
    conjuncts_(nullptr),
    num_conjuncts_(0),
    template_tuple_(nullptr),
    tuple_byte_size_(scan_node->tuple_desc()->byte_size()),
    tuple_(nullptr),
    batch_(nullptr),
    batch_capacity_(state->batch_size()),
    tuple_mem_(nullptr),
    num_errors_in_file_(0),
    num_null_bytes_(scan_node->tuple_desc()->num_null_bytes()),
    write_tuples_fn_(nullptr),
    error_fields_(std::max<size_t>(1, scan_node->materialized_slots().size()), 0) {}

// Releases nothing itself. It aborts the process if resources are still held, since a leftover
// batch or conjunct list would otherwise be lost silently. Within this class AddFinalRowBatch
// clears batch_ and Close clears conjuncts_.
HdfsScanner::~HdfsScanner() {
  CHECK(write_tuples_fn_ == nullptr) << "a scanner is destroyed only after Close";
  CHECK(batch_ == nullptr) << "a scanner is destroyed only after Close";
  CHECK(conjuncts_ == nullptr) << "a scanner is destroyed only after Close";
}

// Has to run before anything that touches rows, because the batch, conjuncts and template tuple
// are all null until then. The conjuncts are obtained from the scan node and have to go back to
// it, which Close does.
Status HdfsScanner::Prepare(ScannerContext* context) {
  context_ = context;
  stream_ = context->GetStream(0);
  // A null template is an ordinary result: the writers below take it to mean that there are no
  // preset values to copy and only null bytes to clear.
  template_tuple_ = scan_node_->InitTemplateTuple(
      state_, context->partition_descriptor()->partition_key_values());
  conjuncts_ = scan_node_->GetConjuncts();
  num_conjuncts_ = static_cast<int>(conjuncts_->size());
  StartNewRowBatch();
  return Status::OK;
}

// The null test and the reset make a second call, or a call on a scanner that was never prepared,
// do nothing. Without the reset the same conjuncts would be released twice.
void HdfsScanner::Close() {
  if (conjuncts_ != nullptr) {
    scan_node_->ReleaseConjuncts(conjuncts_);
    conjuncts_ = nullptr;
  }
}

// This version ends the process. ReportTupleParseError calls it whenever the error log has space,
// so a scanner that reports rows through that method needs its own version.
void HdfsScanner::LogRowParseError(int row_idx, std::stringstream* ss) {
  LOG(FATAL) << "only the text-based scanners report records";
}

// Replaces batch_ without looking at the old one, so the previous batch must already have been
// handed on. The tuple memory comes from the new batch's own pool and therefore travels with the
// batch.
void HdfsScanner::StartNewRowBatch() {
  batch_ = new RowBatch(scan_node_->row_desc(), batch_capacity_, scan_node_->mem_tracker());
  // One block covers a full batch: 1024 rows of 40-byte tuples need 40960 bytes. Tuples of size
  // zero, and blocks larger than a recycler chunk, go to the plain allocation instead.
  const int tuple_bytes = batch_capacity_ * tuple_byte_size_;
  const std::shared_ptr<ChunkRecycler>& recycler = scan_node_->tuple_chunk_recycler();
  // A chunk the node's scanners filled before stays resident; a fresh one
  // per batch would be freed by the consumer and, once the allocator gives
  // its free pages back, faulted in again.
  if (recycler != nullptr && tuple_bytes > 0 && tuple_bytes <= recycler->chunk_size()) {
    tuple_mem_ = batch_->tuple_data_pool()->AllocateFromRecycler(recycler, tuple_bytes);
  } else {
    tuple_mem_ = batch_->tuple_data_pool()->Allocate(tuple_bytes);
  }
}

// Lends out the next free tuple and row without committing them. The pointers belong to the
// current batch, so they must be fetched again after CommitRows, which may have replaced that
// batch.
int HdfsScanner::GetMemory(MemPool** pool, Tuple** tuple_mem, TupleRow** tuple_row_mem) {
  CHECK(batch_ != nullptr);
  *pool = batch_->tuple_data_pool();
  *tuple_mem = reinterpret_cast<Tuple*>(tuple_mem_);
  const int row_idx = batch_->AddRow();
  CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX) << "the batch is full";
  *tuple_row_mem = batch_->GetRow(row_idx);
  // The same expression bounds num_rows in CommitRows, so a caller that writes no more rows than
  // this can commit them all.
  return batch_->capacity() - batch_->num_rows();
}

// Steps by the batch's row size in bytes, because the width of a row depends on the row descriptor
// and not on the C++ type. It needs a current batch and does not check for the batch's end.
TupleRow* HdfsScanner::next_row(TupleRow* r) const {
  return reinterpret_cast<TupleRow*>(reinterpret_cast<uint8_t*>(r) + batch_->row_byte_size());
}

// Counts in rows already written through GetMemory and moves tuple_mem_ past them. Rows whose
// conjuncts failed are simply not included in num_rows, so their tuple memory is used again by the
// next row.
Status HdfsScanner::CommitRows(int num_rows) {
  CHECK(batch_ != nullptr);
  CHECK_LE(num_rows, batch_->capacity() - batch_->num_rows());
  batch_->CommitRows(num_rows);
  // The count is widened before multiplying so the offset is computed in 64 bits.
  tuple_mem_ += static_cast<int64_t>(num_rows) * tuple_byte_size_;
  // A finished I/O buffer hands the batch on at once, so buffers go back
  // (or travel on) as soon as the stream is past them.
  if (batch_->AtCapacity() || context_->num_completed_io_buffers() > 0) {
    // Resources must be attached before the batch is handed over, because tuples may point into
    // those I/O buffers and because batch_ belongs to the scan node afterwards. A new batch is
    // opened at once, so batch_ stays usable even when the checks below return an error.
    context_->AttachCompletedResources(batch_, false);
    scan_node_->AddMaterializedRowBatch(batch_);
    StartNewRowBatch();
  }
  if (context_->cancelled()) return Status::CANCELLED;
  return state_->CheckQueryState();
}

// Hands on the last batch even if it holds no rows, since it still carries the remaining stream
// resources. No new batch follows, so GetMemory and CommitRows must not be called after this.
void HdfsScanner::AddFinalRowBatch() {
  CHECK(batch_ != nullptr);
  context_->AttachCompletedResources(batch_, true);
  scan_node_->AddMaterializedRowBatch(batch_, true);
  batch_ = nullptr;
}

// Moves the pool's memory into the current batch, so data that tuples point to lives as long as
// the batch does. With commit_batch set, a commit of zero rows follows, which may hand the batch
// on and open a new one; row and tuple pointers fetched earlier are then stale.
void HdfsScanner::AttachPool(MemPool* pool, bool commit_batch) {
  CHECK(batch_ != nullptr);
  CHECK(pool != nullptr);
  batch_->tuple_data_pool()->AcquireData(pool, false);
  if (commit_batch) {
    // The next commit checks cancellation and the query state again.
    Status ignored = CommitRows(0);
    (void)ignored;
  }
}

// With a template the whole tuple is copied, preset values and null bytes together. Without one
// only the null bytes are cleared, and the slot bytes keep whatever the memory held until a column
// writes them.
void HdfsScanner::InitTuple(Tuple* template_tuple, Tuple* tuple) {
  if (template_tuple != nullptr) {
    memcpy(tuple, template_tuple, tuple_byte_size_);
  } else {
    memset(tuple, 0, num_null_bytes_);
  }
}

// Does for a run of adjacent tuples what InitTuple does for one. The tuples must lie
// tuple_byte_size_ apart, starting at first.
void HdfsScanner::InitTuples(Tuple* template_tuple, Tuple* first, int num_tuples) {
  if (num_tuples <= 0) return;
  uint8_t* mem = reinterpret_cast<uint8_t*>(first);
  const int64_t size = tuple_byte_size_;
  if (template_tuple == nullptr) {
    // Only the null bytes: zeroing whole tuples would write every byte of
    // the batch's fresh memory once more. Up to 8 null bytes take one fixed
    // 8-byte store, which may also clear the first slot bytes: every slot
    // is written by its column or left NULL.
    if (num_null_bytes_ <= 8 && size >= 8) {
      // The size test in the condition above keeps the 8-byte store inside its own tuple; for a
      // smaller tuple it would run into the next one, or past the block on the last.
      const uint64_t zero = 0;
      // The first touch of the batch's lines (last written by the consumer's
      // core, or fresh), so asked for well ahead.
      const int64_t ahead = std::max<int64_t>(kStridedPrefetchAhead * size,
                                              kNarrowPrefetchAheadBytes);
      for (int i = 0; i < num_tuples; ++i) {
        PrefetchForWrite(mem + i * size + ahead);
        memcpy(mem + i * size, &zero, sizeof(zero));
      }
    } else {
      for (int i = 0; i < num_tuples; ++i) memset(mem + i * size, 0, num_null_bytes_);
    }
    return;
  }
  memcpy(mem, template_tuple, size);
  // Doubling copies of the tuples already initialised.
  int64_t done = 1;
  // Each pass copies everything finished so far, so source and target never overlap. For 10
  // tuples, done goes 1, 2, 4, 8, and the last pass copies only min(8, 2) = 2.
  while (done < num_tuples) {
    const int64_t n = std::min<int64_t>(done, num_tuples - done);
    memcpy(mem + done * size, mem, n * size);
    done += n;
  }
}

// For rows that need no column data from the file. All the rows are identical, so the conjuncts
// are evaluated once and the answer holds for the whole run: the result is either num_tuples or 0.
// The rows are not committed here; that is left to the caller.
int HdfsScanner::WriteEmptyTuples(ScannerContext* context, TupleRow* row, int num_tuples) {
  CHECK_GE(num_tuples, 0);
  if (num_tuples == 0) return 0;
  if (template_tuple_ == nullptr) {
    // Nothing is materialised: the conjuncts can only be constant.
    return ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, row) ? num_tuples : 0;
  }
  row->SetTuple(scan_node_->tuple_idx(), template_tuple_);
  if (!ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, row)) return 0;
  // Starts at 1 because the first row was already set for the conjunct check. All rows share the
  // one template tuple rather than getting copies.
  for (int i = 1; i < num_tuples; ++i) {
    row = next_row(row);
    row->SetTuple(scan_node_->tuple_idx(), template_tuple_);
  }
  return num_tuples;
}

// Unlike the overload above, this one adds and commits the rows to the given batch itself, so the
// caller must not commit them again. The batch needs room for num_tuples rows.
int HdfsScanner::WriteEmptyTuples(RowBatch* row_batch, int num_tuples) {
  CHECK_GT(num_tuples, 0);
  if (template_tuple_ == nullptr) {
    const int row_idx = row_batch->AddRows(num_tuples);
    CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
    row_batch->CommitRows(num_tuples);
    return num_tuples;
  }
  int row_idx = row_batch->AddRow();
  CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
  TupleRow* row = row_batch->GetRow(row_idx);
  row->SetTuple(scan_node_->tuple_idx(), template_tuple_);
  // The first row serves as the probe. If it fails, it was added but never committed, so the
  // batch's committed rows are unchanged.
  if (!ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, row)) return 0;
  row_batch->CommitLastRow();
  CHECK_LE(num_tuples - 1, row_batch->capacity() - row_batch->num_rows());
  for (int i = 1; i < num_tuples; ++i) {
    row_idx = row_batch->AddRow();
    CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
    row_batch->GetRow(row_idx)->SetTuple(scan_node_->tuple_idx(), template_tuple_);
    row_batch->CommitLastRow();
  }
  return num_tuples;
}

// Interpreted writer for one row: initialises the tuple, converts each field into its slot, then
// returns whether the conjuncts accept the row. Conversion errors do not stop the loop, so
// error_fields names every bad column of the row and error_in_row tells whether there was one.
bool HdfsScanner::WriteCompleteTuple(MemPool* pool, FieldLocation* fields, Tuple* tuple,
                                     TupleRow* tuple_row, Tuple* template_tuple,
                                     uint8_t* error_fields, uint8_t* error_in_row) {
  *error_in_row = false;
  InitTuple(template_tuple, tuple);
  const std::vector<SlotDescriptor*>& slots = scan_node_->materialized_slots();
  const bool copy_strings = scan_node_->requires_compaction();
  for (size_t i = 0; i < slots.size(); ++i) {
    int len = fields[i].len;
    // A negative length marks a field that contains escapes. A length of -5 means 5 bytes that
    // must be unescaped while being written.
    const bool need_escape = len < 0;
    if (need_escape) len = -len;
    const bool error = !text_converter_->WriteSlot(slots[i], tuple, fields[i].start, len,
                                                   copy_strings, need_escape, pool);
    error_fields[i] = error;
    *error_in_row |= error;
  }
  tuple_row->SetTuple(scan_node_->tuple_idx(), tuple);
  return ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, tuple_row);
}

// Long values are cut to MAX_QUOTED_BYTES so that one huge field cannot flood the log; the length
// printed after the cut is that of the whole value.
void HdfsScanner::AppendQuoted(const char* data, int64_t len, std::ostream* out) {
  if (len <= MAX_QUOTED_BYTES) {
    out->write(data, len);
  } else {
    out->write(data, MAX_QUOTED_BYTES);
    *out << "... (" << len << " bytes)";
  }
}

// Reports each flagged column, then the record as a whole. Returns false once parse_status_ holds
// an error, which tells the caller to stop.
bool HdfsScanner::ReportTupleParseError(FieldLocation* fields, uint8_t* errors, int row_idx) {
  const std::vector<SlotDescriptor*>& slots = scan_node_->materialized_slots();
  for (size_t i = 0; i < slots.size(); ++i) {
    if (errors[i]) {
      ReportColumnParseError(slots[i], fields[i].start, fields[i].len);
      // Cleared after reporting so that the flag does not count against a later row that uses the
      // same array.
      errors[i] = false;
    }
  }
  if (state_->LogHasSpace()) {
    std::stringstream ss;
    ss << "file: " << stream_->filename() << std::endl << "record: ";
    LogRowParseError(row_idx, &ss);
    state_->LogError(ss.str());
  }
  ++num_errors_in_file_;
  if (state_->abort_on_error()) {
    state_->ReportFileErrors(stream_->filename(), 1);
    // Relies on at least one flag having been set on entry, because ReportColumnParseError is what
    // fills parse_status_ when the query aborts on errors.
    CHECK(!parse_status_.ok()) << "the column error is the query's error";
  }
  return parse_status_.ok();
}

// The message is built only if someone will use it: the log when it has space, or the query status
// when errors abort the query. Only the first error is kept in parse_status_; later ones do not
// overwrite it.
void HdfsScanner::ReportColumnParseError(const SlotDescriptor* desc, const char* data, int len) {
  const bool log_has_space = state_->LogHasSpace();
  if (!log_has_space && !state_->abort_on_error()) return;
  if (len < 0) len = -len;
  std::stringstream ss;
  // Partition keys are subtracted to give a position among the file's columns: col_pos 5 with 2
  // partition keys is reported as column 3.
  ss << "Error converting column: " << desc->col_pos() - scan_node_->num_partition_keys()
     << " TO " << desc->type() << " (Data is: ";
  // A missing field (no bytes) converts to NULL and is never an error.
  if (data != nullptr) AppendQuoted(data, len, &ss);
  ss << ")";
  if (log_has_space) state_->LogError(ss.str());
  if (state_->abort_on_error() && parse_status_.ok()) parse_status_ = Status(ss.str());
}

// Always returns OK. When no compiled function can be used, write_tuples_fn_ is null and the
// scanner counts as running without codegen; each call raises exactly one of the two counters.
Status HdfsScanner::InitializeWriteTuplesFn(HdfsPartitionDescriptor* partition,
                                            THdfsFileFormat::type type,
                                            const std::string& scanner_name) {
  // The compiled slot writers neither copy nor unescape strings.
  if (!scan_node_->tuple_desc()->string_slots().empty() &&
      (partition->escape_char() != '\0' || scan_node_->requires_compaction())) {
    scan_node_->IncNumScannersCodegenDisabled();
    return Status::OK;
  }
  write_tuples_fn_ = reinterpret_cast<WriteTuplesFn>(scan_node_->GetCodegenFn(type));
  if (write_tuples_fn_ == nullptr) {
    scan_node_->IncNumScannersCodegenDisabled();
    return Status::OK;
  }
  VLOG(2) << scanner_name << "(node_id=" << scan_node_->id() << ") using llvm codegend functions.";
  scan_node_->IncNumScannersCodegenEnabled();
  return Status::OK;
}

// Matches by substring because function names in the module are mangled. Indirect calls have no
// known callee and are skipped. With several matches the last one is returned, so callers should
// check num_calls before relying on the result; with none the result is null.
llvm::Function* HdfsScanner::FindCallee(llvm::Function* caller, const char* name,
                                        int* num_calls) {
  *num_calls = 0;
  llvm::Function* callee = nullptr;
  for (llvm::Instruction& inst : llvm::instructions(caller)) {
    llvm::CallInst* call = llvm::dyn_cast<llvm::CallInst>(&inst);
    if (call == nullptr || call->getCalledFunction() == nullptr) continue;
    if (!call->getCalledFunction()->getName().contains(name)) continue;
    callee = call->getCalledFunction();
    ++*num_calls;
  }
  return callee;
}

llvm::Value* HdfsScanner::CastTo(llvm::IRBuilderBase* builder, llvm::Value* value,
                                 llvm::Type* type) {
  if (value->getType() == type) return value;
  if (type->isIntegerTy() && value->getType()->isIntegerTy()) {
    // Widening fills with zeros, so a negative value does not keep its sign when cast to a wider
    // integer.
    return builder->CreateZExtOrTrunc(value, type);
  }
  return builder->CreateBitCast(value, type);
}

// Builds a function with the same signature as the interpreted WriteCompleteTuple, specialised for
// this node's slots and conjuncts. Returning nullptr means that rows are written interpreted; it
// is not a query error.
llvm::Function* HdfsScanner::CodegenWriteCompleteTuple(HdfsScanNode* node, LlvmCodeGen* codegen,
                                                       const std::vector<Expr*>& conjuncts) {
  ScopedTimer<MonotonicStopWatch> timer(codegen->codegen_timer());
  const std::vector<SlotDescriptor*>& slots = node->materialized_slots();
  for (const SlotDescriptor* slot : slots) {
    if (slot->type().type == TYPE_TIMESTAMP || slot->type().type == TYPE_DECIMAL) return nullptr;
  }
  if (node->requires_compaction()) return nullptr;
  for (const Expr* conjunct : conjuncts) {
    if (conjunct->codegen_fn() == nullptr) return nullptr;
    // Compiled conjuncts with scratch memory have no place to keep it here:
    // run interpreted rather than stop.
    if (conjunct->scratch_buffer_size() != 0) {
      LOG(WARNING) << "Not compiling the text tuple writer: a conjunct needs a scratch buffer.";
      return nullptr;
    }
  }
  // The module's types and the call this function replaces.
  llvm::Function* write_aligned = codegen->GetFunction(IRFunction::WRITE_ALIGNED_TUPLES);
  llvm::Type* tuple_type = codegen->GetType(Tuple::LLVM_CLASS_NAME);
  llvm::Type* row_type = codegen->GetType(TupleRow::LLVM_CLASS_NAME);
  llvm::Type* field_type = codegen->GetType(FieldLocation::LLVM_CLASS_NAME);
  llvm::Type* scanner_type = codegen->GetType(HdfsScanner::LLVM_CLASS_NAME);
  int num_calls = 0;
  // The callee is looked up for its exact parameter and return types, which the new function
  // copies so that it can take over the call.
  llvm::Function* callee =
      write_aligned == nullptr ? nullptr : FindCallee(write_aligned, "WriteCompleteTuple", &num_calls);
  if (tuple_type == nullptr || row_type == nullptr || field_type == nullptr ||
      scanner_type == nullptr || callee == nullptr || num_calls != 1) {
    LOG(WARNING) << "Not compiling the text tuple writer: the IR module lacks its types or "
                 << "its one call of WriteCompleteTuple.";
    return nullptr;
  }
  TupleDescriptor* tuple_desc = const_cast<TupleDescriptor*>(node->tuple_desc());
  llvm::StructType* tuple_struct = tuple_desc->GenerateLlvmStruct(codegen);
  if (tuple_struct == nullptr) return nullptr;

  const std::string& null_value = node->hdfs_table()->null_column_value();
  std::vector<llvm::Function*> slot_fns;
  for (SlotDescriptor* slot : slots) {
    llvm::Function* fn = TextConverter::CodegenWriteSlot(
        codegen, tuple_desc, slot, null_value.data(), static_cast<int>(null_value.size()), true);
    if (fn == nullptr) return nullptr;
    slot_fns.push_back(fn);
  }
  // order[n] is the stage at which slot n is written: stage s comes just before conjunct s, and
  // the stage after the last conjunct takes the slots left over.
  std::vector<int> order;
  node->ComputeSlotMaterializationOrder(&order);

  // The signature of the call it replaces: this, pool, fields, tuple,
  // tuple_row, template, error_fields, error_in_row.
  llvm::FunctionType* callee_type = callee->getFunctionType();
  CHECK_EQ(callee_type->getNumParams(), 8u);
  LlvmCodeGen::FnPrototype prototype(codegen, "WriteCompleteTuple", callee_type->getReturnType());
  const char* names[] = {"this", "pool", "fields", "tuple", "tuple_row", "template",
                         "error_fields", "error_in_row"};
  for (unsigned i = 0; i < 8; ++i) {
    prototype.AddArgument(LlvmCodeGen::NamedVariable(names[i], callee_type->getParamType(i)));
  }
  llvm::LLVMContext& context = codegen->context();
  llvm::IRBuilder<> builder(context);
  llvm::Value* args[8];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
  llvm::Value* fields = builder.CreateBitCast(args[2], codegen->GetPtrType(field_type));
  llvm::Value* tuple = builder.CreateBitCast(args[3], codegen->GetPtrType(tuple_struct), "tuple");
  llvm::Value* row =
      builder.CreateBitCast(args[4], codegen->GetPtrType(codegen->ptr_type()), "row");
  llvm::Value* error_fields = builder.CreateBitCast(args[6], codegen->ptr_type());
  llvm::Value* error_in_row = builder.CreateBitCast(args[7], codegen->ptr_type());

  // The template with the partition keys, or cleared null bytes.
  if (node->num_materialized_partition_keys() > 0) {
    llvm::Value* dst = builder.CreateBitCast(args[3], codegen->ptr_type());
    llvm::Value* src = builder.CreateBitCast(args[5], codegen->ptr_type());
    codegen->CodegenMemcpy(&builder, dst, src, tuple_desc->byte_size());
  } else {
    for (int i = 0; i < tuple_desc->num_null_bytes(); ++i) {
      // Relies on the generated struct having its null bytes as its first elements.
      llvm::Value* byte = builder.CreateStructGEP(tuple_struct, tuple, i);
      builder.CreateStore(llvm::ConstantInt::get(tuple_struct->getElementType(i), 0), byte);
    }
  }
  // The tuple pointer is stored in the row before any conjunct runs, because the conjuncts reach
  // their slots through the row.
  llvm::Value* row_slot = builder.CreateConstGEP1_32(codegen->ptr_type(), row, node->tuple_idx());
  builder.CreateStore(builder.CreateBitCast(args[3], codegen->ptr_type()), row_slot);
  llvm::Value* null_ptr = codegen->CreateEntryBlockAlloca(
      fn, LlvmCodeGen::NamedVariable("null_ptr", codegen->boolean_type()));
  llvm::BasicBlock* fail_block = llvm::BasicBlock::Create(context, "eval_fail", fn);
  llvm::Type* i8 = llvm::Type::getInt8Ty(context);
  llvm::Type* i32 = llvm::Type::getInt32Ty(context);
  llvm::Value* any_error = codegen->false_value();
  llvm::StructType* field_struct = llvm::cast<llvm::StructType>(field_type);
  const int num_conjuncts = static_cast<int>(conjuncts.size());
  // Slots are parsed as late as possible. With two conjuncts and order {0, 2, 1}, slot 0 is
  // written and conjunct 0 tested, then slot 2 and conjunct 1, then slot 1. If conjunct 0 rejects
  // the row, slots 1 and 2 are never converted.
  for (int stage = 0; stage <= num_conjuncts; ++stage) {
    for (size_t n = 0; n < slots.size(); ++n) {
      if (order[n] != stage) continue;
      llvm::Value* field = builder.CreateConstGEP1_32(field_struct, fields, static_cast<unsigned>(n));
      // Elements 0 and 1 are taken as the field's start and length, so reordering those members of
      // FieldLocation would break the generated code.
      llvm::Value* start_ptr = builder.CreateStructGEP(field_struct, field, 0);
      llvm::Value* len_ptr = builder.CreateStructGEP(field_struct, field, 1);
      llvm::Value* start = builder.CreateLoad(field_struct->getElementType(0), start_ptr, "start");
      llvm::Value* len = builder.CreateLoad(field_struct->getElementType(1), len_ptr, "len");
      llvm::FunctionType* slot_type = slot_fns[n]->getFunctionType();
      llvm::Value* ok = builder.CreateCall(
          slot_fns[n],
          {tuple, CastTo(&builder, start, slot_type->getParamType(1)),
           CastTo(&builder, len, i32)},
          "slot_ok");
      // The slot writer returns true on success, so its result is inverted. The flag is stored at
      // the slot's own index n, not in writing order, to match what ReportTupleParseError reads.
      llvm::Value* error = builder.CreateNot(ok, "slot_error");
      llvm::Value* error_byte =
          builder.CreateConstGEP1_32(i8, error_fields, static_cast<unsigned>(n));
      builder.CreateStore(builder.CreateZExt(error, i8), error_byte);
      any_error = builder.CreateOr(any_error, error);
    }
    if (stage == num_conjuncts) break;
    const Expr* conjunct = conjuncts[stage];
    llvm::Function* eval_fn = conjunct->codegen_fn();
    llvm::FunctionType* eval_type = eval_fn->getFunctionType();
    llvm::Value* eval = builder.CreateCall(
        eval_fn,
        {CastTo(&builder, row, eval_type->getParamType(0)), codegen->null_ptr_value(), null_ptr},
        "conjunct_eval");
    // Inserted in front of fail_block, which keeps the shared exit last. Each stage is reached
    // only through the one before it, so any_error can be carried along as a plain value without a
    // phi node.
    llvm::BasicBlock* next = llvm::BasicBlock::Create(context, "next_stage", fn, fail_block);
    builder.CreateCondBr(eval, next, fail_block);
    builder.SetInsertPoint(next);
  }
  builder.CreateStore(builder.CreateZExt(any_error, i8), error_in_row);
  llvm::Type* ret_type = callee_type->getReturnType();
  builder.CreateRet(llvm::ConstantInt::get(ret_type, 1));
  builder.SetInsertPoint(fail_block);
  builder.CreateRet(llvm::ConstantInt::get(ret_type, 0));
  return codegen->OptimizeFunctionWithExprs(fn);
}

// Runs the two steps in order: first the row writer for this node, then the block writer that
// calls it. If either cannot be built the result is nullptr.
llvm::Function* HdfsScanner::CodegenTextWriter(HdfsScanNode* node,
                                               const std::vector<Expr*>& conjuncts) {
  RuntimeState* state = node->runtime_state();
  LlvmCodeGen* codegen = state->codegen();
  if (!state->codegen_enabled() || codegen == nullptr) return nullptr;
  llvm::Function* write_complete_tuple_fn = CodegenWriteCompleteTuple(node, codegen, conjuncts);
  if (write_complete_tuple_fn == nullptr) return nullptr;
  return CodegenWriteAlignedTuples(node, codegen, write_complete_tuple_fn);
}

llvm::Function* HdfsScanner::CodegenWriteAlignedTuples(HdfsScanNode* node, LlvmCodeGen* codegen,
                                                       llvm::Function* write_complete_tuple_fn) {
  (void)node;
  CHECK(write_complete_tuple_fn != nullptr);
  ScopedTimer<MonotonicStopWatch> timer(codegen->codegen_timer());
  llvm::Function* write_aligned = codegen->GetFunction(IRFunction::WRITE_ALIGNED_TUPLES);
  if (write_aligned == nullptr) return nullptr;
  int replaced = 0;
  // Swaps the call inside the block writer's loop for the node's own row writer.
  llvm::Function* fn = codegen->ReplaceCallSites(write_aligned, false, write_complete_tuple_fn,
                                                 "WriteCompleteTuple", &replaced);
  if (replaced != 1) {
    // One call site should be replaced: anything else is a module this
    // writer was not made for. Run interpreted.
    LOG(WARNING) << "Not compiling the text block writer: " << replaced
                 << " calls of WriteCompleteTuple replaced, not one.";
    // The unusable function is removed from the module so that it is not left behind for later
    // compilation.
    fn->eraseFromParent();
    return nullptr;
  }
  return codegen->FinalizeFunction(fn);
}

}  // namespace orvex
