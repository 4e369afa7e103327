#include "client/transport.h"

#include "client/curl_lib.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace client {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string headerValue(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return std::string();
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Go writes the operation of a failed request as "Get", "Post", ...
std::string operation(const std::string& method) {
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] += 'a' - 'A';
  }
  return op;
}

std::string prefix(const std::string& method, const std::string& url) {
  return operation(method) + " \"" + url + "\": ";
}

// Every function below runs only once Load has succeeded (Send and CheckRedirect check it).
const curl::Lib& lib() { return *curl::Load(); }

// The DNS and TLS session caches shared by every slot of one HTTPClient.
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    handle = lib().share_init();
    lib().share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    lib().share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    lib().share_setopt(handle, CURLSHOPT_USERDATA, this);
    lib().share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lib().share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { lib().share_cleanup(handle); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

// One transfer at a time: the multi handle lets a cancellation wake the waiting thread at once
// (curl_multi_wakeup), and it keeps the connections of the easy handle for the next call.
struct Slot {
  std::shared_ptr<Share> share;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  explicit Slot(std::shared_ptr<Share> s) : share(std::move(s)) {
    multi = lib().multi_init();
    easy = lib().easy_init();
  }
  ~Slot() {
    lib().easy_cleanup(easy);
    lib().multi_cleanup(multi);
  }
};

constexpr size_t kMaxIdleSlots = 32;
constexpr int kMaxRedirects = 10;

struct Received {
  std::vector<Header> headers;
  std::string body;
  size_t limit = 0;
  bool truncated = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  // Each response (an interim 1xx or a redirect's) starts with its status line.
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trimOWS(line.substr(0, colon));
  std::string_view value = trimOWS(line.substr(colon + 1));
  if (equalFold(name, "Content-Length")) {
    char* end = nullptr;
    std::string digits(value);
    unsigned long long n = std::strtoull(digits.c_str(), &end, 10);
    if (end != digits.c_str()) r->body.reserve(std::min<unsigned long long>(n, r->limit));
  }
  r->headers.push_back({std::string(name), std::string(value)});
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  size_t len = size * count;
  size_t room = r->limit - r->body.size();
  if (len > room) {
    // Keep what fits and stop reading: the rest stays unread.
    r->body.append(data, room);
    r->truncated = true;
    return 0;
  }
  r->body.append(data, len);
  return len;
}

struct Hop {
  int status = 0;
  Received received;
  std::string redirectURL;
  Error err;
};

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { lib().slist_free_all(list); }
  void add(const std::string& line) { list = lib().slist_append(list, line.c_str()); }
};

Hop transfer(Slot& slot, const Context& ctx, const std::string& method, const std::string& url,
             const std::vector<Header>& headers, const std::optional<std::string_view>& body, size_t maxBody,
             long timeoutMs, Duration limit) {
  Hop hop;
  hop.received.limit = maxBody;
  CURL* e = slot.easy;
  lib().easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {0};

  CurlList list;
  for (const auto& h : headers) {
    // "Name:" with nothing after it makes libcurl leave the header out, which is what Go does
    // with an empty User-Agent (the only header of ours that can be empty).
    if (h.value.empty()) {
      list.add(h.name + ":");
    } else {
      list.add(h.name + ": " + h.value);
    }
  }
  if (!body) list.add("Content-Type:");
  list.add("Expect:");

  lib().easy_setopt(e, CURLOPT_URL, url.c_str());
  lib().easy_setopt(e, CURLOPT_SHARE, slot.share->handle);
  lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  lib().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // As Go's transport: ask for gzip and hand back the decoded body (the size limit applies to it).
  lib().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  lib().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  lib().easy_setopt(e, CURLOPT_HTTPHEADER, list.list);
  lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  lib().easy_setopt(e, CURLOPT_HEADERDATA, &hop.received);
  lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  lib().easy_setopt(e, CURLOPT_WRITEDATA, &hop.received);
  lib().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (timeoutMs > 0) lib().easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);

  if (method == "GET") {
    lib().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    lib().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (body || method == "POST" || method == "PUT" || method == "PATCH") {
    // Like Go, a POST or PUT without a body still says Content-Length: 0. The bytes outlive
    // the transfer, so libcurl need not copy them.
    lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body->size() : 0));
    lib().easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
    if (method != "POST") lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  lib().multi_add_handle(slot.multi, e);
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool canceled = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = lib().multi_perform(slot.multi, &running);
    if (mc != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = lib().multi_info_read(slot.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    // libcurl shortens the wait to its own timers; a cancellation wakes it through
    // curl_multi_wakeup.
    mc = lib().multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  // Removing an unfinished transfer closes its connection, so nothing half-read is reused.
  lib().multi_remove_handle(slot.multi, e);

  std::string pre = prefix(method, url);
  if (canceled) {
    hop.err = base::Wrap(pre, ctx.Err());
    return hop;
  }
  if (mc != CURLM_OK) {
    hop.err = base::NewError(pre + lib().multi_strerror(mc));
    return hop;
  }
  if (result == CURLE_WRITE_ERROR && hop.received.truncated) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    hop.err = base::NewError(pre + "request timed out after " + base::FormatDuration(limit));
    return hop;
  }
  if (result != CURLE_OK) {
    std::string text = lib().easy_strerror(result);
    if (errbuf[0] != 0) text += std::string(": ") + errbuf;
    hop.err = base::NewError(pre + text);
    return hop;
  }
  long status = 0;
  lib().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  hop.status = int(status);
  char* next = nullptr;
  if (lib().easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
    hop.redirectURL = next;
  }
  return hop;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct URLParts {
  std::string scheme, host, port;
  bool ok = false;
};

URLParts parseURL(const std::string& url) {
  URLParts parts;
  CURLU* u = lib().url();
  if (lib().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // The port as written, or the scheme's default one: https://h and https://h:443 are one origin.
    if (lib().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        lib().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.scheme = scheme;
      parts.host = host;
      parts.port = port;
      parts.ok = true;
    }
    lib().free(scheme);
    lib().free(host);
    lib().free(port);
  }
  lib().url_cleanup(u);
  return parts;
}

}  // namespace

struct HTTPClient::Pool {
  // Made with the first transfer, once libcurl is loaded.
  std::shared_ptr<Share> share;
  std::mutex mu;
  std::vector<std::shared_ptr<Slot>> idle;

  std::shared_ptr<Slot> take() {
    std::shared_ptr<Share> s;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
      if (!share) share = std::make_shared<Share>();
      s = share;
    }
    return std::make_shared<Slot>(std::move(s));
  }

  void give(std::shared_ptr<Slot> slot) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(slot));
  }
};

HTTPClient::HTTPClient() : pool_(std::make_shared<Pool>()) {}

HTTPClient::~HTTPClient() = default;

std::string HTTPResponse::Get(std::string_view name) const { return headerValue(headers, name); }

std::pair<HTTPResponse, Error> HTTPClient::Send(const Context& ctx, const HTTPRequest& req) const {
  std::string why;
  if (!curl::Load(&why)) return {HTTPResponse{}, base::NewError(prefix(req.method, req.url) + why)};
  for (const auto& h : req.headers) {
    if (!ValidHeaderValue(h.value)) return {HTTPResponse{}, InvalidHeaderError(h.name)};
  }
  if (ctx.Done()) return {HTTPResponse{}, base::Wrap(prefix(req.method, req.url), ctx.Err())};

  using Clock = std::chrono::steady_clock;
  const bool limited = Timeout > Duration::zero();
  const Clock::time_point deadline = limited ? Clock::now() + Timeout : Clock::time_point::max();

  std::shared_ptr<Slot> slot = pool_->take();
  // The slot stays alive for as long as this callback may still run.
  Context::Registration wake = ctx.OnDone([slot] { lib().multi_wakeup(slot->multi); });

  std::string method = req.method;
  std::string url = req.url;
  std::vector<Header> headers = req.headers;
  std::optional<std::string_view> body = req.body;
  std::pair<HTTPResponse, Error> out;
  for (int redirects = 0;; ++redirects) {
    long timeoutMs = 0;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        out.second = base::NewError(prefix(method, url) + "request timed out after " + base::FormatDuration(Timeout));
        break;
      }
      timeoutMs = long(left.count());
    }
    Hop hop = transfer(*slot, ctx, method, url, headers, body, req.maxBodyBytes, timeoutMs, Timeout);
    if (hop.err) {
      out.second = hop.err;
      break;
    }
    if (!isRedirect(hop.status) || hop.redirectURL.empty() || headerValue(hop.received.headers, "Location").empty()) {
      out.first.status = hop.status;
      out.first.headers = std::move(hop.received.headers);
      out.first.body = std::move(hop.received.body);
      out.first.truncated = hop.received.truncated;
      break;
    }
    if (redirects == kMaxRedirects) {
      out.second = base::NewError(prefix(method, hop.redirectURL) + "stopped after 10 redirects");
      break;
    }
    RedirectDecision decision = CheckRedirect(req.url, hop.redirectURL);
    if (decision.refused) {
      out.second = base::Wrap(prefix(method, hop.redirectURL), decision.refused);
      break;
    }
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
    }
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const Header& h) {
                                   return (equalFold(h.name, "Authorization") && !decision.keepAuthorization) ||
                                          (equalFold(h.name, "Content-Type") && !body);
                                 }),
                  headers.end());
    if (decision.keepAuthorization) {
      // Back on the first host after a detour: the key goes along again, as Go does.
      bool has = std::any_of(headers.begin(), headers.end(),
                             [](const Header& h) { return equalFold(h.name, "Authorization"); });
      if (!has) {
        for (const auto& h : req.headers) {
          if (equalFold(h.name, "Authorization")) headers.push_back(h);
        }
      }
    }
    url = hop.redirectURL;
  }
  wake.Reset();
  pool_->give(std::move(slot));
  return out;
}

bool HTTPClient::Available(std::string* why) { return curl::Load(why) != nullptr; }

RedirectDecision CheckRedirect(const std::string& firstURL, const std::string& nextURL) {
  RedirectDecision d;
  std::string why;
  if (!curl::Load(&why)) {
    d.refused = base::NewError(why);
    return d;
  }
  URLParts first = parseURL(firstURL);
  URLParts next = parseURL(nextURL);
  if (!first.ok || !next.ok) {
    d.refused = base::NewError("cannot follow the redirect: the address cannot be read");
    return d;
  }
  if (equalFold(first.scheme, "https") && !equalFold(next.scheme, "https")) {
    d.refused = base::NewError("refusing to follow a redirect from https to " + next.scheme);
    return d;
  }
  // The key goes to the origin it was configured for and nowhere else: not to another host, not
  // to another port of the same host (another service), and not over another scheme.
  d.keepAuthorization =
      equalFold(first.scheme, next.scheme) && equalFold(first.host, next.host) && first.port == next.port;
  return d;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Error InvalidHeaderError(std::string_view name) {
  return base::NewError("Quillbay API: invalid header field value for \"" + std::string(name) + "\"");
}

std::string_view StatusText(int code) {
  // clang-format off
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
  // clang-format on
}

}  // namespace client
