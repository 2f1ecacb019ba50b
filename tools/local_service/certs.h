#pragma once
// The service's own certificate authority and its loopback server certificate.

#include <string>

namespace local_service {

struct CertPaths {
    std::string ca_cert;     // ca.pem: the file clients trust
    std::string server_cert; // server.pem
    std::string server_key;  // server-key.pem, owner-only
};

// Makes state_dir (owner-only) and, unless all of them already exist there, a new CA and a server
// certificate for 127.0.0.1 and localhost signed by it (EC P-256, valid ten years). The CA is
// constrained to those two names (X.509 name constraints, critical) and its key is never written:
// a new pair is made when the server certificate must change.
// False with *error when anything fails.
bool ensure_certificates(const std::string &state_dir, CertPaths *paths, std::string *error);

} // namespace local_service
