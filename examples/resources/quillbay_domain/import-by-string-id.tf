import {
  to = quillbay_domain.main
  id = "example.com"
}
