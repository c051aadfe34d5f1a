// Copyright (c) the Orvex developers.
//
// Hands out HBase table handles to the HBase scan and sink.
//
// So far only the object the execution environment owns; the table handles
// through the HBase client complete the class.

#ifndef ORVEX_RUNTIME_HBASE_TABLE_FACTORY_H
#define ORVEX_RUNTIME_HBASE_TABLE_FACTORY_H

namespace orvex {

class HBaseTableFactory {
 public:
  HBaseTableFactory() {}
  HBaseTableFactory(const HBaseTableFactory&) = delete;
  HBaseTableFactory& operator=(const HBaseTableFactory&) = delete;
};

}  // namespace orvex

#endif
