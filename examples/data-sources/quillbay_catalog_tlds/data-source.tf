# The price list of one extension, in US dollars.
data "quillbay_catalog_tlds" "com" {
  extension = ".com"
  currency  = "USD"
}

locals {
  com = one(data.quillbay_catalog_tlds.com.tlds)
}

output "com_prices" {
  value = {
    register_1_year = local.com.register["1"]
    renew_1_year    = local.com.renew["1"]
    dns_management  = local.com.dns_management
  }
}
