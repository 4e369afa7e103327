import {
  to = quillbay_vps.mail
  id = "1001"
}
