// The program's self-signed certificate and its key: reused while valid,
// created anew when missing, expired or not yet valid.
#include "base/certificate_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/file_replace.h"
#include "base/globals.h"
#include "base/openssl_errors.h"
#include "base/log.h"

#ifndef QV_CONTACT
#define QV_CONTACT "quorvane@quorvane.example"
#endif

namespace qv {

namespace {

constexpr long kValiditySeconds = 1825L * 86400L;

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string OpenSslErrors() {
  std::string text = TakeOpenSslErrors();
  return text.empty() ? "unknown error" : text;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + OpenSslErrors());
}

[[noreturn]] void FailSystem(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::system_category().message(err));
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes PEM text through a memory buffer and hands it to ReplaceUserFile: a
// reader never sees half a key, the key is never readable by others, and a
// file the user protected or linked elsewhere is treated as the user meant.
void WriteFileAtomically(const std::string& path, mode_t mode,
                         const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) Fail("Cannot write " + path);
  ERR_clear_error();
  if (write(bio.get()) != 1) Fail("Cannot write " + path);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  try {
    ReplaceUserFile(path, std::string_view(data, static_cast<size_t>(size)), mode);
  } catch (const EFileNotReplaced& e) {
    throw std::runtime_error(std::string("Cannot replace ") + path + ": " + e.what());
  }
}

X509Ptr ReadCertificate(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "r"));
  if (!f) {
    if (errno == ENOENT) return nullptr;
    FailSystem("Cannot read certificate file " + path, errno);
  }
  ERR_clear_error();
  X509Ptr cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  if (!cert) Fail("Cannot read certificate file " + path);
  return cert;
}

bool ValidNow(X509* cert) {
  // X509_cmp_current_time: -1 before now, 1 after now, 0 on a bad time field.
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// Upper and lower 32-bit halves each a random number below 2^31.
uint64_t RandomSerial() {
  uint32_t halves[2];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(halves), sizeof halves) != 1)
    Fail("Cannot make a serial number");
  return (static_cast<uint64_t>(halves[0] & 0x7fffffffu) << 32) | (halves[1] & 0x7fffffffu);
}

void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  bool ascii = true;
  for (unsigned char ch : value) ascii = ascii && ch < 0x80;
  // ASCII text lets OpenSSL choose the string type; anything else is UTF-8.
  int type = ascii ? MBSTRING_ASC : V_ASN1_UTF8STRING;
  if (X509_NAME_add_entry_by_txt(name, field, type,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    Fail(std::string("Cannot set certificate field ") + field);
}

void CreateFiles(const std::string& cert_path, const std::string& key_path) {
  // Both or neither: a new key beside a certificate that cannot follow
  // would no longer match it.
  for (const std::string& path : {key_path, cert_path}) {
    try {
      CheckReplaceable(path);
    } catch (const EFileNotReplaced& e) {
      throw std::runtime_error(std::string("Cannot replace ") + path + ": " + e.what());
    }
  }
  LogEvent("[Main] Generating new certificate");
  ERR_clear_error();
  PkeyPtr generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!generated) Fail("Cannot generate the key");

  WriteFileAtomically(key_path, 0600, [&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, generated.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr);
  });
  // Sign with the key as stored, so the two files surely belong together.
  PkeyPtr key;
  {
    FilePtr f(std::fopen(key_path.c_str(), "r"));
    if (!f) FailSystem("Cannot read key file " + key_path, errno);
    key.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    if (!key) Fail("Cannot read key file " + key_path);
  }

  X509Ptr cert(X509_new());
  if (!cert) Fail("Cannot make the certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), RandomSerial()) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1)
    Fail("Cannot make the certificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddNameEntry(name, "CN", kProgramName);
  AddNameEntry(name, "O", "Tovrin");
  AddNameEntry(name, "emailAddress", QV_CONTACT);
  if (X509_set_issuer_name(cert.get(), name) != 1) Fail("Cannot make the certificate");

  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:FALSE"));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) Fail("Cannot make the certificate");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Fail("Cannot sign the certificate");

  WriteFileAtomically(cert_path, 0644,
                      [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

}  // namespace

bool CreateCertificateFiles() {
  const std::string cert_path = WorkingFolder + kCertFileName;
  const std::string key_path = WorkingFolder + kKeyFileName;
  X509Ptr cert = ReadCertificate(cert_path);
  if (!cert || !ValidNow(cert.get())) CreateFiles(cert_path, key_path);
  return FileExists(cert_path) && FileExists(key_path);
}

}  // namespace qv
