#pragma once
// A throwaway certificate authority and one server certificate signed by it,
// made with the openssl command in a temporary directory that is removed
// again. Host names become DNS names and addresses IP entries of the
// certificate's subjectAltName.
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace qmtest {

class TestCerts {
public:
    explicit TestCerts(const std::vector<std::string>& names);

private:
    TempDir temp_;  // first: made before and removed after everything in it

public:
    std::string dir;       // the temporary directory holding everything below
    std::string caFile;    // the CA certificate (PEM): what a client trusts (SSL_CERT_FILE)
    std::string trustDir;  // a hashed directory holding only the CA (SSL_CERT_DIR)
    std::string certFile;  // the server certificate (PEM)
    std::string keyFile;   // the server's private key (PEM)

    ServerOptions serverOptions() const { return {certFile, keyFile, false}; }
};

}  // namespace qmtest
