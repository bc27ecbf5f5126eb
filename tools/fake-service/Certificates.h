#pragma once
// The fake's TLS identity: a private CA and a server certificate for 127.0.0.1, ::1 and
// localhost signed by it, so clients verify the fake like any server once they trust the CA.

#include <filesystem>

namespace fakeservice {

struct CertificateFiles {
    std::filesystem::path caCert;
    std::filesystem::path serverCert;
    std::filesystem::path serverKey;
};

// Reuses the files in `dir` when all three exist, else creates them (keys readable by the owner
// only). Throws std::runtime_error when OpenSSL fails.
CertificateFiles ensureCertificates(const std::filesystem::path& dir);

}  // namespace fakeservice
