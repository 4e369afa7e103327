# A domain is imported by its name.
terraform import quillbay_domain.main example.com
