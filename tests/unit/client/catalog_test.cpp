// What a client shares among its calls: a client made by New reads a product, the list of
// extensions and a zone once for callers that come one after another, while one built otherwise
// shares nothing and reads each time, as it did before the shared state had one home.
#include <gtest/gtest.h>

#include "base/context.h"
#include "client/client.h"
#include "support/fake_api.h"

namespace {

using base::Context;
using nlohmann::json;

TEST(SharedState, OnlyAClientMadeByNewSharesItsReads) {
  const client::Catalog::Read how{.limit = std::chrono::seconds(10), .failureKept = std::chrono::seconds(30)};
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made ? "made by New" : "built otherwise");
    fake::API api([](const fake::Seen& s) {
      if (s.path == "/v1/catalog/products/7") return fake::Fail(404, "not_found", "no such product");
      if (s.path == "/v1/catalog/products/101") return fake::OK({{"id", 101}, {"name", "VPS Start"}});
      if (s.path == "/v1/catalog/tlds") return fake::OK(json::array({{{"extension", ".com"}}}));
      return fake::OK(json::array({{{"id", "r1"}, {"name", "www"}, {"type", "A"}}}));
    });
    std::shared_ptr<client::Client> c = fake::NewClient(api);
    if (!made) {
      auto bare = std::make_shared<client::Client>();
      bare->BaseURL = c->BaseURL;
      bare->APIKey = c->APIKey;
      bare->UserAgent = c->UserAgent;
      bare->HTTP = c->HTTP;
      c = bare;
    }
    const Context ctx = Context::Background();
    for (int i = 0; i < 2; ++i) {
      auto [product, err] = c->SharedProduct(ctx, 101, how);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(product->Name, "VPS Start");
      // A product the catalogue does not have is an answer too.
      EXPECT_TRUE(client::IsNotFound(c->SharedProduct(ctx, 7, how).second));
      auto [tlds, terr] = c->SharedTLDs(ctx, how);
      ASSERT_FALSE(terr) << terr.Text();
      EXPECT_EQ(tlds->size(), 1u);
      auto [listing, lerr] = c->SharedDNSRecords(ctx, "example.com");
      ASSERT_FALSE(lerr) << lerr.Text();
      EXPECT_EQ(listing->size(), 1u);
    }
    std::map<std::string, int> reads;
    for (const auto& s : api.Requests()) ++reads[s.path];
    const int each = made ? 1 : 2;
    EXPECT_EQ(reads, (std::map<std::string, int>{{"/v1/catalog/products/101", each},
                                                 {"/v1/catalog/products/7", each},
                                                 {"/v1/catalog/tlds", each},
                                                 {"/v1/domains/example.com/dns", each}}));
    EXPECT_FALSE(c->Paced());
  }
}

}  // namespace
