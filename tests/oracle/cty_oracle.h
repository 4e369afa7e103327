// The C++ side of the codec's oracle (tests/oracle/cty): the running Go program that answers
// what Terraform's value library makes of bytes and values, and the questions the tests ask it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/codec.h"

namespace oracle {

using framework::Type;
using framework::Value;

// One oracle process, started on construction and ended on destruction. Its path is
// $QUILLBAY_CTY_ORACLE, else the one the build made.
class CtyOracle {
 public:
  CtyOracle();
  ~CtyOracle();
  CtyOracle(const CtyOracle&) = delete;
  CtyOracle& operator=(const CtyOracle&) = delete;

  // Sends one request and returns the fields of its answer; throws when the oracle has failed.
  std::vector<std::string> Call(char op, const std::vector<std::string>& fields);

 private:
  int pid_ = -1;
  int to_ = -1, from_ = -1;
};

// The value in the oracle's description form (see tests/oracle/cty/main.go).
std::string Describe(const Value& v, const Type& t);

// Verdicts are the oracle's: "agree", "both-refused", "cpp-refused", "cty-refused", "nfc", "differ".
struct Verdict {
  std::string verdict;
  std::string detail;
};

// The C++ decoder and cty read the same bytes ("msgpack" or "json") as a value of the type.
Verdict JudgeDecode(CtyOracle& o, std::string_view format, const Type& t, std::string_view input);

// The C++ encoders and cty write the same value; each side's bytes must read (by cty) as the
// other's. ctyMsgpack and ctyJSON are cty's bytes, for the C++ to read in turn.
struct EncodeVerdict {
  std::string msgpack, json, detail;
  std::string ctyMsgpack, ctyJSON;
};
EncodeVerdict JudgeEncode(CtyOracle& o, const Value& v, const Type& t);

}  // namespace oracle
