// Copyright (c) the Orvex developers.

#include "exprs/anyval-util.h"

#include <sstream>

#include <glog/logging.h>

#include "util/object-pool.h"

using namespace orvex_udf;

namespace orvex {

int AnyValUtil::AnyValSize(const ColumnType& t) {
  int size = 0;
  const bool known = VisitAnyValType(t.type, [&](auto type_tag) {
    size = sizeof(typename decltype(type_tag)::type);
  });
  if (!known) LOG(FATAL) << "Check failed: false " << t;
  return size;
}

void AnyValUtil::ColumnTypeToTypeDesc(const ColumnType& type, TypeDesc* out) {
  switch (type.type) {
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
    case TYPE_TIMESTAMP:
    case TYPE_STRING:
      // The two numberings agree on these.
      out->type = static_cast<FunctionContext::Type>(type.type);
      break;
    case TYPE_CHAR:
      out->type = FunctionContext::TYPE_FIXED_LENGTH;
      break;
    case TYPE_DECIMAL:
      out->type = FunctionContext::TYPE_DECIMAL;
      out->precision = type.precision;
      out->scale = type.scale;
      break;
    default:
      LOG(FATAL) << "Unknown type: " << type;
  }
}

AnyVal* CreateAnyVal(ObjectPool* pool, const ColumnType& type) {
  if (type.type == TYPE_NULL) return pool->Add(new AnyVal);
  AnyVal* result = nullptr;
  const bool known = AnyValUtil::VisitAnyValType(type.type, [&](auto type_tag) {
    result = pool->Add(new typename decltype(type_tag)::type);
  });
  if (!known) LOG(FATAL) << "Unsupported type: " << type;
  return result;
}

StringVal ToStringVal(FunctionContext* ctx, double val) {
  std::stringstream ss;
  ss << val;
  const std::string str = ss.str();
  StringVal result(ctx, static_cast<int32_t>(str.size()));
  if (!result.is_null) memcpy(result.ptr, str.data(), str.size());
  return result;
}

}  // namespace orvex
