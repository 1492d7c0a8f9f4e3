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

// The trust of one session, fixed when the session opens. Immutable once
// made: any number of transfers may apply it at once.
class SessionTrust {
 public:
  // Reads the two variables and the extra CA file, logging WARNINGs:
  // - a file that cannot be read: one WARNING; the session trusts the
  //   system's store only;
  // - each PEM block that is not a certificate: one WARNING with its number
  //   (from 1, in file order; platform/wininet_pem_blocks_linux.h says where
  //   a block ends), and the block is skipped; text between blocks is
  //   ignored;
  // - with extra certificates, a system CA bundle (PLATFORM_SYSTEM_CA_FILE,
  //   else libcurl's) that is missing or that OpenSSL cannot load: one
  //   WARNING, and the bundle counts as empty, so the extra certificates
  //   (and libcurl's CA folder, where it is read) are still trusted.
  //   Without extra certificates such a bundle is left to libcurl, which
  //   then refuses every TLS peer.
  // Needs libcurl's global set-up done.
  SessionTrust();
  SessionTrust(const SessionTrust&) = delete;
  SessionTrust& operator=(const SessionTrust&) = delete;

  // Sets the CA options of a transfer that was just reset (curl_easy_reset);
  // peer and host checks keep libcurl's defaults (on). The transfer keeps a
  // pointer to this object, which must outlive it.
  void ApplyTo(CURL* easy) const;

 private:
  std::string system_ca_file_;  // empty: libcurl's bundle and folder
  bool system_bundle_counts_as_empty_ = false;
  Certificates extra_certificates_;
};

}  // namespace wininet_trust

#endif  // PLATFORM_WININET_TRUST_LINUX_H_
