// The redirect rule as a table: the request an answer came to, the answer's status and Location,
// and what follows.
#include <gtest/gtest.h>

#include <string>

#include "client/http/redirect.h"

namespace {

namespace http = client::http;

TEST(Redirect, FollowsGosRuleAndKeepsTheKeyAtTheAPI) {
  const std::string api = "https://api.quillbay.com/v1/a";
  const std::string plain = "http://api.quillbay.com/v1/a";
  struct Case {
    std::string name;
    http::Hop hop;
    int status;
    std::string location;
    // An empty url: the answer is the request's. An err: the redirect is refused.
    std::string method, url;
    bool keepBody, keepAuthorization;
    std::string err;
  } cases[] = {
      {"NotARedirect", {"GET", api, "GET", api, 0}, 200, "/v1/b", "", "", false, false, ""},
      {"WithoutLocation", {"GET", api, "GET", api, 0}, 302, "", "", "", false, false, ""},
      {"300IsNotFollowed", {"GET", api, "GET", api, 0}, 300, "/v1/b", "", "", false, false, ""},
      {"304IsNotFollowed", {"GET", api, "GET", api, 0}, 304, "/v1/b", "", "", false, false, ""},
      // 301, 302 and 303 make a GET of anything but a GET or a HEAD, and drop the body.
      {"301Post", {"POST", api, "POST", api, 0}, 301, "/v1/b", "GET", "https://api.quillbay.com/v1/b", false, true, ""},
      {"302Put", {"PUT", api, "PUT", api, 0}, 302, "/v1/b", "GET", "https://api.quillbay.com/v1/b", false, true, ""},
      {"303Head",
       {"HEAD", api, "HEAD", api, 0},
       303,
       "/v1/b",
       "HEAD",
       "https://api.quillbay.com/v1/b",
       false,
       true,
       ""},
      {"303Get", {"GET", api, "GET", api, 0}, 303, "/v1/b", "GET", "https://api.quillbay.com/v1/b", false, true, ""},
      // 307 and 308 keep both.
      {"307Post", {"POST", api, "POST", api, 0}, 307, "/v1/b", "POST", "https://api.quillbay.com/v1/b", true, true, ""},
      {"308Patch",
       {"PATCH", api, "PATCH", api, 0},
       308,
       "/v1/b",
       "PATCH",
       "https://api.quillbay.com/v1/b",
       true,
       true,
       ""},
      {"Relative",
       {"GET", api, "GET", "https://api.quillbay.com/v1/x/z", 0},
       302,
       "../v2/y?q=1#frag",
       "GET",
       "https://api.quillbay.com/v1/v2/y?q=1",
       false,
       true,
       ""},
      // The key goes only to the first URL's origin: its scheme, host and port.
      {"AnotherHost",
       {"GET", api, "GET", api, 0},
       302,
       "https://cdn.example.com/x",
       "GET",
       "https://cdn.example.com/x",
       false,
       false,
       ""},
      {"AnotherPort",
       {"GET", api, "GET", api, 0},
       307,
       "https://api.quillbay.com:8443/x",
       "GET",
       "https://api.quillbay.com:8443/x",
       true,
       false,
       ""},
      {"TheSameHostInOtherLetters",
       {"GET", api, "GET", api, 0},
       307,
       "https://API.Quillbay.com:443/x",
       "GET",
       "https://API.Quillbay.com:443/x",
       true,
       true,
       ""},
      {"ANameBelow",
       {"GET", api, "GET", api, 0},
       302,
       "https://x.api.quillbay.com/x",
       "GET",
       "https://x.api.quillbay.com/x",
       false,
       false,
       ""},
      {"HttpToHttps",
       {"GET", plain, "GET", plain, 0},
       302,
       "https://api.quillbay.com/x",
       "GET",
       "https://api.quillbay.com/x",
       false,
       false,
       ""},
      // From another host on, the first URL still decides.
      {"OnAnotherHost",
       {"GET", api, "GET", "https://cdn.example.com/x", 1},
       302,
       "/y",
       "GET",
       "https://cdn.example.com/y",
       false,
       false,
       ""},
      {"HttpsToHttp",
       {"GET", api, "GET", api, 0},
       302,
       "http://api.quillbay.com/x",
       "",
       "",
       false,
       false,
       "Get \"http://api.quillbay.com/x\": refusing to follow a redirect from https to http"},
      {"HttpsToHttpLater",
       {"POST", api, "GET", "https://cdn.example.com/x", 2},
       302,
       "http://cdn.example.com/y",
       "",
       "",
       false,
       false,
       "Get \"http://cdn.example.com/y\": refusing to follow a redirect from https to http"},
      {"UnreadableLocation",
       {"GET", api, "GET", api, 0},
       302,
       "http://bad host/",
       "",
       "",
       false,
       false,
       "Get \"https://api.quillbay.com/v1/a\": failed to parse Location header \"http://bad host/\""},
      {"PortAbove65535",
       {"POST", api, "POST", api, 0},
       307,
       "https://api.quillbay.com:99999999999/x",
       "",
       "",
       false,
       false,
       "Post \"https://api.quillbay.com/v1/a\": failed to parse Location header "
       "\"https://api.quillbay.com:99999999999/x\""},
      // Ten requests at most: the ninth may send the client on, the tenth may not. The error names
      // the first request's method and the Location as written.
      {"NinthRequest",
       {"POST", api, "GET", "https://api.quillbay.com/r7", 8},
       302,
       "/r8",
       "GET",
       "https://api.quillbay.com/r8",
       false,
       true,
       ""},
      {"TenthRequest",
       {"POST", api, "GET", "https://api.quillbay.com/r8", 9},
       302,
       "/r9",
       "",
       "",
       false,
       false,
       "Post \"/r9\": stopped after 10 redirects"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::NextRequest next = http::Redirect(tc.hop, tc.status, tc.location);
    EXPECT_EQ(next.refused.Text(), tc.err);
    EXPECT_EQ(next.follow, !tc.url.empty());
    if (!next.follow) continue;
    EXPECT_EQ(next.method, tc.method);
    EXPECT_EQ(next.url, tc.url);
    EXPECT_EQ(next.keepBody, tc.keepBody);
    EXPECT_EQ(next.keepAuthorization, tc.keepAuthorization);
  }
}

}  // namespace
