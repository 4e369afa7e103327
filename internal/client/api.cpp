#include "base/strings.h"
#include "client/client.h"

namespace client {
namespace {

using nlohmann::json;

// ---- Calls. ----

template <class T>
std::pair<T, Error> call(const Client& c, const Context& ctx, const std::string& method, const std::string& path,
                         const Query& query, const std::optional<json>& body, const std::string& key,
                         const Client::CallOptions& opts = {}) {
  T out{};
  auto [res, err] = c.doWith(opts, ctx, method, path, query, body, key, Into(out));
  if constexpr (requires { out.Simulated; }) {
    // A simulation told by the header wins over the body's flag.
    if (!err && res.Simulated) out.Simulated = true;
  }
  return {std::move(out), err};
}

template <class T>
std::pair<std::vector<T>, Error> listAll(const Client& c, const Context& ctx, const std::string& path,
                                         const Query& query) {
  std::vector<T> out;
  Error err = c.ListAll(ctx, path, query, [&out](const json& page) -> Error {
    if (page.is_discarded()) return decode::EndOfInput();
    std::vector<T> items;
    if (auto derr = decode::Into(page, items)) return derr;
    if (out.empty()) {
      out = std::move(items);
    } else {
      out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    return Error();
  });
  return {std::move(out), err};
}

std::string serverPath(int64_t id) { return "/v1/servers/" + std::to_string(id); }
std::string domainPath(const std::string& name) { return "/v1/domains/" + esc(name); }

// A domain name or record id that escapes to nothing, ".", or ".." would change what the path
// names: "/v1/domains/" is the list of domains, servers that merge slashes read "/v1/domains//dns"
// as another endpoint, and a server or proxy that resolves dot segments turns
// "DELETE /v1/domains/x/dns/.." into "DELETE /v1/domains/x". Such a call is refused before it is
// sent.
Error pathSegmentError(const std::string& escaped, std::string_view what) {
  if (escaped.empty()) return base::NewError("Quillbay API: the " + std::string(what) + " is empty");
  if (escaped == "." || escaped == "..")
    return base::NewError("Quillbay API: the " + std::string(what) + " \"" + escaped +
                          "\" cannot be part of a request path");
  return Error();
}
Error badName(std::string_view name, std::string_view what) { return pathSegmentError(esc(name), what); }
Error badRecordID(std::string_view id) { return pathSegmentError(escapeSegment(id), "DNS record id"); }

json recordBody(const DNSRecordInput& in) {
  return json{{"name", in.Name}, {"type", in.Type}, {"value", in.Value}, {"ttl", in.TTL}, {"priority", in.Priority}};
}

Error onlyError(const std::pair<Result, Error>& r) { return r.second; }

// Answers that are only a wrapper around one value.
struct timezoneAnswer {
  std::optional<std::string> Timezone;
  std::vector<std::string> Available;
};
struct reverseDNSEntry {
  std::string IP;
  std::optional<std::string> Hostname;
};
struct reverseDNSAnswer {
  std::vector<reverseDNSEntry> Records;
};
struct nameserversAnswer {
  std::vector<std::string> Nameservers;
};
struct lockAnswer {
  bool Locked = false;
};
const char* recordName(const timezoneAnswer&) { return "timezoneAnswer"; }
const char* recordName(const reverseDNSEntry&) { return "reverseDNSEntry"; }
const char* recordName(const reverseDNSAnswer&) { return "reverseDNSAnswer"; }
const char* recordName(const nameserversAnswer&) { return "nameserversAnswer"; }
const char* recordName(const lockAnswer&) { return "lockAnswer"; }
// clang-format off
template <class F> void fields(timezoneAnswer& v, F&& f) { f("timezone", v.Timezone); f("available", v.Available); }
template <class F> void fields(reverseDNSEntry& v, F&& f) { f("ip", v.IP); f("hostname", v.Hostname); }
template <class F> void fields(reverseDNSAnswer& v, F&& f) { f("records", v.Records); }
template <class F> void fields(nameserversAnswer& v, F&& f) { f("nameservers", v.Nameservers); }
template <class F> void fields(lockAnswer& v, F&& f) { f("locked", v.Locked); }
// clang-format on

}  // namespace

std::string escapeSegment(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string NormalName(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

std::string esc(std::string_view name) { return escapeSegment(base::ToLower(base::TrimSpace(name))); }

Query currencyQuery(const std::string& currency) {
  Query q;
  if (!currency.empty()) q["currency"] = {currency};
  return q;
}

// ---- Catalog. ----

std::pair<std::vector<client::Product>, Error> Client::Products(const Context& ctx, const std::string& currency) const {
  return listAll<client::Product>(*this, ctx, "/v1/catalog/products", currencyQuery(currency));
}

std::pair<ProductDetail, Error> Client::Product(const Context& ctx, int64_t id, const std::string& currency) const {
  return call<ProductDetail>(*this, ctx, "GET", "/v1/catalog/products/" + std::to_string(id), currencyQuery(currency),
                             std::nullopt, "");
}

std::pair<std::vector<client::TLD>, Error> Client::TLDs(const Context& ctx, const std::string& extension,
                                                        const std::string& currency) const {
  Query q = currencyQuery(currency);
  if (!extension.empty()) q["extension"] = {extension};
  return listAll<client::TLD>(*this, ctx, "/v1/catalog/tlds", q);
}

std::pair<client::Availability, Error> Client::Availability(const Context& ctx, const std::string& domain) const {
  Query q{{"domain", {base::ToLower(base::TrimSpace(domain))}}};
  return call<client::Availability>(*this, ctx, "GET", "/v1/domains/availability", q, std::nullopt, "",
                                    {.own = shared_ ? shared_->availabilityPace.get() : nullptr});
}

bool Client::AvailabilityPaced() const { return shared_ && shared_->availabilityPace->On(); }

bool Client::Paced() const { return shared_ && shared_->pace->On(); }

std::pair<std::shared_ptr<const ProductDetail>, Error> Client::SharedProduct(const Context& ctx, int64_t id,
                                                                             const Catalog::Read& how) const {
  auto makeFetch = [&]() -> Catalog::Fetch<ProductDetail> {
    return [self = readsOnly(), id](const Context& readCtx) { return self->Product(readCtx, id, ""); };
  };
  if (!shared_) return Catalog::ReadAlone(ctx, how, makeFetch());
  return shared_->catalog->Product(ctx, id, how, makeFetch);
}

std::pair<std::shared_ptr<const std::vector<TLD>>, Error> Client::SharedTLDs(const Context& ctx,
                                                                             const Catalog::Read& how) const {
  auto makeFetch = [&]() -> Catalog::Fetch<std::vector<TLD>> {
    return [self = readsOnly()](const Context& readCtx) { return self->TLDs(readCtx, "", ""); };
  };
  if (!shared_) return Catalog::ReadAlone(ctx, how, makeFetch());
  return shared_->catalog->TLDs(ctx, how, makeFetch);
}

// ---- Servers. ----

std::pair<std::vector<client::Server>, Error> Client::Servers(const Context& ctx, const std::string& status) const {
  Query q;
  if (!status.empty()) q["status"] = {status};
  return listAll<client::Server>(*this, ctx, "/v1/servers", q);
}

std::pair<client::Server, Error> Client::Server(const Context& ctx, int64_t id) const {
  return call<client::Server>(*this, ctx, "GET", serverPath(id), Query{}, std::nullopt, "");
}

std::pair<client::Purchase, Error> Client::Purchase(const Context& ctx, const nlohmann::json& body,
                                                    const std::string& key, Duration inFlightWait) const {
  return call<client::Purchase>(*this, ctx, "POST", "/v1/services/purchase", Query{}, body, key,
                                {.priority = Priority::Paid, .inFlightWait = inFlightWait});
}

std::pair<PowerAction, Error> Client::Power(const Context& ctx, int64_t id, const std::string& action) const {
  return call<PowerAction>(*this, ctx, "POST", serverPath(id) + "/" + action, Query{}, std::nullopt,
                           NewIdempotencyKey());
}

std::tuple<std::string, std::vector<std::string>, Error> Client::Timezone(const Context& ctx, int64_t id) const {
  auto [answer, err] = call<timezoneAnswer>(*this, ctx, "GET", serverPath(id) + "/timezone", Query{}, std::nullopt, "");
  return {answer.Timezone.value_or(""), std::move(answer.Available), err};
}

std::pair<PowerAction, Error> Client::SetTimezone(const Context& ctx, int64_t id, const std::string& timezone) const {
  return call<PowerAction>(*this, ctx, "PUT", serverPath(id) + "/timezone", Query{}, json{{"timezone", timezone}}, "");
}

std::pair<std::map<std::string, std::string>, Error> Client::ReverseDNS(const Context& ctx, int64_t id) const {
  auto [answer, err] =
      call<reverseDNSAnswer>(*this, ctx, "GET", serverPath(id) + "/reverse-dns", Query{}, std::nullopt, "");
  std::map<std::string, std::string> out;
  for (auto& r : answer.Records) out[r.IP] = r.Hostname.value_or("");
  return {std::move(out), err};
}

Error Client::SetReverseDNS(const Context& ctx, int64_t id, const std::map<std::string, std::string>& records) const {
  // An empty map goes as null, as a nil list does in Go; callers send at least one entry.
  json list = nullptr;
  for (const auto& [ip, host] : records) list.push_back(json{{"ip", ip}, {"hostname", host}});
  return onlyError(Do(ctx, "PUT", serverPath(id) + "/reverse-dns", Query{}, json{{"records", list}}, ""));
}

// ---- Domains and DNS. ----

std::pair<client::Domain, Error> Client::Domain(const Context& ctx, const std::string& name) const {
  if (auto err = badName(name, "domain name")) return {client::Domain{}, err};
  return call<client::Domain>(*this, ctx, "GET", domainPath(name), Query{}, std::nullopt, "");
}

std::pair<Registration, Error> Client::Register(const Context& ctx, const nlohmann::json& body, const std::string& key,
                                                Duration inFlightWait) const {
  return call<Registration>(*this, ctx, "POST", "/v1/domains/register", Query{}, body, key,
                            {.priority = Priority::Paid, .inFlightWait = inFlightWait});
}

std::pair<std::vector<std::string>, Error> Client::Nameservers(const Context& ctx, const std::string& name) const {
  if (auto err = badName(name, "domain name")) return {std::vector<std::string>{}, err};
  auto [answer, err] =
      call<nameserversAnswer>(*this, ctx, "GET", domainPath(name) + "/nameservers", Query{}, std::nullopt, "");
  return {std::move(answer.Nameservers), err};
}

Error Client::SetNameservers(const Context& ctx, const std::string& name,
                             const std::vector<std::string>& nameservers) const {
  if (auto err = badName(name, "domain name")) return err;
  return onlyError(Do(ctx, "PUT", domainPath(name) + "/nameservers", Query{}, json{{"nameservers", nameservers}}, ""));
}

std::pair<bool, Error> Client::Lock(const Context& ctx, const std::string& name) const {
  if (auto err = badName(name, "domain name")) return {false, err};
  auto [answer, err] = call<lockAnswer>(*this, ctx, "GET", domainPath(name) + "/lock", Query{}, std::nullopt, "");
  return {answer.Locked, err};
}

Error Client::SetLock(const Context& ctx, const std::string& name, bool locked) const {
  if (auto err = badName(name, "domain name")) return err;
  return onlyError(Do(ctx, "PUT", domainPath(name) + "/lock", Query{}, json{{"locked", locked}}, ""));
}

Error Client::SetAutoRenew(const Context& ctx, const std::string& name, bool on) const {
  if (auto err = badName(name, "domain name")) return err;
  return onlyError(Do(ctx, "PUT", domainPath(name) + "/auto-renew", Query{}, json{{"auto_renew", on}}, ""));
}

std::pair<std::vector<DNSRecord>, Error> Client::DNSRecords(const Context& ctx, const std::string& domain) const {
  if (auto err = badName(domain, "domain name")) return {std::vector<DNSRecord>{}, err};
  return call<std::vector<DNSRecord>>(*this, ctx, "GET", domainPath(domain) + "/dns", Query{}, std::nullopt, "");
}

std::pair<ZoneReader::Listing, Error> Client::SharedDNSRecords(const Context& ctx, const std::string& domain) const {
  if (auto err = badName(domain, "domain name")) return {nullptr, err};
  if (!shared_) {
    auto [records, err] = DNSRecords(ctx, domain);
    if (err) return {nullptr, err};
    return {std::make_shared<const std::vector<DNSRecord>>(std::move(records)), Error()};
  }
  return shared_->zones->Read(ctx, esc(domain), [&]() -> ZoneReader::Fetch {
    return [self = readsOnly(), domain](const Context& listingCtx) { return self->DNSRecords(listingCtx, domain); };
  });
}

// A write to a zone, whatever its outcome (a write without an answer may still have been made),
// makes later shared reads of that zone list it again.
void Client::wroteZone(const std::string& domain) const {
  if (shared_) shared_->zones->Invalidate(esc(domain));
}

std::pair<DNSRecord, Error> Client::CreateDNSRecord(const Context& ctx, const std::string& domain,
                                                    const DNSRecordInput& input) const {
  if (auto err = badName(domain, "domain name")) return {DNSRecord{}, err};
  auto out = call<DNSRecord>(*this, ctx, "POST", domainPath(domain) + "/dns", Query{}, recordBody(input), "");
  wroteZone(domain);
  return out;
}

std::pair<DNSRecord, Error> Client::UpdateDNSRecord(const Context& ctx, const std::string& domain,
                                                    const std::string& id, const DNSRecordInput& input) const {
  if (auto err = badName(domain, "domain name")) return {DNSRecord{}, err};
  if (auto err = badRecordID(id)) return {DNSRecord{}, err};
  auto out = call<DNSRecord>(*this, ctx, "PUT", domainPath(domain) + "/dns/" + escapeSegment(id), Query{},
                             recordBody(input), "");
  wroteZone(domain);
  return out;
}

Error Client::DeleteDNSRecord(const Context& ctx, const std::string& domain, const std::string& id) const {
  if (auto err = badName(domain, "domain name")) return err;
  if (auto err = badRecordID(id)) return err;
  Error err = onlyError(Do(ctx, "DELETE", domainPath(domain) + "/dns/" + escapeSegment(id), Query{}, std::nullopt, ""));
  wroteZone(domain);
  if (IsNotFound(err)) return Error();
  return err;
}

std::pair<RecordChangeResult, Error> Client::ChangeDNSRecord(const Context& ctx, const std::string& domain,
                                                             RecordChange change) const {
  if (auto err = badName(domain, "domain name")) return {RecordChangeResult{}, err};
  if (!shared_) return ZoneWrites(ZoneWrites::Timing{{}, {}}).Change(ctx, *this, domain, std::move(change));
  return shared_->writes->Change(ctx, *this, domain, std::move(change));
}

}  // namespace client
