#!/usr/bin/env python3
"""Post-generation step for Thrift 0.17 C++ output.

1. With no_ostream_operators the compiler still declares operator<< for every
   enum and struct but defines none, so any use fails only at link time
   (gtest's value printer uses them when present). The declarations are
   removed; the few stream operators the system has are declared in its own
   headers (util/debug-util.h, util/network-util.h).

2. Generated enums have no fixed underlying type, so holding a number the
   enum does not declare (which the readers accept and peers may send) is
   undefined behaviour. Each enum gets int32_t, its wire type, as its
   underlying type.

3. Since Thrift 0.9.x the compiler's setters mark a field present only for
   `optional` fields. Our messages rely on the older rule: every field that
   has a presence flag (optional and default requiredness) gets it set by its
   setter. X_types.cpp is rewritten so that each `__set_<field>` of a field
   listed in the struct's `_<Struct>__isset` record also sets the flag.

4. Unions (given the definition file): 0.17 treats a union like a struct of
   optional fields. Ours keep the older contract: a setter clears the
   presence flags of the other members, and write() refuses a value whose
   number of present members is not exactly one, after writing the members
   and before the field stop ("Union must have one set value.").

5. Generated exceptions override what() with a text built through the
   stream operators that (1) removes. Ours describe themselves as the
   library's TException does ("Default TException."), which is what a caller
   sees when a handler throws one its method does not declare.

6. Generated list readers size the vector to the count the list announces
   before reading any element. The count is bounded only by the bytes of the
   message (each element takes at least one byte on the wire), but an
   element in memory can be a thousand times larger than its smallest
   encoding, so a few announced bytes would cost gigabytes before the
   message is refused. The readers instead append each element as they read
   it, after reserving room for no more than a few kilobytes of elements up
   front: memory grows with what the message really holds.

7. Service clients (given a Service.{h,cpp} pair): a reply of the wrong
   message type or naming another method is skipped, and then 0.17's
   receive operation goes on to read the next message's bytes as the result
   (or waits for one that never comes). Each client's recv_<method> instead
   fails at once, after the skip, with TApplicationException
   INVALID_MESSAGE_TYPE or WRONG_METHOD_NAME; the connection stays in step.

Idempotent: running it twice changes nothing the second time.
"""
import re
import sys


def isset_fields(header_text):
    fields = {}
    for m in re.finditer(r"typedef struct _(\w+)__isset \{(.*?)\} _\1__isset;", header_text, re.S):
        fields[m.group(1)] = set(re.findall(r"bool (\w+) :1;", m.group(2)))
    return fields


SETTER = re.compile(
    r"(void (\w+)::__set_(\w+)\([^)]*\) \{\n  this->\3 = (?:std::move\()?val\)?;\n)(?!\s*__isset)")


def patch(cpp_text, fields):
    def add_flag(m):
        struct, field = m.group(2), m.group(3)
        if field in fields.get(struct, ()):
            return m.group(1) + "__isset." + field + " = true;\n"
        return m.group(1)
    return SETTER.sub(add_flag, cpp_text)


OSTREAM_DECL = re.compile(r"^std::ostream& operator<<\(std::ostream& out, const [\w:]+& \w+\);\n", re.M)


def unions(thrift_text):
    return re.findall(r"^\s*union\s+(\w+)", thrift_text, re.M)


UNION_CHECK = "  if ({count} != 1) {{\n" \
    "    throw ::apache::thrift::TException(\"Union must have one set value.\");\n  }}\n"


def patch_union(cpp_text, name, members):
    def clear_others(m):
        return m.group(1) + "  __isset = _" + name + "__isset();\n" + m.group(2)
    cpp_text = re.sub(
        r"(void " + name + r"::__set_\w+\([^)]*\) \{\n  this->\w+ = (?:std::move\()?val\)?;\n)"
        r"(\s*__isset\.\w+ = true;\n)", clear_others, cpp_text)
    count = " + ".join("(__isset." + f + " ? 1 : 0)" for f in sorted(members))
    check = UNION_CHECK.format(count=count)
    write = re.compile(r"(uint32_t " + name + r"::write\(.*?\n)"
                       r"(  xfer \+= oprot->writeFieldStop\(\);)", re.S)
    m = write.search(cpp_text)
    if m and "Union must have one set value." not in m.group(1):
        cpp_text = cpp_text[:m.start(2)] + check + cpp_text[m.start(2):]
    return cpp_text


WHAT = re.compile(r"(const char\* (\w+)::what\(\) const noexcept \{\n)"
                  r"  try \{\n.*?\n  \}\n\}\n", re.S)


def patch_what(cpp_text):
    return WHAT.sub(lambda m: m.group(1) + "  return ::apache::thrift::TException::what();\n}\n",
                    cpp_text)


LIST_PRESIZE = re.compile(
    r"^( *)(\S+)\.resize\((_size\d+)\);\n"
    r"( *uint32_t (_i\d+);\n"
    r" *for \(\5 = 0; \5 < \3; \+\+\5\)\n"
    r"( *)\{\n)", re.M)

# Elements reserved before any is read: at most this many bytes of them.
LIST_RESERVE_BYTES = 4096


def patch_list_reads(cpp_text):
    def grow(m):
        indent, target, size = m.group(1), m.group(2), m.group(3)
        reserve = (indent + target + ".reserve(std::min<uint32_t>(" + size + ", " +
                   str(LIST_RESERVE_BYTES) + " / sizeof(" + target + "[0]) + 1));\n")
        return reserve + m.group(4) + m.group(6) + "  " + target + ".emplace_back();\n"
    return LIST_PRESIZE.sub(grow, cpp_text)


# --- Service clients: fail on a reply of the wrong type or method (7) ------

RECV = re.compile(r"^(\S[^\n]*Client::recv_(\w+)\([^\n]*\n\{\n)(.*?)^\}\n", re.M | re.S)

WRONG_TYPE = re.compile(
    r"^( +)if \(mtype != ::apache::thrift::protocol::T_REPLY\) \{\n"
    r"((?:\1  [^\n]*\n)*?\1  iprot_->getTransport\(\)->readEnd\(\);\n)\1\}\n", re.M)

WRONG_NAME = re.compile(
    r"^( +)if \(fname\.compare\(\"(\w+)\"\) != 0\) \{\n"
    r"((?:\1  [^\n]*\n)*?\1  iprot_->getTransport\(\)->readEnd\(\);\n)\1\}\n", re.M)

APP_EXCEPTION = "::apache::thrift::TApplicationException"


def patch_receive(cpp_text):
    def patch_body(method, body):
        def wrong_type(m):
            indent = m.group(1)
            return (indent + "if (mtype != ::apache::thrift::protocol::T_REPLY) {\n" + m.group(2) +
                    indent + "  throw " + APP_EXCEPTION + "(" + APP_EXCEPTION +
                    "::INVALID_MESSAGE_TYPE,\n" + indent + "      \"" + method +
                    " failed: reply of message type \" + std::to_string(mtype));\n" +
                    indent + "}\n")

        def wrong_name(m):
            indent = m.group(1)
            return (indent + "if (fname.compare(\"" + m.group(2) + "\") != 0) {\n" + m.group(3) +
                    indent + "  throw " + APP_EXCEPTION + "(" + APP_EXCEPTION +
                    "::WRONG_METHOD_NAME,\n" + indent + "      \"" + method +
                    " failed: reply names method '\" + fname.substr(0, 64) + \"'\");\n" +
                    indent + "}\n")
        body = WRONG_TYPE.sub(wrong_type, body)
        return WRONG_NAME.sub(wrong_name, body)

    return RECV.sub(lambda m: m.group(1) + patch_body(m.group(2), m.group(3)) + "}\n", cpp_text)


# ---------------------------------------------------------------------------


def main(header, cpp, thrift=None):
    with open(header) as f:
        header_text = f.read()
    fields = isset_fields(header_text)
    stripped = OSTREAM_DECL.sub("", header_text)
    stripped = re.sub(r"^(struct \w+ \{\n  enum type) \{$", r"\1 : int32_t {", stripped, flags=re.M)
    if stripped != header_text:
        with open(header, "w") as f:
            f.write(stripped)
    with open(cpp) as f:
        text = f.read()
    patched = patch_list_reads(patch_what(patch(text, fields)))
    patched = patch_receive(patched)
    if thrift:
        with open(thrift) as f:
            for name in unions(f.read()):
                patched = patch_union(patched, name, fields.get(name, ()))
    if patched != text:
        with open(cpp, "w") as f:
            f.write(patched)


if __name__ == "__main__":
    main(*sys.argv[1:4])
