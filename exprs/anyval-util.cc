// Copyright (c) the Orvex developers.

#include "exprs/anyval-util.h"

#include <cstring>
#include <sstream>

#include <glog/logging.h>

#include "runtime/string-value.h"
#include "util/object-pool.h"

using namespace orvex_udf;

namespace orvex {

namespace {

// A value of type T at 'slot', which may be at any address.
template <typename T>
T LoadSlot(const void* slot) {
  T value;
  // Copying bytes avoids a typed read through a possibly misaligned pointer, which would be
  // undefined behavior and can fault for wide types such as __int128.
  memcpy(static_cast<void*>(&value), slot, sizeof(T));
  return value;
}

}  // namespace

int AnyValUtil::AnyValSize(const ColumnType& t) {
  int size = 0;
  // The lambda is instantiated once per value type and the tag carries that type, so sizeof is
  // taken of the concrete struct. For CHAR or the null type it is not called and the fatal log
  // ends the process.
  const bool known = VisitAnyValType(t.type, [&](auto type_tag) {
    size = sizeof(typename decltype(type_tag)::type);
  });
  if (!known) LOG(FATAL) << "Check failed: false " << t;
  return size;
}

void AnyValUtil::ColumnTypeToTypeDesc(const ColumnType& type, TypeDesc* out) {
  switch (type.type) {
    // These cases share one cast, so renumbering either enum for them would silently give wrong
    // descriptors.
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
      // The length is not passed on; precision and scale keep whatever the caller had there.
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

bool AnyValUtil::SetAnyVal(const void* slot, const ColumnType& type, AnyVal* dst) {
  // Written before any return, so the flag is set even when the result is false.
  dst->is_null = slot == nullptr;
  // The null type has no value to load, so this succeeds with just the flag written.
  if (type.type == TYPE_NULL) return true;
  // The value member keeps its old content here, so readers must check is_null first.
  if (slot == nullptr) return HasAnyValType(type.type);
  switch (type.type) {
    case TYPE_BOOLEAN:
      // One byte; any value but 0 is true.
      static_cast<BooleanVal*>(dst)->val = LoadSlot<uint8_t>(slot) != 0;
      return true;
    case TYPE_TINYINT:
      static_cast<TinyIntVal*>(dst)->val = LoadSlot<int8_t>(slot);
      return true;
    case TYPE_SMALLINT:
      static_cast<SmallIntVal*>(dst)->val = LoadSlot<int16_t>(slot);
      return true;
    case TYPE_INT:
      static_cast<IntVal*>(dst)->val = LoadSlot<int32_t>(slot);
      return true;
    case TYPE_BIGINT:
      static_cast<BigIntVal*>(dst)->val = LoadSlot<int64_t>(slot);
      return true;
    case TYPE_FLOAT:
      static_cast<FloatVal*>(dst)->val = LoadSlot<float>(slot);
      return true;
    case TYPE_DOUBLE:
      static_cast<DoubleVal*>(dst)->val = LoadSlot<double>(slot);
      return true;
    case TYPE_TIMESTAMP:
      LoadSlot<TimestampValue>(slot).ToTimestampVal(static_cast<TimestampVal*>(dst));
      return true;
    case TYPE_STRING:
      // Only the pointer and length are taken over; the characters must outlive dst.
      LoadSlot<StringValue>(slot).ToStringVal(static_cast<StringVal*>(dst));
      return true;
    case TYPE_DECIMAL: {
      DecimalVal* d = static_cast<DecimalVal*>(dst);
      switch (type.GetByteSize()) {
        case 4:
          // Assigning to the 16-byte member extends the sign: a stored -123456789 reads the same
          // through val16 and val8.
          d->val16 = LoadSlot<int32_t>(slot);
          return true;
        case 8:
          d->val16 = LoadSlot<int64_t>(slot);
          return true;
        case 16:
          d->val16 = LoadSlot<__int128>(slot);
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

std::shared_ptr<AnyVal> AnyValUtil::MakeAnyVal(const void* slot, const ColumnType& type) {
  std::shared_ptr<AnyVal> result;
  VisitAnyValType(type.type, [&](auto type_tag) {
    // reset receives the concrete pointer type, so the shared_ptr deletes through it and AnyVal
    // needs no virtual destructor.
    result.reset(new typename decltype(type_tag)::type());
  });
  // The null test must come first, since SetAnyVal writes through its destination at once. A
  // decimal of unsupported width drops the new object again.
  if (result != nullptr && !SetAnyVal(slot, type, result.get())) result.reset();
  return result;
}

AnyVal* CreateAnyVal(ObjectPool* pool, const ColumnType& type) {
  // Handled ahead of the visit, which has no tag for the null type and would lead to the fatal
  // log.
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
  // A fresh stream prints six significant digits, so 1234567.0 becomes 1.23457e+06.
  ss << val;
  const std::string str = ss.str();
  StringVal result(ctx, static_cast<int32_t>(str.size()));
  // A failed allocation leaves the result NULL, with no buffer to copy into. Exactly size() bytes
  // are copied, without a terminator.
  if (!result.is_null) memcpy(result.ptr, str.data(), str.size());
  return result;
}

}  // namespace orvex
