# The domain itself (@) and www point at the web server.
resource "quillbay_dns_record" "apex" {
  domain = "example.com"
  name   = "@"
  type   = "A"
  value  = "203.0.113.10"
}

resource "quillbay_dns_record" "www" {
  domain = "example.com"
  name   = "www"
  type   = "CNAME"
  value  = "example.com."
  ttl    = 3600
}

# Mail goes to mail.example.com; the lower priority is tried first.
resource "quillbay_dns_record" "mx" {
  domain   = "example.com"
  name     = "@"
  type     = "MX"
  value    = "mail.example.com."
  priority = 10
}

resource "quillbay_dns_record" "spf" {
  domain = "example.com"
  name   = "@"
  type   = "TXT"
  value  = "v=spf1 mx -all"
}
