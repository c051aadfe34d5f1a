// Copyright (c) the Orvex developers.

#include "exec/hdfs-table-writer.h"

#include <algorithm>
#include <string>

#include "util/hdfs-util.h"

namespace orvex {

namespace {

// libhdfs takes an int32 length: larger writes go in pieces of this size.
constexpr int64_t MAX_WRITE_PIECE = 1LL << 30;

}  // namespace

HdfsTableWriter::HdfsTableWriter(HdfsTableSink* parent, RuntimeState* state,
                                 OutputPartition* output,
                                 const HdfsPartitionDescriptor* partition_desc,
                                 const HdfsTableDescriptor* table_desc,
                                 const std::vector<Expr*>& output_exprs)
  : parent_(parent),
    state_(state),
    output_(output),
    table_desc_(table_desc),
    output_exprs_(output_exprs) {
  stats_.bytes_written = 0;
}

Status HdfsTableWriter::Write(const uint8_t* data, int64_t length) {
  DCHECK_GE(length, 0);
  int64_t done = 0;
  // A zero-length write is still made: the file's last write may be empty.
  do {
    tSize piece = static_cast<tSize>(std::min(length - done, MAX_WRITE_PIECE));
    tSize written = hdfsWrite(output_->hdfs_connection, output_->tmp_file, data + done, piece);
    if (written == -1) {
      return Status("Failed to write row (length: " + std::to_string(piece) +
                    ") to Hdfs file: " + output_->current_file_name + " " +
                    GetHdfsErrorMsg("", ""));
    }
    if (written != piece) {
      // What the call left out would be lost: the file would end early, or
      // with a row cut short.
      return Status("Failed to write row (length: " + std::to_string(piece) +
                    ") to Hdfs file: " + output_->current_file_name + ": only " +
                    std::to_string(written) + " bytes were written");
    }
    done += piece;
    parent_->bytes_written_counter()->Update(piece);
    stats_.bytes_written += piece;
  } while (done < length);
  return Status::OK;
}

}  // namespace orvex
