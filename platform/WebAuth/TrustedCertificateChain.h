#pragma once
// Whether a server's certificate chain verifies against a given set of certificate authorities,
// for the host name it was presented for: the check that lets the web sign-in trust the local
// fake service's CA without ever ignoring a certificate error.

#include <QtCore/QList>
#include <QtNetwork/QSslCertificate>
#include <filesystem>
#include <string>

namespace platform::webauth {

// `chain` leaf first, as the server sent it. True only when OpenSSL builds a path from the leaf to
// an authority of `caFile` (PEM) with every usual check (dates, purpose, signatures) and the leaf
// names `host` (a DNS name or an IP address).
bool chainVerifies(const QList<QSslCertificate>& chain, const std::string& host,
                   const std::filesystem::path& caFile);

}  // namespace platform::webauth
