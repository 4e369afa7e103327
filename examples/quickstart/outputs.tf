output "server" {
  description = "The new server."
  value = {
    id               = quillbay_vps.web.id
    ip               = quillbay_vps.web.ip
    plan             = quillbay_vps.web.product
    operating_system = quillbay_vps.web.operating_system
    status           = quillbay_vps.web.status
  }
}

output "domain" {
  description = "The registered domain."
  value = {
    name       = quillbay_domain.site.id
    status     = quillbay_domain.site.status
    expires_at = quillbay_domain.site.expires_at
  }
}

output "dns_records" {
  description = "The records of the zone that this configuration manages."
  value       = { for k, r in quillbay_dns_record.site : k => "${r.name} ${r.type} ${r.value}" }
}

output "prices" {
  description = "What the server and the domain cost."
  value = {
    server = "${local.cycle.price} ${local.plan.currency} ${var.billing_cycle}, setup fee ${local.cycle.setup_fee}"
    domain = "${one(data.quillbay_catalog_tlds.site.tlds).register["1"]} ${one(data.quillbay_catalog_tlds.site.tlds).currency} for the first year"
  }
}
