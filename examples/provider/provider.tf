terraform {
  required_providers {
    quillbay = {
      source  = "quillbay/quillbay"
      version = "~> 1.0"
    }
  }
}

# With no api_key, the provider reads the key from the QUILLBAY_API_KEY environment variable,
# which keeps it out of the configuration:
#
#   export QUILLBAY_API_KEY=qb_live_...
provider "quillbay" {}
