data "quillbay_domain_availability" "shop" {
  domain = "example-shop.com"
}

# Register the name. Some names can only be registered in QuillDesk: the plan stops then, before
# anything is bought.
resource "quillbay_domain" "shop" {
  domain = data.quillbay_domain_availability.shop.domain

  lifecycle {
    precondition {
      condition     = !data.quillbay_domain_availability.shop.panel_only
      error_message = "example-shop.com can only be registered in QuillDesk."
    }
  }
}

# A warning when the name is held by someone else. Once this configuration has registered it, the
# name is no longer available, and that is as it should be.
check "shop_is_free" {
  assert {
    condition     = data.quillbay_domain_availability.shop.available ? true : quillbay_domain.shop.registered_by_terraform
    error_message = "example-shop.com is ${data.quillbay_domain_availability.shop.status}: it cannot be registered."
  }
}

# The register price is only quoted while the name is free; the renewal price always is.
output "renewal" {
  value = "${data.quillbay_domain_availability.shop.renew_price} ${data.quillbay_domain_availability.shop.currency} a year"
}
