// Copyright (c) the Orvex developers.

#include "exprs/anyval-util.h"

#include <sstream>

#include <glog/logging.h>

#include "util/object-pool.h"

using namespace orvex_udf;

namespace orvex {

int AnyValUtil::AnyValSize(const ColumnType& t) {
  switch (t.type) {
    case TYPE_BOOLEAN:
      return sizeof(BooleanVal);
    case TYPE_TINYINT:
      return sizeof(TinyIntVal);
    case TYPE_SMALLINT:
      return sizeof(SmallIntVal);
    case TYPE_INT:
      return sizeof(IntVal);
    case TYPE_FLOAT:
      return sizeof(FloatVal);
    case TYPE_BIGINT:
      return sizeof(BigIntVal);
    case TYPE_DOUBLE:
      return sizeof(DoubleVal);
    case TYPE_TIMESTAMP:
      return sizeof(TimestampVal);
    case TYPE_STRING:
      return sizeof(StringVal);
    case TYPE_DECIMAL:
      return sizeof(DecimalVal);
    default:
      LOG(FATAL) << "Check failed: false " << t;
      return 0;
  }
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
  switch (type.type) {
    case TYPE_NULL:
      return pool->Add(new AnyVal);
    case TYPE_BOOLEAN:
      return pool->Add(new BooleanVal);
    case TYPE_TINYINT:
      return pool->Add(new TinyIntVal);
    case TYPE_SMALLINT:
      return pool->Add(new SmallIntVal);
    case TYPE_INT:
      return pool->Add(new IntVal);
    case TYPE_BIGINT:
      return pool->Add(new BigIntVal);
    case TYPE_FLOAT:
      return pool->Add(new FloatVal);
    case TYPE_DOUBLE:
      return pool->Add(new DoubleVal);
    case TYPE_TIMESTAMP:
      return pool->Add(new TimestampVal);
    case TYPE_STRING:
      return pool->Add(new StringVal);
    case TYPE_DECIMAL:
      return pool->Add(new DecimalVal);
    default:
      LOG(FATAL) << "Unsupported type: " << type;
      return nullptr;
  }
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
