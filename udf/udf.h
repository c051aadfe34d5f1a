// Copyright (c) the Orvex developers.
//
// The interface that built-in and user-written functions are compiled
// against: the value types, one per SQL type, and the function context
// through which a function allocates memory, reports errors and warnings,
// keeps state between calls and asks about its arguments.
//
// User libraries are built from this header alone, and generated code and
// separately compiled libraries exchange these objects by address and by
// value: the layouts and enumeration values are a binary interface and must
// not change.

#ifndef ORVEX_UDF_UDF_H
#define ORVEX_UDF_UDF_H

#include <cstdint>
#include <cstring>

namespace orvex {
class FunctionContextImpl;
}

namespace orvex_udf {

struct AnyVal;
struct StringVal;

// A function receives its context as the first argument and never creates
// one.
class FunctionContext {
 public:
  // Values follow the engine's primitive type numbering where they overlap;
  // 0 and 1 are never produced.
  enum Type : int32_t {
    INVALID_TYPE = 0,
    TYPE_NULL = 1,
    TYPE_BOOLEAN = 2,
    TYPE_TINYINT = 3,
    TYPE_SMALLINT = 4,
    TYPE_INT = 5,
    TYPE_BIGINT = 6,
    TYPE_FLOAT = 7,
    TYPE_DOUBLE = 8,
    TYPE_TIMESTAMP = 9,
    TYPE_STRING = 10,
    // CHAR(n); the descriptor carries no length.
    TYPE_FIXED_LENGTH = 11,
    TYPE_DECIMAL = 12,
  };

  // One argument's type. 'precision' and 'scale' are meaningful for
  // TYPE_DECIMAL only.
  struct TypeDesc {
    Type type;
    int32_t precision;
    int32_t scale;
  };

  // The two state slots of a context. Prepare and close functions are called
  // with EXPR_SCOPE; SPARE_SCOPE is never prepared or closed by the engine.
  enum FunctionStateScope : int32_t {
    SPARE_SCOPE = 0,
    EXPR_SCOPE = 1,
  };

  struct UniqueId {
    int64_t hi;
    int64_t lo;
  };

  // Always 1.
  int version() const;

  // The connected user of the query, or null without a fragment.
  const char* user() const;

  UniqueId query_id() const;

  // Only the first error is kept; it fails the query the context belongs to.
  // The caller's computation goes on: check has_error().
  void SetError(const char* error_msg);

  // Records a warning in the query's error log; false once 1000 warnings
  // were added or the log is full.
  bool AddWarning(const char* warning_msg);

  bool has_error() const;
  // The first error, or null.
  const char* error_msg() const;

  // Memory kept across rows. Allocate(0) returns null; every buffer must be
  // given back with Free.
  uint8_t* Allocate(int byte_size);
  uint8_t* Reallocate(uint8_t* ptr, int byte_size);
  void Free(uint8_t* buffer);

  // Charges memory the function obtained elsewhere to the query, and gives
  // it back.
  void TrackAllocation(int64_t byte_size);
  void Free(int64_t byte_size);

  void SetFunctionState(FunctionStateScope scope, void* ptr);
  void* GetFunctionState(FunctionStateScope scope) const;

  // Whether argument 'arg_idx' (from 0) is constant, and its value (an
  // AnyVal of the argument's type) or null.
  bool IsArgConstant(int arg_idx) const;
  AnyVal* GetConstantArg(int arg_idx) const;

  // The type of argument 'arg_idx', or null when there is none.
  const TypeDesc* GetArgType(int arg_idx) const;

  orvex::FunctionContextImpl* impl() { return impl_; }

  ~FunctionContext();

 private:
  friend class orvex::FunctionContextImpl;
  FunctionContext();
  FunctionContext(const FunctionContext&) = delete;
  FunctionContext& operator=(const FunctionContext&) = delete;

  orvex::FunctionContextImpl* impl_;
};

// The base of every value type: is_null true means SQL NULL.
struct AnyVal {
  bool is_null;
  AnyVal(bool is_null = false) : is_null(is_null) {}
};

struct BooleanVal : public AnyVal {
  bool val;
  BooleanVal(bool val = false) : val(val) {}
  static BooleanVal null() {
    BooleanVal result;
    result.is_null = true;
    return result;
  }
};

struct TinyIntVal : public AnyVal {
  int8_t val;
  TinyIntVal(int8_t val = 0) : val(val) {}
  static TinyIntVal null() {
    TinyIntVal result;
    result.is_null = true;
    return result;
  }
};

struct SmallIntVal : public AnyVal {
  int16_t val;
  SmallIntVal(int16_t val = 0) : val(val) {}
  static SmallIntVal null() {
    SmallIntVal result;
    result.is_null = true;
    return result;
  }
};

struct IntVal : public AnyVal {
  int32_t val;
  IntVal(int32_t val = 0) : val(val) {}
  static IntVal null() {
    IntVal result;
    result.is_null = true;
    return result;
  }
};

struct BigIntVal : public AnyVal {
  int64_t val;
  BigIntVal(int64_t val = 0) : val(val) {}
  static BigIntVal null() {
    BigIntVal result;
    result.is_null = true;
    return result;
  }
};

struct FloatVal : public AnyVal {
  float val;
  FloatVal(float val = 0.0f) : val(val) {}
  static FloatVal null() {
    FloatVal result;
    result.is_null = true;
    return result;
  }
};

struct DoubleVal : public AnyVal {
  double val;
  DoubleVal(double val = 0.0) : val(val) {}
  static DoubleVal null() {
    DoubleVal result;
    result.is_null = true;
    return result;
  }
};

// 'date' is the day number of the date, 'time_of_day' the nanoseconds since
// midnight.
struct TimestampVal : public AnyVal {
  int32_t date;
  int64_t time_of_day;
  TimestampVal(int32_t date = 0, int64_t time_of_day = 0)
    : date(date), time_of_day(time_of_day) {}
  static TimestampVal null() {
    TimestampVal result;
    result.is_null = true;
    return result;
  }
};

// 'ptr' points at 'len' bytes the value does not own, not necessarily
// NUL-terminated. A NULL value has a null 'ptr' and 'len' 0.
struct StringVal : public AnyVal {
  int32_t len;
  uint8_t* ptr;

  StringVal(uint8_t* ptr = nullptr, int32_t len = 0) : len(len), ptr(ptr) {}

  // Views a NUL-terminated text; nothing is copied.
  StringVal(const char* ptr)
    : len(static_cast<int32_t>(strlen(ptr))),
      ptr(reinterpret_cast<uint8_t*>(const_cast<char*>(ptr))) {}

  // 'len' bytes from the context's memory for this evaluation; a null 'ptr'
  // for 0.
  StringVal(FunctionContext* context, int32_t len);

  static StringVal null() {
    StringVal result;
    result.is_null = true;
    return result;
  }

  // Two NULLs are equal; otherwise both must be non-NULL with equal bytes.
  bool operator==(const StringVal& other) const {
    if (is_null != other.is_null) return false;
    if (is_null) return true;
    if (len != other.len) return false;
    return ptr == other.ptr || len == 0 || memcmp(ptr, other.ptr, len) == 0;
  }
  bool operator!=(const StringVal& other) const { return !(*this == other); }
};

// The unscaled integer of a decimal whose precision and scale come from the
// type descriptor. The member that counts is the one of the decimal's byte
// size: val4 up to 9 digits, val8 up to 18, val16 beyond. All start at the
// same address, so a narrower member reads the low bytes of a wider one.
struct DecimalVal : public AnyVal {
  union {
    int32_t val4;
    int64_t val8;
    __int128 val16;
  };

  DecimalVal() : val16(0) {}
  DecimalVal(int32_t v) : val16(v) {}
  DecimalVal(int64_t v) : val16(v) {}
  DecimalVal(__int128 v) : val16(v) {}

  static DecimalVal null() {
    DecimalVal result;
    result.is_null = true;
    return result;
  }
};

}  // namespace orvex_udf

#endif
