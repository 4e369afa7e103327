# The VPS plans that can be bought through the API, with their prices.
data "quillbay_catalog_products" "vps" {
  kind = "vps"
}

locals {
  plans = { for p in data.quillbay_catalog_products.vps.products : p.name => p if p.purchasable }
}

output "monthly_prices" {
  value = {
    for name, p in local.plans : name => one([for c in p.prices : "${c.price} ${p.currency}" if c.billing_cycle == "monthly"])
  }
}

resource "quillbay_vps" "web" {
  product_id    = local.plans["VPS Plus"].id
  billing_cycle = "monthly"
}
