#include "client/http/redirect.h"

#include "base/strings.h"
#include "client/url.h"

namespace client::http {

RedirectDecision CheckRedirect(const std::string& firstURL, const std::string& nextURL) {
  RedirectDecision d;
  auto [first, firstErr] = ParseURL(firstURL);
  auto [next, nextErr] = ParseURL(nextURL);
  if (firstErr || nextErr) {
    d.refused = base::NewError("cannot follow the redirect: the address cannot be read");
    return d;
  }
  if (first.scheme == "https" && next.scheme != "https") {
    d.refused = base::NewError("refusing to follow a redirect from https to " + next.scheme);
    return d;
  }
  // The key goes to the origin it was configured for and nowhere else: not to another host, not
  // to another port of the same host (another service), and not over another scheme.
  d.keepAuthorization = first.scheme == next.scheme && base::AsciiEqualFold(first.host, next.host) &&
                        first.EffectivePort() == next.EffectivePort();
  return d;
}

NextRequest Redirect(const Hop& hop, int status, std::string_view location) {
  NextRequest n;
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (!redirect || location.empty()) return n;
  auto [from, fromErr] = ParseURL(hop.url);
  auto [next, nextErr] = fromErr ? std::make_pair(std::string(), fromErr) : ResolveURL(from, location);
  if (nextErr) {
    n.refused = base::NewError(RequestPrefix(hop.method, hop.url) + "failed to parse Location header \"" +
                               std::string(location) + "\"");
    return n;
  }
  // The tenth request may not send the client on. The error names the first request's method and
  // the Location as written.
  if (hop.before + 1 == kMaxRedirects) {
    n.refused = base::NewError(RequestPrefix(hop.firstMethod, location) + "stopped after 10 redirects");
    return n;
  }
  RedirectDecision decision = CheckRedirect(std::string(hop.firstURL), next);
  if (decision.refused) {
    n.refused = base::Wrap(RequestPrefix(hop.method, next), decision.refused);
    return n;
  }
  n.follow = true;
  n.keepAuthorization = decision.keepAuthorization;
  n.keepBody = status == 307 || status == 308;
  n.method = n.keepBody || hop.method == "GET" || hop.method == "HEAD" ? std::string(hop.method) : "GET";
  n.url = std::move(next);
  return n;
}

std::string RequestPrefix(std::string_view method, std::string_view url) {
  // Go writes the operation as "Get", "Post", ...
  std::string op = base::AsciiLower(method);
  if (!op.empty()) op[0] = method[0];
  return op + " \"" + std::string(url) + "\": ";
}

}  // namespace client::http
