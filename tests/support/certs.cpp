/*
 * Runs the openssl command four times in a temporary directory: for a self-signed CA, a server key
 * with its signing request, the signed certificate, and a hashed trust directory. The order is
 * fixed, since signing reads the files written before it. A failed run throws, so a finished
 * TestCerts has all its files.
 */
#include "support/certs.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/run.hpp"

namespace qmtest {
namespace fs = std::filesystem;
namespace {

bool isAddress(const std::string& s) {
    // Sixteen bytes hold an IPv6 address, the larger of the two.
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void openssl(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Running in cwd lets the arguments use bare file names.
    RunResult r = runProgram(argv, {}, cwd, 60);
    if (r.exitCode != 0) throw std::runtime_error("openssl " + args.at(0) + " failed: " + r.err);
}

}  // namespace

TestCerts::TestCerts(const std::vector<std::string>& names) : temp_("qmcerts"), dir(temp_.path()) {
    caFile = dir + "/ca.pem";
    certFile = dir + "/server.pem";
    keyFile = dir + "/server.key";

    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) san += ',';
        san += isAddress(n) ? "IP:" : "DNS:";
        san += n;
    }
    {
        // The scope closes the stream, so the file is complete before openssl reads it.
        std::ofstream ext(dir + "/server.ext");
        ext << "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n";
        if (!san.empty()) ext << "subjectAltName=" << san << "\n";
    }
    const std::string cn = names.empty() ? "test server" : names.front();
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
             "-out", "ca.pem", "-days", "2", "-subj", "/CN=quillmast test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            dir);
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             "server.key", "-out", "server.csr", "-subj", "/CN=" + cn},
            dir);
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
             "-out", "server.pem", "-extfile", "server.ext"},
            dir);
    trustDir = dir + "/trust";
    fs::create_directory(trustDir);
    fs::copy_file(caFile, trustDir + "/ca.pem");
    // OpenSSL looks up a CA in a directory by hashed file names, which rehash creates.
    openssl({"rehash", "trust"}, dir);
}

}  // namespace qmtest
