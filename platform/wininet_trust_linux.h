// What the libcurl stand-in of WinINet trusts for TLS besides the system's CA
// store: the certificates of the PEM file that TALLYHUB_EXTRA_CA_FILE names,
// added one at a time to the store of each TLS connection, so that a bad
// block in that file costs only itself and never the system's store.
//
// PLATFORM_SYSTEM_CA_FILE, when set and not empty, names a PEM file that
// stands in for the system's CA store (else the bundle and folder libcurl was
// built with), so that tests can give a session a store of their own without
// touching the machine's. It is read once, when the session opens, and handed
// to libcurl as text: libcurl never opens a file that a setting names.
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
  // Reads the two variables and their files (each a regular file of at most
  // 16 MiB, platform/named_files.h), logging WARNINGs:
  // - an extra CA file that cannot be read, or that holds no PEM block: one
  //   WARNING naming it and why; the session trusts the system's store only;
  // - each PEM block that is not a certificate: one WARNING with its number
  //   (from 1, in file order; platform/wininet_pem_blocks_linux.h says where
  //   a block ends), and the block is skipped; text between blocks is
  //   ignored. A block that asks for a passphrase is such a block: nothing
  //   here prompts, opens the terminal or reads standard input;
  // - a PLATFORM_SYSTEM_CA_FILE that cannot be read, or that OpenSSL cannot
  //   load: one WARNING, and the system's store is empty, so every HTTPS
  //   request is refused as untrusted unless the extra certificates (only
  //   they) trust its peer;
  // - with extra certificates and no PLATFORM_SYSTEM_CA_FILE, libcurl's own
  //   bundle, when it cannot be read or loaded: one WARNING, and the bundle
  //   counts as empty, so the extra certificates (and libcurl's CA folder,
  //   where it is read) are still trusted. Without extra certificates such a
  //   bundle is left to libcurl, which then refuses every TLS peer.
  // With a TLS backend other than OpenSSL (`tls_backend`, as
  // LibcurlTlsBackend gives it) neither file can be used: one WARNING when
  // either variable is set, and libcurl's own trust is left as it is.
  // Needs libcurl's global set-up done.
  explicit SessionTrust(const std::string& tls_backend);
  SessionTrust(const SessionTrust&) = delete;
  SessionTrust& operator=(const SessionTrust&) = delete;

  // Sets the CA options of a transfer that was just reset (curl_easy_reset);
  // peer and host checks keep libcurl's defaults (on). The transfer keeps
  // pointers into this object, which must outlive it.
  void ApplyTo(CURL* easy) const;

 private:
  // What stands for the system's store.
  enum class SystemStore {
    kLibcurls,        // libcurl's bundle and folder, as it was built
    kLibcurlsFolder,  // libcurl's folder only: its bundle cannot be loaded
    kOwnFile,         // the certificates of PLATFORM_SYSTEM_CA_FILE
    kNone,            // PLATFORM_SYSTEM_CA_FILE cannot be used
  };

  void ReadSystemFile(const char* path, const char* extra_file);
  void CheckLibcurlsBundle(const char* extra_file);

  SystemStore system_store_ = SystemStore::kLibcurls;
  std::string system_bundle_;  // the PEM text of kOwnFile, handed to libcurl as it is
  Certificates extra_certificates_;
};

}  // namespace wininet_trust

#endif  // PLATFORM_WININET_TRUST_LINUX_H_
