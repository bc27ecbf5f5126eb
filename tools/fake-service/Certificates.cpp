/*
 * Builds a two-level EC certificate chain with OpenSSL and stores it as PEM files: a self-signed
 * CA, then a server certificate signed with the CA's key. ensureCertificates drives the work and
 * returns the paths, and a complete set already on disk ends it early. The CA's private key is
 * held in memory and never written, so nothing more can be signed under that CA after the call
 * returns. Failures caught by check() become exceptions, and the smart pointers release what was
 * built so far.
 */
#include "Certificates.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace fakeservice {

namespace fs = std::filesystem;

namespace {

// One overloaded deleter serves all the handle types. unique_ptr skips its deleter for a null
// pointer, so fclose is not called on null.
struct Deleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* cert) const { X509_free(cert); }
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate creation failed: ") + what);
}

Key newKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key");
    return key;
}

// Takes the value in OpenSSL's configuration syntax. No configuration database is attached to the
// context, so values must be literal and cannot refer to named sections.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stored its own copy, so this one still has to be freed here.
    X509_EXTENSION_free(extension);
}

// A null issuer means self-signed: the certificate names itself as issuer, and the caller must
// pass its own key as issuerKey too.
Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    Cert cert(X509_new());
    check(cert != nullptr, "cert");
    // The field counts from zero: 2 stands for X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // The bytes are read as a big-endian number, so clearing this top bit (0xff becomes 0x7f) lets
    // the serial fit 16 bytes in DER without an extra leading zero.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Starting an hour in the past lets a client whose clock runs slightly behind accept a fresh
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tessel fake service"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // The identifier is a hash of the public key, so the key must be set before this. The server's
    // authority key identifier is in turn copied from the one the CA gets here.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
    return cert;
}

std::unique_ptr<std::FILE, Deleter> openPrivate(const fs::path& path) {
    // Created with owner-only rights from the start, so the key is never readable by others.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0, "open");
    std::unique_ptr<std::FILE, Deleter> file(fdopen(fd, "w"));
    check(file != nullptr, "fdopen");
    return file;
}

}  // namespace

CertificateFiles ensureCertificates(const fs::path& dir) {
    CertificateFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    // If any one file is absent, all three are made anew under a new CA, so clients must then
    // trust the new ca.pem.
    if (fs::exists(files.caCert) && fs::exists(files.serverCert) && fs::exists(files.serverKey)) return files;
    fs::create_directories(dir);

    Key caKey = newKey();
    Cert ca = newCert(caKey.get(), "Tessel fake service CA", nullptr, caKey.get(), true);
    Key serverKey = newKey();
    Cert server = newCert(serverKey.get(), "localhost", ca.get(), caKey.get(), false);

    auto keyFile = openPrivate(files.serverKey);
    check(PEM_write_PrivateKey(keyFile.get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
    keyFile.reset();
    auto serverFile = openPrivate(files.serverCert);
    check(PEM_write_X509(serverFile.get(), server.get()) == 1, "write server certificate");
    serverFile.reset();
    // The CA is written last: its presence marks a complete set.
    auto caFile = openPrivate(files.caCert);
    check(PEM_write_X509(caFile.get(), ca.get()) == 1, "write CA");
    caFile.reset();
    ::chmod(files.caCert.c_str(), 0644);
    return files;
}

}  // namespace fakeservice
