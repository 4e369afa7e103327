// The value codecs on a state the size of a big data source: a list of 1,000 nested objects,
// decoded from msgpack and encoded back, as every ReadDataSource and plan of such a state does.
//
//   ./build/bench/codec_bench
//   valgrind --tool=callgrind --toggle-collect='*BM_DecodeEncodeListNestedState*' \
//     ./build/bench/codec_bench --benchmark_filter=BM_DecodeEncode --benchmark_min_time=0.01
//     (instructions of one iteration = the total collected / the iterations printed)
#include <benchmark/benchmark.h>

#include "framework/codec.h"
#include "framework/model.h"

using framework::Data;
using framework::Diagnostics;
using framework::Type;
using framework::Value;

namespace {

Type itemType() {
  return Type::Object({{"id", Type::String()},
                       {"name", Type::String()},
                       {"status", Type::String()},
                       {"product", Type::String()},
                       {"ip", Type::String()},
                       {"power_state", Type::String()},
                       {"vcpu", Type::Number()},
                       {"price", Type::Number()},
                       {"tags", Type::List(Type::String())}});
}

Type stateType() { return Type::Object({{"status", Type::String()}, {"servers", Type::List(itemType())}}); }

std::string makeBigState() {
  std::vector<Value> items;
  for (int i = 0; i < 1000; ++i) {
    items.push_back(Value::Object({
        Value::String(std::to_string(100000 + i)),                   // id
        Value::String("203.0.113." + std::to_string(i % 250)),       // ip
        Value::String("web-" + std::to_string(i) + ".example.com"),  // name
        Value::String(i % 3 ? "running" : "stopped"),                // power_state
        Value::Float(450.5 + i),                                     // price
        Value::String("VPS Start"),                                  // product
        Value::String("active"),                                     // status
        Value::List({Value::String("web"), Value::String("prod")}),  // tags
        Value::Int(i % 8 + 1),                                       // vcpu
    }));
  }
  return EncodeMsgpack(Value::Object({Value::List(std::move(items)), Value::String("active")}), stateType());
}

// Built once, outside the timed functions, so that a profile of a benchmark function (callgrind
// --toggle-collect) holds only the work measured.
const std::string& bigState() {
  static const std::string data = makeBigState();
  return data;
}

void BM_DecodeEncodeListNestedState(benchmark::State& state) {
  const std::string& data = bigState();
  const Type t = stateType();
  for (auto _ : state) {
    Value v;
    std::string err;
    if (!DecodeMsgpack(data, t, v, err)) state.SkipWithError(err.c_str());
    std::string out = EncodeMsgpack(v, t);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["state_bytes"] = double(data.size());
}
BENCHMARK(BM_DecodeEncodeListNestedState);

struct serverRow {
  types::String ID, Name, Status, Product, IP, PowerState;
  types::Int64 VCPU;
  types::Float64 Price;
  types::List<types::String> Tags;
};
FRAMEWORK_MODEL(serverRow, (ID, "id"), (Name, "name"), (Status, "status"), (Product, "product"), (IP, "ip"),
                (PowerState, "power_state"), (VCPU, "vcpu"), (Price, "price"), (Tags, "tags"))
struct stateModel {
  types::String Status;
  types::List<serverRow> Servers;
};
FRAMEWORK_MODEL(stateModel, (Status, "status"), (Servers, "servers"))

// The whole path of a data source: wire bytes to a model and back to wire bytes.
void BM_WireToModelAndBack(benchmark::State& state) {
  const std::string& data = bigState();
  const Type t = stateType();
  for (auto _ : state) {
    Value v;
    std::string err;
    DecodeMsgpack(data, t, v, err);
    Data d(t, std::move(v));
    stateModel m;
    Diagnostics diags;
    d.Get(m, diags);
    d.Set(m, diags);
    std::string out = EncodeMsgpack(d.Raw(), t);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_WireToModelAndBack);

}  // namespace

int main(int argc, char** argv) {
  bigState();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
