// Copyright (c) the Orvex developers.
//
// Compiled into the generated metastore library (gen_hive_metastore), whose
// generated set of partitions needs this definition.

#include <glog/logging.h>

#include "generated/hive_metastore_types.h"

namespace Apache {
namespace Hadoop {
namespace Hive {

// Only PartitionsByExprResult orders partitions, and nothing builds, reads
// or writes that message.
bool Partition::operator<(const Partition& other) const {
  LOG(FATAL) << "This should not get called.";
  return false;
}

}  // namespace Hive
}  // namespace Hadoop
}  // namespace Apache
