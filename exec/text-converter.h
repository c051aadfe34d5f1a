// Copyright (c) the Orvex developers.
//
// Turns one field of text into the value of one tuple slot: the table's
// NULL marker, booleans, integers, floating point, timestamps, decimals and
// strings (pointed at, copied or unescaped on request). Used by every
// text-based reader and by the HBase scan.

#ifndef ORVEX_EXEC_TEXT_CONVERTER_H
#define ORVEX_EXEC_TEXT_CONVERTER_H

#include <string>

namespace llvm {
class Function;
}

namespace orvex {

struct ColumnType;
class LlvmCodeGen;
class MemPool;
class SlotDescriptor;
class Tuple;
class TupleDescriptor;
struct StringValue;

class TextConverter {
 public:
  // 'escape_char' 0: the data has none. With 'check_null' off the NULL
  // marker is never looked for.
  TextConverter(char escape_char, const std::string& null_col_val, bool check_null = true);

  // Writes the field ('data' may be null, 'len' >= 0) into the slot of
  // 'tuple'. True when the slot holds a value or a recognised NULL; false
  // when the text does not convert, and the slot is then NULL. An empty
  // field is NULL for every type but STRING, where it is "". 'pool' is
  // needed for strings that are copied ('copy_string') or unescaped
  // ('need_escape').
  inline bool WriteSlot(const SlotDescriptor* slot_desc, Tuple* tuple, const char* data, int len,
                        bool copy_string, bool need_escape, MemPool* pool) const;

  // Whether WriteSlot can write a slot of 'type' (plans from outside are
  // checked with it before any field reaches WriteSlot).
  static bool WritesType(const ColumnType& type);

  // Copies 'src' to 'dest' without its escape characters: an escape
  // character is dropped and the byte after it copied unchanged (a doubled
  // one gives one), a trailing lone one is dropped. 'dest' holds *len bytes;
  // *len becomes the bytes written.
  void UnescapeString(const char* src, char* dest, int* len) const;
  // Unescapes the value into new memory from 'pool' and points it there.
  void UnescapeString(StringValue* value, MemPool* pool) const;

  // A compiled writer of one slot, "WriteSlot"(tuple struct pointer, data,
  // 32-bit length) -> bool, with WriteSlot's result for BOOLEAN, the
  // integers, FLOAT, DOUBLE and STRING (pointed at, never copied or
  // unescaped; a negative length is NULL). 'null_str' must outlive the
  // code. Null when code generation is not possible. Defined with the text
  // scanner (exec/text-converter-codegen.cc), which links the code
  // generator.
  static llvm::Function* CodegenWriteSlot(LlvmCodeGen* codegen, TupleDescriptor* tuple_desc,
                                          SlotDescriptor* slot_desc, const char* null_str,
                                          int null_len, bool check_null);

  char escape_char() const { return escape_char_; }
  const std::string& null_col_val() const { return null_col_val_; }
  bool check_null() const { return check_null_; }

 private:
  const char escape_char_;
  const std::string null_col_val_;
  const bool check_null_;
};

}  // namespace orvex

#include "exec/text-converter.inline.h"

#endif
