terraform {
  required_version = ">= 1.5"

  required_providers {
    quillbay = {
      source  = "quillbay/quillbay"
      version = "~> 1.0"
    }
  }
}

# The API key comes from the QUILLBAY_API_KEY environment variable, so it stays out of the files.
provider "quillbay" {}
