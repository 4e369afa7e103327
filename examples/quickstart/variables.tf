variable "domain" {
  description = "Domain name to register and point at the new server."
  type        = string
  default     = "quillbay-quickstart.com"
}

variable "plan" {
  description = "Name of the VPS plan to buy, as the catalogue shows it."
  type        = string
  default     = "VPS Start"
}

variable "billing_cycle" {
  description = "Billing cycle of the server."
  type        = string
  default     = "monthly"
}

variable "operating_system" {
  description = "Operating system to install, as the catalogue names the choice."
  type        = string
  default     = "Debian 12"
}
