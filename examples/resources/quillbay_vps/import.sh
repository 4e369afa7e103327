# A server is imported by its id (see the quillbay_servers data source).
terraform import quillbay_vps.mail 1001
