// Runs the provider's resources and data sources through the plugin server, as Terraform would,
// with a client pointed at a test server and a fake clock behind every wait.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "framework/server.h"
#include "support/fake_api.h"

namespace provider::testing {

// Every permission a key can have.
inline const std::vector<std::string> kAllPermissions = {"catalog:read", "domains:read", "domains:write", "dns:read",
                                                         "dns:write",    "vps:read",     "vps:write"};

// A client for baseURL whose key check has already happened.
inline std::shared_ptr<client::Client> NewClient(const std::string& baseURL,
                                                 std::vector<std::string> permissions = kAllPermissions) {
  auto c = client::New(baseURL, "qb_live_unit", "terraform-provider-quillbay/test");
  c->Token = client::Token{.Type = "production", .Mode = "live", .Permissions = std::move(permissions)};
  return c;
}

class testProvider : public framework::Provider {
 public:
  testProvider(std::shared_ptr<client::Client> c, std::vector<framework::ResourceFactory> rs,
               std::vector<framework::DataSourceFactory> ds)
      : c_(std::move(c)), rs_(std::move(rs)), ds_(std::move(ds)) {}
  void Metadata(framework::ProviderMetadataResponse& resp) override { resp.TypeName = "quillbay"; }
  void Schema(framework::SchemaResponse&) override {}
  void Configure(const framework::ProviderConfigureRequest&, framework::ProviderConfigureResponse& resp) override {
    if (c_) {
      resp.ResourceData = c_;
      resp.DataSourceData = c_;
    }
  }
  std::vector<framework::ResourceFactory> Resources() override { return rs_; }
  std::vector<framework::DataSourceFactory> DataSources() override { return ds_; }

 private:
  std::shared_ptr<client::Client> c_;
  std::vector<framework::ResourceFactory> rs_;
  std::vector<framework::DataSourceFactory> ds_;
};

// A Terraform data folder of its own (TF_DATA_DIR) while it lives, where the provider keeps its
// journal: no test settles what another left there. The one before it comes back at its end.
class DataFolder {
 public:
  DataFolder() {
    if (const char* v = ::getenv("TF_DATA_DIR")) before_ = v;
    char tmpl[] = "/tmp/provider-unit-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("TF_DATA_DIR", path.c_str(), 1);
  }
  ~DataFolder() {
    if (before_.empty()) {
      ::unsetenv("TF_DATA_DIR");
    } else {
      ::setenv("TF_DATA_DIR", before_.c_str(), 1);
    }
    std::filesystem::remove_all(path);
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;
  std::string path;

 private:
  std::string before_;
};

// A provider server holding the given resources and data sources, configured with the client.
class Harness {
 public:
  Harness(std::shared_ptr<client::Client> c, std::vector<framework::ResourceFactory> rs,
          std::vector<framework::DataSourceFactory> ds = {})
      : server([c, rs, ds] { return std::make_unique<testProvider>(c, rs, ds); }) {
    server.ConfigureProvider(ctx, "1.11.4", framework::Value::NullObject(server.ProviderType()));
  }

  DataFolder data;

  // The object type of a resource or data source.
  framework::Type resourceType(const std::string& name) { return server.FindResource(name)->type; }
  framework::Type dataSourceType(const std::string& name) { return server.FindDataSource(name)->type; }

  // An object of the type with the given attributes; every other attribute is null.
  static framework::Value Object(const framework::Type& t, std::map<std::string, framework::Value> attrs) {
    framework::Value v = framework::Value::NullObject(t);
    for (auto& [k, a] : attrs) {
      int i = t.attrIndex(k);
      if (i < 0) throw std::runtime_error("no attribute " + k);
      v.attr(size_t(i)) = std::move(a);
    }
    return v;
  }
  static const framework::Value& Attr(const framework::Type& t, const framework::Value& obj, const std::string& name) {
    int i = t.attrIndex(name);
    if (i < 0) throw std::runtime_error("no attribute " + name);
    return obj.attr(size_t(i));
  }

  // Plans a create from a configuration, then applies it: what `terraform apply` does.
  framework::StateResult Create(const std::string& type, const framework::Value& config) {
    framework::PlanResult plan = server.PlanResourceChange(ctx, type, framework::Value(), config, config);
    if (plan.diags.HasError()) return {framework::Value(), plan.diags};
    return server.ApplyResourceChange(ctx, type, framework::Value(), plan.planned, config);
  }

  base::FakeClock clock;
  base::Context ctx = base::Context::Background().WithClock(clock);
  framework::ProviderServer server;
};

// Values for tables of cases.
inline framework::Value S(const std::string& s) { return framework::Value::String(s); }
inline framework::Value I(int64_t i) { return framework::Value::Int(i); }
inline framework::Value B(bool b) { return framework::Value::Bool(b); }

// The API fake's answers: {"data": data}, and an error whose message is "no" unless told.
inline fake::Reply ok(const nlohmann::json& data, const nlohmann::json& meta = nullptr) { return fake::OK(data, meta); }
inline fake::Reply fail(int status, const std::string& code, const std::string& message = "no") {
  return fake::Fail(status, code, message);
}

// The summaries of the diagnostics, in order.
inline std::vector<std::string> Summaries(const framework::Diagnostics& d) {
  std::vector<std::string> out;
  for (const auto& x : d) out.push_back(x.summary);
  return out;
}

}  // namespace provider::testing
