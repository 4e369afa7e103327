import {
  to = quillbay_dns_record.www
  id = "example.com/5f0c9a3be1d24e67"
}
