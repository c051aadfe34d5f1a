// The Java catalog's bulk answer to the catalog daemon. It crosses JNI only,
// never the catalog service, and can pass 100 MiB.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "CatalogObjects.thrift"

struct TGetAllCatalogObjectsResponse {
  // The catalog version the answer covers; the topic updates built from it
  // carry it.
  1: required i64 max_catalog_version
  // Every object with its own catalog_version. Keys of earlier objects that
  // are missing count as deleted.
  2: required list<CatalogObjects.TCatalogObject> objects
}
