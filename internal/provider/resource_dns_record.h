// quillbay_dns_record: one record of a domain's DNS zone.
//
// The resource's pieces, each in a file of its own: the object and its operations
// (resource_dns_record.cpp), the schema (resource_dns_record_schema.cpp), the model with the
// matching of its record in a zone (dns_record_model.h), and its writes to the zone with the
// journal of creates (dns_record_writes.h).
#pragma once

#include <memory>

#include "framework/resource.h"
#include "framework/schema.h"

namespace provider {

std::unique_ptr<framework::Resource> NewDNSRecordResource();

// The resource's schema.
framework::Schema dnsRecordSchema();

}  // namespace provider
