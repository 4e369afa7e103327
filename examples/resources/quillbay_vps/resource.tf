# Buy a new server with account credit. The product, billing cycle and option ids come from the
# quillbay_catalog_products and quillbay_catalog_product data sources. They only matter for the
# purchase: changing them later fails the plan instead of buying a second server.
resource "quillbay_vps" "web" {
  product_id    = 101 # VPS Start
  billing_cycle = "monthly"
  config_options = {
    "11" = 112 # Operating system: Debian 12
    "12" = 123 # Data center: Lisbon
  }
  promo_code = "WELCOME10"

  timezone = "Europe/Lisbon"
}

# Manage a server the account already has: nothing is bought. Its power state, time zone and
# the reverse DNS names listed here are kept as configured.
resource "quillbay_vps" "mail" {
  server_id   = 1001
  power_state = "running"
  timezone    = "UTC"
  reverse_dns = {
    "203.0.113.10" = "mail.example.com"
  }
}
