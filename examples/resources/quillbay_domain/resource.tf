# Register a new domain with account credit, for two years.
resource "quillbay_domain" "shop" {
  domain = "example-shop.com"
  years  = 2
}

# A domain already in the account is adopted, not bought again. Its nameservers, transfer lock and
# automatic renewal are kept as configured; settings left out are only read.
resource "quillbay_domain" "main" {
  domain      = "example.com"
  nameservers = ["ns1.quillbay.net", "ns2.quillbay.net"]
  locked      = true
  auto_renew  = true
}
