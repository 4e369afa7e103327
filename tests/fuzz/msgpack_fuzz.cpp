// Decodes arbitrary bytes as the msgpack of a resource-like object type; whatever decodes must
// encode back to something that decodes to an equal value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/codec.h"

using framework::Type;
using framework::Value;

static const Type& objectType() {
  static const Type t = Type::Object({
      {"id", Type::String()},
      {"count", Type::Number()},
      {"on", Type::Bool()},
      {"tags", Type::List(Type::String())},
      {"prices", Type::Map(Type::Number())},
      {"items", Type::List(Type::Object({{"name", Type::String()}, {"n", Type::Number()}}))},
  });
  return t;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const Type& t : {objectType(), Type::Number(), Type::List(Type::String())}) {
    Value v;
    std::string err;
    if (!DecodeMsgpack(in, t, v, err)) continue;
    std::string again = EncodeMsgpack(v, t);
    Value w;
    if (!DecodeMsgpack(again, t, w, err)) std::abort();
    if (!w.Equal(v) || EncodeMsgpack(w, t) != again) std::abort();
  }
  return 0;
}
