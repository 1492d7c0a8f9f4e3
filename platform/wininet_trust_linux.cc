// Extra trusted certificates for the libcurl stand-in, read block by block.
// libcurl refuses a CA bundle as a whole when any block in it is bad, so the
// file is never handed to it: each certificate goes into the TLS context's
// store by itself, beside the system's CAs that libcurl loads there.
#include "platform/wininet_trust_linux.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "absl/status/statusor.h"
#include "platform/diagnostics.h"
#include "platform/named_files.h"
#include "platform/wininet_pem_blocks_linux.h"
#include "platform/wininet_tls_backend_linux.h"

namespace wininet_trust {
namespace {

constexpr const char* kExtraCaVariable = "TALLYHUB_EXTRA_CA_FILE";
constexpr const char* kSystemCaVariable = "PLATFORM_SYSTEM_CA_FILE";
// Far above any real CA file: a system bundle of every public CA is some
// hundreds of kilobytes.
constexpr uint64_t kMaxCaFileBytes = 16 * 1024 * 1024;

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// OpenSSL's passphrase callback, given wherever PEM text is parsed: it
// refuses, so a block that asks for a passphrase fails to parse instead of
// OpenSSL prompting on the terminal and reading standard input.
int RefusePassphrase(char*, int, int, void*) { return -1; }

// The certificate of one PEM block, or null when the block is not one.
Certificate ParseBlock(std::string_view block) {
  BIO* memory = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (memory == nullptr) return nullptr;
  Certificate certificate(PEM_read_bio_X509_AUX(memory, nullptr, &RefusePassphrase, nullptr));
  BIO_free(memory);
  // A failed parse leaves its errors on this thread's queue, where a TLS
  // call made later on it would find them.
  ERR_clear_error();
  return certificate;
}

Certificates ReadExtraCertificates(const char* path) {
  Certificates certificates;
  absl::StatusOr<std::string> text = named_files::ReadRegularFile(path, kMaxCaFileBytes);
  if (!text.ok()) {
    PLATFORM_WARNING(std::string("Cannot read the extra CA file ") + path + " (" +
                     std::string(text.status().message()) +
                     "); HTTPS trusts the system's CA store only.");
    return certificates;
  }
  int number = 0;
  for (std::string_view block : SplitPemBlocks(*text)) {
    ++number;
    if (Certificate certificate = ParseBlock(block)) {
      certificates.push_back(std::move(certificate));
    } else {
      PLATFORM_WARNING("Skipping PEM block " + std::to_string(number) + " of the extra CA file " +
                       path + ": not a certificate.");
    }
  }
  // An empty file, or one of text alone, says nothing of itself otherwise.
  if (number == 0) {
    PLATFORM_WARNING(std::string("The extra CA file ") + path +
                     " holds no PEM block; HTTPS trusts the system's CA store only.");
  }
  return certificates;
}

// The CA bundle libcurl reads when none is set; empty when it has none.
std::string DefaultBundle() {
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return "";
  char* path = nullptr;
  std::string bundle;
  if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
    bundle = path;
  }
  curl_easy_cleanup(probe);
  return bundle;
}

// Whether libcurl loads `text` as a CA bundle. It loads a bundle as OpenSSL's
// file loader does (every block read, one failure fails the whole), and
// counts it bad when it holds no certificate and no CRL.
bool LoadsAsBundle(const std::string& text) {
  BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (memory == nullptr) return false;
  STACK_OF(X509_INFO)* entries =
      PEM_X509_INFO_read_bio(memory, nullptr, &RefusePassphrase, nullptr);
  BIO_free(memory);
  bool loads = false;
  for (int i = 0; entries != nullptr && i < sk_X509_INFO_num(entries); ++i) {
    const X509_INFO* entry = sk_X509_INFO_value(entries, i);
    loads = loads || entry->x509 != nullptr || entry->crl != nullptr;
  }
  sk_X509_INFO_pop_free(entries, X509_INFO_free);
  ERR_clear_error();
  return loads;
}

// The text of the bundle `path`, or why libcurl would fail to load it.
absl::StatusOr<std::string> ReadBundle(const std::string& path) {
  absl::StatusOr<std::string> text = named_files::ReadRegularFile(path, kMaxCaFileBytes);
  if (text.ok() && !LoadsAsBundle(*text))
    return absl::InvalidArgumentError("OpenSSL cannot load it");
  return text;
}

std::string WithoutTheSystemStore(const char* extra_file, bool extra_certificates) {
  return extra_certificates
             ? std::string("; HTTPS trusts the extra CA file ") + extra_file + " without it."
             : std::string("; HTTPS trusts no CA.");
}

// A CURLOPT_SSL_CTX_FUNCTION: adds the certificates `certificates` (a const
// Certificates*) to the trust store of the TLS context. It never fails the
// connection.
CURLcode AddToTlsContext(CURL*, void* ssl_context, void* certificates) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  // A certificate the store cannot take (one it holds already, or no memory)
  // is simply not added: a peer that needs it then fails verification.
  for (const Certificate& certificate : *static_cast<const Certificates*>(certificates)) {
    X509_STORE_add_cert(store, certificate.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

SessionTrust::SessionTrust(const std::string& tls_backend) {
  const char* system_file = Variable(kSystemCaVariable);
  const char* extra_file = Variable(kExtraCaVariable);
  if (!TakesOpenSslContexts(tls_backend)) {
    if (system_file == nullptr && extra_file == nullptr) return;
    // The extra certificates could only reach another library's contexts
    // through the OpenSSL calls here; libcurl's trust is left as it is.
    std::string files = extra_file != nullptr ? std::string("the extra CA file ") + extra_file : "";
    if (system_file != nullptr) {
      files += (files.empty() ? "" : " and ") + std::string("the system CA file ") + system_file;
    }
    PLATFORM_WARNING("libcurl's TLS backend is " +
                     (tls_backend.empty() ? std::string("none") : tls_backend) + ", not OpenSSL " +
                     std::to_string(OPENSSL_VERSION_MAJOR) + ": " + files +
                     " cannot be used; HTTPS trusts libcurl's own CA store.");
    return;
  }
  if (extra_file != nullptr) extra_certificates_ = ReadExtraCertificates(extra_file);
  if (system_file != nullptr) {
    ReadSystemFile(system_file, extra_file);
  } else if (!extra_certificates_.empty()) {
    CheckLibcurlsBundle(extra_file);
  }
}

void SessionTrust::ReadSystemFile(const char* path, const char* extra_file) {
  absl::StatusOr<std::string> bundle = ReadBundle(path);
  if (bundle.ok()) {
    system_store_ = SystemStore::kOwnFile;
    system_bundle_ = *std::move(bundle);
    return;
  }
  system_store_ = SystemStore::kNone;
  PLATFORM_WARNING(std::string("Cannot read the system's CA store ") + path + " (" +
                   std::string(bundle.status().message()) + ")" +
                   WithoutTheSystemStore(extra_file, !extra_certificates_.empty()));
}

void SessionTrust::CheckLibcurlsBundle(const char* extra_file) {
  std::string bundle = DefaultBundle();
  if (bundle.empty()) return;
  absl::StatusOr<std::string> text = ReadBundle(bundle);
  if (text.ok()) return;
  // libcurl fails every TLS connection on a bundle it cannot load, and the
  // extra certificates would never be asked.
  system_store_ = SystemStore::kLibcurlsFolder;
  PLATFORM_WARNING("Cannot read the system's CA store " + bundle + " (" +
                   std::string(text.status().message()) + ")" +
                   WithoutTheSystemStore(extra_file, true));
}

void SessionTrust::ApplyTo(CURL* easy) const {
  switch (system_store_) {
    case SystemStore::kLibcurls:
      break;
    case SystemStore::kLibcurlsFolder:
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      break;
    case SystemStore::kOwnFile: {
      // A file of its own stands for the whole store: libcurl's CA folder is
      // not read, and the text read at the session's start is the bundle.
      curl_blob blob{const_cast<char*>(system_bundle_.data()), system_bundle_.size(),
                     CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      break;
    }
    case SystemStore::kNone:
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      break;
  }
  if (!extra_certificates_.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddToTlsContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &extra_certificates_);
  }
}

}  // namespace wininet_trust
