# ---- What is for sale ----

data "quillbay_catalog_products" "vps" {
  kind = "vps"
}

locals {
  plans = { for p in data.quillbay_catalog_products.vps.products : p.name => p if p.purchasable }
  plan  = local.plans[var.plan]
}

data "quillbay_catalog_product" "vps" {
  id = local.plan.id
}

locals {
  cycle = one([for c in data.quillbay_catalog_product.vps.billing_cycles : c if c.billing_cycle == var.billing_cycle])

  # Every option at its default choice, except the operating system, picked by name.
  config_options = {
    for o in data.quillbay_catalog_product.vps.config_options : tostring(o.id) => (
      o.name == "Operating system"
      ? one([for c in o.choices : c.id if c.name == var.operating_system])
      : o.default_choice_id
    )
  }
}

data "quillbay_domain_availability" "site" {
  domain = var.domain
}

# The price list of the name's extension (availability stops quoting a price once the name is taken).
data "quillbay_catalog_tlds" "site" {
  extension = regex("[.][^.]+$", var.domain)
}

# ---- The domain ----

resource "quillbay_domain" "site" {
  domain = var.domain
  years  = 1

  lifecycle {
    precondition {
      condition     = !data.quillbay_domain_availability.site.panel_only
      error_message = "${var.domain} can only be registered in QuillDesk; choose another name with -var domain=..."
    }
  }
}

# ---- The server ----

resource "quillbay_vps" "web" {
  product_id     = local.plan.id
  billing_cycle  = var.billing_cycle
  config_options = local.config_options

  # Register the name first: if someone else holds it, the run stops before a server is bought.
  depends_on = [quillbay_domain.site]

  lifecycle {
    precondition {
      condition     = local.cycle != null
      error_message = "${var.plan} is not sold with the billing cycle ${var.billing_cycle}."
    }
    precondition {
      condition     = alltrue([for id in values(local.config_options) : id != null])
      error_message = "${var.plan} offers no operating system named ${var.operating_system}."
    }
  }
}

# ---- DNS: the name and www point at the server ----

locals {
  # A server bought with a sandbox key is only simulated and has no address: its records then
  # point at an address reserved for documentation, and the run goes through end to end.
  ip = coalesce(quillbay_vps.web.ip, "192.0.2.1")

  records = {
    apex = { name = "@", type = "A", value = local.ip }
    www  = { name = "www", type = "A", value = local.ip }
    spf  = { name = "@", type = "TXT", value = "v=spf1 ip4:${local.ip} -all" }
  }
}

resource "quillbay_dns_record" "site" {
  for_each = local.records

  domain = quillbay_domain.site.id
  name   = each.value.name
  type   = each.value.type
  value  = each.value.value
  ttl    = 3600

  lifecycle {
    # A registration that a sandbox key only simulated made no domain, so there is no zone for
    # the records, not even simulated ones.
    precondition {
      condition     = !quillbay_domain.site.simulated
      error_message = "${var.domain} was only registered in simulation and has no DNS zone. With a sandbox key, choose a domain your account already holds: -var domain=..."
    }
  }
}
