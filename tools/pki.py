"""Throwaway certificates for the tests that serve HTTPS: a CA, server certificates it signs, and
self-signed ones, made with the openssl command in a folder of the test's own."""

import subprocess


class PKI:
    """Throwaway certificates, made with the openssl command."""

    def __init__(self, folder):
        self.dir = folder
        self.dir.mkdir(parents=True, exist_ok=True)

    def _run(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir, check=True, capture_output=True)

    def ca(self, name):
        self._run(
            *("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"),
            *("-keyout", f"{name}.key", "-out", f"{name}.pem", "-subj", f"/CN={name}"),
            *("-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"),
        )
        return self.dir / f"{name}.pem"

    def self_signed(self, stem, names):
        """A certificate that signs itself, for names, as a server's own; returns its files."""
        self._run(
            *("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"),
            *("-keyout", f"{stem}.key", "-out", f"{stem}.pem", "-subj", f"/CN={stem}"),
            *("-addext", f"subjectAltName={','.join(names)}", "-addext", "basicConstraints=critical,CA:FALSE"),
        )
        return self.dir / f"{stem}.pem", self.dir / f"{stem}.key"

    def leaf(self, ca, stem, names, days=2):
        """A server certificate for names ("DNS:..." and "IP:..."), signed by ca; days=-1 makes one whose
        validity ended a day before it began. Returns the certificate and key files."""
        (self.dir / f"{stem}.ext").write_text(
            f"subjectAltName={','.join(names)}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
        )
        self._run(
            *("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"),
            *("-keyout", f"{stem}.key", "-out", f"{stem}.csr", "-subj", f"/CN={stem}"),
        )
        self._run(
            *("x509", "-req", "-in", f"{stem}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial"),
            *("-days", str(days), "-out", f"{stem}.pem", "-extfile", f"{stem}.ext"),
        )
        return self.dir / f"{stem}.pem", self.dir / f"{stem}.key"
