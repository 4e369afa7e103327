# One product with its billing cycles and the options a buyer picks.
data "quillbay_catalog_product" "vps_start" {
  id = 101
}

locals {
  # Pick choices by name; every other option keeps its default choice.
  wanted = {
    "Operating system" = "Debian 12"
    "Data center"      = "Lisbon"
  }
  config_options = {
    for o in data.quillbay_catalog_product.vps_start.config_options : tostring(o.id) => (
      contains(keys(local.wanted), o.name)
      ? one([for c in o.choices : c.id if c.name == local.wanted[o.name]])
      : o.default_choice_id
    )
  }
}

resource "quillbay_vps" "web" {
  product_id     = data.quillbay_catalog_product.vps_start.id
  billing_cycle  = "annually"
  config_options = local.config_options
}
