// Copyright (c) the Orvex developers.

#include "util/utf8-text.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// Checks the UTF-8 functions against an independent decoder: the same inputs go through them and
// through a Python child process, and the results must agree. Inputs travel as lines of hex, and
// each answer comes back as one line with the replaced text in hex and the length of the valid
// prefix. The two tests only build input lists, one by hand and one from a random generator. The
// comparison runs Python once per list and pairs answers with inputs by position, so the order and
// number of lines must be kept.
std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Reference {
  std::string replaced;  // decode('utf-8', 'replace'), encoded again
  size_t valid_prefix;   // where strict decoding fails (the length when it does not)
};

// What Debian's Python makes of each input: an independent decoder that
// replaces per maximal subpart as the Unicode standard recommends.
std::vector<Reference> PythonDecodes(const std::vector<std::string>& inputs) {
  const std::string path = testing::TempDir() + "utf8-text-inputs.txt";
  {
    // The inner block ends the stream's life, which flushes the file before Python opens it. Hex
    // keeps a newline or NUL inside an input from breaking the form of one line per input.
    std::ofstream f(path);
    for (const std::string& s : inputs) f << Hex(s) << "\n";
  }
  // The shell gets the script in single quotes, so the script itself may use only double quotes.
  // e.start is the index of the first byte that does not decode: "a\xe2\x82" gives 1.
  const std::string command =
      "/usr/bin/python3 -c '\n"
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    try:\n"
      "        b.decode(\"utf-8\")\n"
      "        n = len(b)\n"
      "    except UnicodeDecodeError as e:\n"
      "        n = e.start\n"
      "    print(b.decode(\"utf-8\", \"replace\").encode(\"utf-8\").hex(), n)\n"
      "' " + path;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(nullptr, pipe);
  std::string output;
  if (pipe != nullptr) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
    // A non-zero status means that Python could not run or that the script raised an exception.
    EXPECT_EQ(0, pclose(pipe));
  }
  std::remove(path.c_str());
  std::vector<Reference> refs;
  std::istringstream lines(output);
  std::string hex;
  size_t prefix;
  // An empty input prints an empty hex field: read line by line.
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    // The line for an empty input is " 0". Reading it with >> would skip the blank and take the
    // "0" for the hex field, leaving nothing for the prefix.
    if (line[0] == ' ') {
      hex.clear();
    } else {
      fields >> hex;
    }
    fields >> prefix;
    std::string bytes;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    refs.push_back({bytes, prefix});
  }
  EXPECT_EQ(inputs.size(), refs.size());
  return refs;
}

void ExpectAsPython(const std::vector<std::string>& inputs, const std::vector<std::string>& names) {
  const std::vector<Reference> refs = PythonDecodes(inputs);
  // Must be fatal, since the loop reads refs at each input's index.
  ASSERT_EQ(inputs.size(), refs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(names.empty() ? Hex(inputs[i]) : names[i] + " " + Hex(inputs[i]));
    const std::string& in = inputs[i];
    // Starting with text in the output proves that the function appends and does not replace.
    std::string out = "kept:";
    AppendUtf8Replacing(in.data(), in.size(), &out);
    EXPECT_EQ(Hex("kept:" + refs[i].replaced), Hex(out));
    EXPECT_EQ(refs[i].valid_prefix, Utf8ValidPrefix(in.data(), in.size()));
    const bool valid = refs[i].valid_prefix == in.size();
    EXPECT_EQ(valid, IsValidUtf8(in.data(), in.size()));
  }
}

// Expected results come from Python, so a new case needs only a name and its bytes. For example,
// F0 9F 98 before a whole character becomes one U+FFFD, but E0 80 AF becomes three, because 80 may
// not follow E0.
TEST(Utf8TextTest, ReplacesAsPythonDoes) {
  struct Case {
    const char* what;
    // A std::string can hold NUL bytes, but a plain literal would be cut at the first one. Cases
    // with a NUL therefore pass their length, such as 3 for "a\0b".
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"ascii", "plain text"},
      {"ascii past eight bytes", "0123456789abcdefghij"},
      {"valid mixed", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd end"},
      {"lowest and highest of each length",
       std::string("\x00\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                   20)},
      {"NUL inside", std::string("a\0b", 3)},
      {"first byte of a two-byte character (substr of e-acute)", "\xc3"},
      {"second byte of a two-byte character", "\xa9"},
      {"truncated two-byte before ascii", "\xc3x"},
      {"truncated three-byte, one byte", "\xe2"},
      {"truncated three-byte, two bytes", "\xe2\x82"},
      {"truncated three-byte before ascii", "\xe2\x82z"},
      {"truncated four-byte, one byte", "\xf0"},
      {"truncated four-byte, two bytes", "\xf0\x9f"},
      {"truncated four-byte, three bytes", "\xf0\x9f\x98"},
      {"truncated four-byte before a valid one", "\xf0\x9f\x98\xf0\x9f\x98\x80"},
      {"truncated after eight ascii bytes", "abcdefgh\xe2\x82"},
      {"overlong slash, two bytes", "\xc0\xaf"},
      {"overlong NUL", "\xc0\x80"},
      {"overlong C1", "\xc1\xbf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"overlong three-byte, highest", "\xe0\x9f\xbf"},
      {"overlong four-byte", "\xf0\x80\x80\xaf"},
      {"overlong four-byte, highest", "\xf0\x8f\xbf\xbf"},
      {"lowest surrogate", "\xed\xa0\x80"},
      {"highest surrogate", "\xed\xbf\xbf"},
      {"surrogate pair as CESU-8", "\xed\xa0\xbd\xed\xb8\x80"},
      {"just below the surrogates", "\xed\x9f\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"F5", "\xf5\x80\x80\x80"},
      {"F8 five-byte form", "\xf8\x88\x80\x80\x80"},
      {"FC six-byte form", "\xfc\x84\x80\x80\x80\x80"},
      {"FE", "\xfe"},
      {"FF in text", "x\xffy"},
      {"FF FE", "\xff\xfe"},
      {"lone continuation bytes", "\x80\x81\xbf"},
      {"continuation after a whole character", "\xc3\xa9\xa9"},
      {"five continuation bytes after a lead", "\xe2\x80\x80\x80\x80"},
      {"lead bytes in a row", "\xc3\xe2\xf0"},
      {"replacement character itself", "\xef\xbf\xbd"},
      {"noncharacters stay", "\xef\xbf\xbe\xf4\x8f\xbf\xbe"},
  };
  std::vector<std::string> inputs;
  std::vector<std::string> names;
  for (const Case& c : cases) {
    inputs.push_back(c.bytes);
    names.push_back(c.what);
  }
  ExpectAsPython(inputs, names);
}

// Random byte strings drawn mostly from the bytes where decoders differ
// (leads, the narrowed second bytes, continuations), beside ASCII runs.
TEST(Utf8TextTest, RandomBytesAsPython) {
  const unsigned char interesting[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                       0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec,
                                       0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5,
                                       0xf7, 0xf8, 0xfb, 0xfc, 0xfe, 0xff};
  // The fixed seed gives the same 5000 inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20261221);
  std::vector<std::string> inputs;
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    // Lengths run from 0 to 23, which takes in both the short path and the eight-byte words of
    // IsValidUtf8.
    const int len = static_cast<int>(rng() % 24);
    for (int j = 0; j < len; ++j) {
      // Of ten draws, on average two give a letter, one gives any byte at all and seven give a
      // byte from the list.
      const unsigned r = rng() % 10;
      if (r < 2) {
        s += static_cast<char>('a' + rng() % 26);
      } else if (r < 3) {
        s += static_cast<char>(rng() % 256);
      } else {
        s += static_cast<char>(interesting[rng() % sizeof(interesting)]);
      }
    }
    inputs.push_back(s);
  }
  ExpectAsPython(inputs, {});
}

}  // namespace
}  // namespace orvex
