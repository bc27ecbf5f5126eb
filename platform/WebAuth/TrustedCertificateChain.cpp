/*
 * Converts Qt certificates to OpenSSL ones and verifies them against the authorities of one file.
 * The leaf is the certificate being checked, the others are offered as links for the path, and
 * only the store loaded from the file supplies authorities. Any failed step answers false.
 */
#include "WebAuth/TrustedCertificateChain.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace platform::webauth {

namespace {

// One overload per OpenSSL type lets a single deleter serve them all; the stack's one frees its
// certificates too.
struct Deleter {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

std::unique_ptr<X509, Deleter> fromDer(const QSslCertificate& certificate) {
    const QByteArray der = certificate.toDer();
    // d2i_X509 advances the pointer it is given, hence a separate variable. It returns null for
    // bytes it cannot decode.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    return std::unique_ptr<X509, Deleter>(d2i_X509(nullptr, &bytes, der.size()));
}

}  // namespace

bool chainVerifies(const QList<QSslCertificate>& chain, const std::string& host,
                   const std::filesystem::path& caFile) {
    // An empty host must stop here: OpenSSL takes an empty name as no name check at all.
    if (chain.isEmpty() || host.empty()) return false;
    auto leaf = fromDer(chain.front());
    if (!leaf) return false;
    std::unique_ptr<STACK_OF(X509), Deleter> intermediates(sk_X509_new_null());
    for (qsizetype i = 1; i < chain.size(); ++i) {
        auto certificate = fromDer(chain[i]);
        // Ownership moves only after a successful push; until then the unique_ptr frees the
        // certificate.
        if (!certificate || !sk_X509_push(intermediates.get(), certificate.get())) return false;
        certificate.release();  // owned by the stack now
    }
    std::unique_ptr<X509_STORE, Deleter> store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) return false;
    // Declared last so that it is destroyed first, before the store, leaf and stack it points to.
    std::unique_ptr<X509_STORE_CTX, Deleter> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1)
        return false;
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    // An address is matched against the IP entries of the certificate, a name against its DNS ones.
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size()) != 1)
        return false;
    // Failure can be 0 or negative, so only exactly 1 counts as verified.
    return X509_verify_cert(context.get()) == 1;
}

}  // namespace platform::webauth
