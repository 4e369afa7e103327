terraform {
  required_providers {
    quillbay = {
      source  = "quillbay/quillbay"
      version = ">= 1.0.0"
    }
  }
}

# The key comes from the QUILLBAY_API_KEY environment variable.
provider "quillbay" {}
