// The redirect rule, a pure function: what the client does after an answer, from the request
// that got it, the answer's status and Location, and how many requests went before. It is Go's
// rule (redirectBehavior and the checks of http.Client) with two refusals of our own: the key
// stays at the API's origin, and a redirect from https to http is refused, so that the key never
// leaves the API and never travels in clear text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace client::http {

// As Go's client: ten requests at most.
constexpr int kMaxRedirects = 10;

// Whether a redirect from the request's first URL to next may be followed, and whether the
// Authorization header may go along. Refuses (with an error) a move from https to http and a
// URL that cannot be parsed.
struct RedirectDecision {
  base::Error refused;
  bool keepAuthorization = false;
};
RedirectDecision CheckRedirect(const std::string& firstURL, const std::string& nextURL);

// The request an answer came to.
struct Hop {
  // The caller's request.
  std::string_view firstMethod, firstURL;
  // The one that got the answer: the first, or one a redirect asked for.
  std::string_view method, url;
  // How many requests went before this one.
  int before = 0;
};

struct NextRequest {
  // No redirect to follow: the answer is the request's (unless refused is set).
  bool follow = false;
  // The redirect cannot be followed; the text names the request as Go's errors do.
  base::Error refused;
  std::string method, url;
  // 307 and 308 keep the method and the body; 301, 302 and 303 turn any method but GET and HEAD
  // into a GET, and drop the body.
  bool keepBody = false;
  // The key goes along only to the first URL's origin.
  bool keepAuthorization = false;
};

// What follows an answer of status with the given Location (empty: none) to hop.
NextRequest Redirect(const Hop& hop, int status, std::string_view location);

// "Get \"https://api.quillbay.com/v1/x\": ": how Go begins the error of a request.
std::string RequestPrefix(std::string_view method, std::string_view url);

}  // namespace client::http
