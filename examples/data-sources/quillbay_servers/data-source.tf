# The account's active servers, newest first.
data "quillbay_servers" "active" {
  status = "active"
}

# Adopt the server named "mail" instead of buying one.
resource "quillbay_vps" "mail" {
  server_id = one([for s in data.quillbay_servers.active.servers : tonumber(s.id) if s.name == "mail"])
}

output "servers" {
  value = { for s in data.quillbay_servers.active.servers : s.name => s.ip }
}
