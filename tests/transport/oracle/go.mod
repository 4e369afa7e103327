module quillbay.test/transport-oracle

go 1.19
