// The model of quillbay_dns_record and the matching of its record in a zone. The API gives a
// record a new id whenever its name, value or priority changes and writes names and values in its
// own form (full names, final dots, quoted texts), so the resource finds its record again by id,
// then by content, and keeps the configured form of a name or value while the API's form means
// the same. Nothing here calls the API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/api.h"
#include "client/zone_writes.h"
#include "framework/diagnostics.h"
#include "framework/journal.h"
#include "framework/model.h"
#include "framework/types.h"

namespace provider {

struct dnsRecordModel {
  types::String ID, Domain, Name, Type, Value;
  types::Int64 TTL, Priority;
  types::Bool Simulated;
};
FRAMEWORK_MODEL(dnsRecordModel, (ID, "id"), (Domain, "domain"), (Name, "name"), (Type, "type"), (Value, "value"),
                (TTL, "ttl"), (Priority, "priority"), (Simulated, "simulated"))

// ---- matching ----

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

// Whether the plan keeps the record the prior state holds, for the API: the same zone, type,
// name, value and priority (and TTL when withTTL), whatever the notation. A state left without a
// record by a refused change keeps none.
bool keepsRecord(const dnsRecordModel& plan, const dnsRecordModel& prior, bool withTTL);

// A plan that changes the written form of the record alone (a relative name for the full one, a
// text without its quotes...), TTL included. Nothing is sent for it, so it only reads.
bool notationOnly(const dnsRecordModel& plan, const dnsRecordModel& prior);

// Whether the text is an IPv4 address in dotted decimal, or an IPv6 address, as the DNS standards
// write them and the API accepts them: strict dotted decimal (four parts, no leading zeros, no
// octal or hex), no zone on IPv6.
bool isIPv4Address(std::string_view s);
bool isIPv6Address(std::string_view s);

// ---- the model from and to the API ----

// The body of a create or change, from the planned model.
client::DNSRecordInput input(const dnsRecordModel& m);

// A refresh's model of the record found in the zone: the configured form of the name, the type and
// the value stays while it means the same as the API's.
void followRecord(dnsRecordModel& m, const client::DNSRecord& rec);

// The record of the zone listing with the id, read-only ones included; null when none has it.
const client::DNSRecord* recordWithID(const std::vector<client::DNSRecord>& zone, const std::string& id);

// The model of an imported record of the zone of domain, as the API writes it.
dnsRecordModel importedRecord(const client::DNSRecord& rec, const std::string& domain);

// The domain and the record id of an import id "domain/record_id", split at the first "/" (the
// record id keeps any later one); none when there is no "/" or either part is empty.
std::optional<std::pair<std::string, std::string>> splitImportID(std::string_view id);

// ---- the journal of creates ----

// A create as the journal keeps it: the zone and the record as sent.
nlohmann::json journalRequest(const std::string& domain, const client::DNSRecordInput& in);

// What an earlier run's create of the record left in its entry to settle from; a field of another
// type counts as absent.
client::RecordChange::Earlier earlierCreate(const framework::journal::Entry& e);

// ---- texts ----

// "www A 192.0.2.1", "@ MX 10 mail.example.com."
std::string describe(const dnsRecordModel& m);
std::string describe(const client::DNSRecord& r);

// Why the import of a read-only record is refused.
std::string readOnlyDetail(const std::string& domain, const std::string& id);

// The warning of a refresh that finds the model's record neither by its id nor by its content:
// it names the zone's writable records of its name and type, which the user may take over or
// delete (none when there are none).
void warnLost(const dnsRecordModel& m, const std::vector<client::DNSRecord>& zone, framework::Diagnostics& diags);

}  // namespace provider
