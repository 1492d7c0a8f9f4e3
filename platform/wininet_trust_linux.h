// What the libcurl stand-in of WinINet trusts for TLS besides the system's CA
// store: the certificates of the PEM file that TALLYHUB_EXTRA_CA_FILE names,
// added one at a time to the store of each TLS connection, so that a bad
// block in that file costs only itself and never the system's store.
//
// PLATFORM_SYSTEM_CA_FILE, when set and not empty, names a PEM file that
// stands in for the system's CA store (else the bundle and folder libcurl was
// built with), so that tests can give a session a store of their own without
// touching the machine's.
#ifndef PLATFORM_WININET_TRUST_LINUX_H_
#define PLATFORM_WININET_TRUST_LINUX_H_

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace wininet_trust {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using Certificates = std::vector<Certificate>;

// The certificates of the file TALLYHUB_EXTRA_CA_FILE names; none when the
// variable is unset or empty. A file that cannot be read logs one WARNING and
// gives none; each PEM block that is not a certificate logs one WARNING with
// its number (from 1, in file order; platform/wininet_pem_blocks_linux.h says
// where a block ends) and is skipped. Text between blocks is ignored.
Certificates ReadExtraCertificates();

// The file PLATFORM_SYSTEM_CA_FILE names; empty when unset (libcurl then
// finds the system's bundle itself).
std::string SystemCaFile();

// A CURLOPT_SSL_CTX_FUNCTION: adds the certificates `certificates` (a const
// Certificates*) to the trust store of the TLS context libcurl has just set
// up with the system's CAs. It never fails the connection.
CURLcode AddToTlsContext(CURL* easy, void* ssl_context, void* certificates);

}  // namespace wininet_trust

#endif  // PLATFORM_WININET_TRUST_LINUX_H_
