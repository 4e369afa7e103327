# The mail servers of a domain: the MX records of the domain itself.
data "quillbay_dns_records" "mail" {
  domain = "example.com"
  name   = "@"
  type   = "MX"
}

output "mail_servers" {
  value = [for r in data.quillbay_dns_records.mail.records : "${r.priority} ${r.value}"]
}

# Adopt every record of the zone that can be managed, in one import block (Terraform 1.7 or
# later). The read-only records (the zone's SOA and NS records) are left out: the API does not let
# anyone change them.
data "quillbay_dns_records" "zone" {
  domain = "example.com"
}

locals {
  records = { for r in data.quillbay_dns_records.zone.records : r.id => r if !r.read_only }
}

import {
  for_each = local.records
  to       = quillbay_dns_record.zone[each.key]
  id       = "example.com/${each.key}"
}

resource "quillbay_dns_record" "zone" {
  for_each = local.records

  domain   = "example.com"
  name     = each.value.name
  type     = each.value.type
  value    = each.value.value
  ttl      = each.value.ttl
  priority = each.value.priority
}
