// quillbay_dns_record: one record of a domain's DNS zone. The API gives a record a new id
// whenever its name, value or priority changes and writes names and values in its own form (full
// names, final dots, quoted texts), so the resource finds its record again by id, then by content,
// and keeps the configured form of a name or value while the API's form means the same.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/api.h"
#include "framework/model.h"
#include "framework/resource.h"
#include "framework/types.h"

namespace provider {

struct dnsRecordModel {
  types::String ID, Domain, Name, Type, Value;
  types::Int64 TTL, Priority;
  types::Bool Simulated;
};
FRAMEWORK_MODEL(dnsRecordModel, (ID, "id"), (Domain, "domain"), (Name, "name"), (Type, "type"), (Value, "value"),
                (TTL, "ttl"), (Priority, "priority"), (Simulated, "simulated"))

std::unique_ptr<framework::Resource> NewDNSRecordResource();

// The model's record in a zone listing: the first with the model's id (read-only ones included),
// else the first writable one of the same content; none when neither exists.
std::optional<client::DNSRecord> findRecord(const std::vector<client::DNSRecord>& zone, const dnsRecordModel& m);

// Whether two record names denote the same name in the zone of domain ("www", "WWW",
// "www.example.com." are one name; "", "@" and "example.com" are the apex).
bool sameRecordName(std::string_view a, std::string_view b, std::string_view domain);

// The form in which sameRecordName compares a name of the zone of domain: lower case, relative
// to the zone ("www"), "@" for the apex.
std::string relativeRecordName(std::string_view name, std::string_view domain);

// Whether two values of a record of the type are the same record value (one address in two
// text forms, a host name with and without its final dot, a text with and without its quotes...).
bool sameRecordValue(std::string_view type, std::string_view a, std::string_view b);

// Whether r is a writable record of the name and type the model describes.
bool sameNameAndType(const client::DNSRecord& r, const dnsRecordModel& m);

// Whether the record holds what the model describes, as a refresh looks for it when the id
// is gone: a writable record of the same type, name, value and priority, and TTL when withTTL
// is set.
bool sameContent(const client::DNSRecord& r, const dnsRecordModel& m, bool withTTL = false);

// The domain and the record id of an import id "domain/record_id", split at the first "/" (the
// record id keeps any later one); none when there is no "/" or either part is empty.
std::optional<std::pair<std::string, std::string>> splitImportID(std::string_view id);

// The body of a create or change, from the planned model.
client::DNSRecordInput input(const dnsRecordModel& m);

}  // namespace provider
