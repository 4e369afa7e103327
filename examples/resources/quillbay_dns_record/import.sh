# A record is imported by its domain and its record id, joined by "/".
terraform import quillbay_dns_record.www example.com/5f0c9a3be1d24e67
