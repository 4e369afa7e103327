// Makes one HTTP request with the plugin's transport and prints its outcome as one JSON line,
// in the form of the Go program beside it (oracle/main.go): the status with the length and
// SHA-256 of the body, or the error's text.
//
// Usage: transport-driver -method POST -url URL [-body TEXT] [-header 'Name: value']... [-timeout 5s]
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "client/http/transport.h"

namespace {

// A body up to this long is printed too.
constexpr size_t kShortBody = 256;

std::string sha256Hex(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

int usage() {
  std::fputs("usage: transport-driver -method M -url U [-body B] [-header 'N: v']... [-timeout 5s]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  client::HTTPRequest req;
  req.method = "GET";
  std::string body;
  double timeoutSeconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "-method") {
      req.method = value;
    } else if (flag == "-url") {
      req.url = value;
    } else if (flag == "-body") {
      body = value;
      req.body = body;
    } else if (flag == "-header") {
      size_t colon = value.find(':');
      if (colon == std::string::npos) return usage();
      std::string v = value.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      req.headers.push_back({value.substr(0, colon), v});
    } else if (flag == "-timeout") {
      timeoutSeconds = std::atof(value.c_str());
    } else {
      return usage();
    }
  }
  if (argc % 2 != 1 || req.url.empty()) return usage();

  client::HTTPClient http;
  http.Timeout = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(timeoutSeconds));
  auto [res, err] = http.Send(base::Context::Background(), req);
  nlohmann::json out;
  if (err) {
    out["error"] = err.Text();
    out["length"] = 0;
  } else {
    out["status"] = res.status;
    out["length"] = res.body.size();
    out["sha256"] = sha256Hex(res.body);
    if (res.body.size() <= kShortBody) out["body"] = res.body;
  }
  std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
