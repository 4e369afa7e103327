// Decodes arbitrary text as the JSON of a stored state; whatever decodes must survive the trip
// through msgpack unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/codec.h"

using framework::Type;
using framework::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Type t = Type::Object({
      {"id", Type::String()},
      {"n", Type::Number()},
      {"on", Type::Bool()},
      {"ips", Type::List(Type::String())},
      {"rdns", Type::Map(Type::String())},
      {"nested", Type::List(Type::Object({{"k", Type::String()}, {"v", Type::Number()}}))},
  });
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Value v;
  std::string err;
  if (!DecodeJSON(in, t, v, err)) return 0;
  Value w;
  if (!DecodeMsgpack(EncodeMsgpack(v, t), t, w, err) || !w.Equal(v)) std::abort();
  return 0;
}
