data "quillbay_domain_availability" "shop" {
  domain = "example-shop.com"
}

# Register the name only when it is free; otherwise the plan stops with a clear message.
resource "quillbay_domain" "shop" {
  domain = data.quillbay_domain_availability.shop.domain

  lifecycle {
    precondition {
      condition     = data.quillbay_domain_availability.shop.available
      error_message = "example-shop.com is ${data.quillbay_domain_availability.shop.status}."
    }
  }
}

output "first_year" {
  value = "${data.quillbay_domain_availability.shop.register_price} ${data.quillbay_domain_availability.shop.currency}"
}
