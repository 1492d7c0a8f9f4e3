// Extra trusted certificates for the libcurl stand-in, read block by block.
// libcurl refuses a CA bundle as a whole when any block in it is bad, so the
// file is never handed to it: each certificate goes into the TLS context's
// store by itself, beside the system's CAs that libcurl loads there.
#include "platform/wininet_trust_linux.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/wininet_pem_blocks_linux.h"
#include "platform/wininet_warning.h"

namespace wininet_trust {
namespace {

constexpr const char* kExtraCaVariable = "TALLYHUB_EXTRA_CA_FILE";
constexpr const char* kSystemCaVariable = "PLATFORM_SYSTEM_CA_FILE";

// The recorder library writes them as its own WARNING lines.
void Warn(const std::string& text) { platform::WriteWininetWarning(__FILE__, __LINE__, text); }

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The whole file; false with errno set when it cannot be read.
bool ReadWholeFile(const char* path, std::string* text) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char chunk[16384];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text->append(chunk, got);
  int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  errno = error;
  return error == 0;
}

// The certificate of one PEM block, or null when the block is not one.
Certificate ParseBlock(std::string_view block) {
  BIO* memory = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (memory == nullptr) return nullptr;
  Certificate certificate(PEM_read_bio_X509_AUX(memory, nullptr, nullptr, nullptr));
  BIO_free(memory);
  // A failed parse leaves its errors on this thread's queue, where a TLS
  // call made later on it would find them.
  ERR_clear_error();
  return certificate;
}

Certificates ReadExtraCertificates(const char* path) {
  Certificates certificates;
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    Warn(std::string("Cannot read the extra CA file ") + path + " (" + std::strerror(errno) +
         "); HTTPS trusts the system's CA store only.");
    return certificates;
  }
  int number = 0;
  for (std::string_view block : SplitPemBlocks(text)) {
    ++number;
    if (Certificate certificate = ParseBlock(block)) {
      certificates.push_back(std::move(certificate));
    } else {
      Warn("Skipping PEM block " + std::to_string(number) + " of the extra CA file " + path +
           ": not a certificate.");
    }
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

// Why libcurl would fail to load the bundle `path`; empty when it loads.
// libcurl loads it with OpenSSL's file loader, so that loader decides.
std::string BundleProblem(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path.c_str(), &text)) return std::strerror(errno);
  X509_STORE* store = X509_STORE_new();
  bool loads = store != nullptr && X509_STORE_load_file(store, path.c_str()) == 1;
  X509_STORE_free(store);
  ERR_clear_error();
  return loads ? "" : "OpenSSL cannot load it";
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

SessionTrust::SessionTrust() {
  if (const char* system_file = Variable(kSystemCaVariable)) system_ca_file_ = system_file;
  const char* extra_file = Variable(kExtraCaVariable);
  if (extra_file == nullptr) return;
  extra_certificates_ = ReadExtraCertificates(extra_file);
  if (extra_certificates_.empty()) return;
  std::string bundle = system_ca_file_.empty() ? DefaultBundle() : system_ca_file_;
  if (bundle.empty()) return;
  std::string problem = BundleProblem(bundle);
  if (problem.empty()) return;
  // libcurl fails every TLS connection on a bundle it cannot load, and the
  // extra certificates would never be asked.
  system_bundle_counts_as_empty_ = true;
  Warn("Cannot read the system's CA store " + bundle + " (" + problem +
       "); HTTPS trusts the extra CA file " + extra_file + " without it.");
}

void SessionTrust::ApplyTo(CURL* easy) const {
  if (system_bundle_counts_as_empty_) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  } else if (!system_ca_file_.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, system_ca_file_.c_str());
  }
  // A file of its own stands for the whole store: libcurl's CA folder is not read.
  if (!system_ca_file_.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (!extra_certificates_.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddToTlsContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &extra_certificates_);
  }
}

}  // namespace wininet_trust
