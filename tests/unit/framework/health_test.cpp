// The health check that go-plugin's client makes: the server and "plugin" serve, any other service
// is unknown, as gRPC's health protocol answers it.
#include <gtest/gtest.h>

#include "framework/grpc_service.h"

namespace framework {
namespace {

TEST(HealthService, ServesTheServerAndThePluginOnly) {
  HealthService health;
  struct Case {
    const char* service;
    grpc::StatusCode code;
  };
  for (const Case& c : {Case{"", grpc::StatusCode::OK}, Case{"plugin", grpc::StatusCode::OK},
                        Case{"plugin.GRPCBroker", grpc::StatusCode::NOT_FOUND}}) {
    grpc::ServerContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    grpc::health::v1::HealthCheckResponse resp;
    req.set_service(c.service);
    grpc::Status st = health.Check(&ctx, &req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.service;
    EXPECT_EQ(resp.status(), c.code == grpc::StatusCode::OK ? grpc::health::v1::HealthCheckResponse::SERVING
                                                            : grpc::health::v1::HealthCheckResponse::UNKNOWN)
        << c.service;
  }
}

}  // namespace
}  // namespace framework
