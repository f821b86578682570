// The program's certificate files: creation, reuse, replacement, failures.
#include "base/certificate_files.h"

#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/globals.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

using qv::test::ReadFileText;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> LoadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return std::unique_ptr<X509, X509Free>(x);
}

class CertificateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = WorkingFolder;
    WorkingFolder = dir.path();
  }
  void TearDown() override { WorkingFolder = saved_; }

  // Runs CreateCertificateFiles; counts the generation lines it logs.
  bool Create(int* generated = nullptr) {
    ::testing::internal::CaptureStdout();
    bool ok = false;
    try {
      ok = CreateCertificateFiles();
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    if (generated) {
      *generated = 0;
      for (size_t p = 0; (p = out.find("[Main] Generating new certificate", p)) != std::string::npos;
           ++p)
        ++*generated;
    }
    return ok;
  }

  std::string cert() const { return dir.File("Quorvane.crt"); }
  std::string key() const { return dir.File("Quorvane.key"); }

  qv::test::TempDir dir;
  std::string saved_;
};

TEST_F(CertificateFilesTest, CreatesTheCertificateAsSpecifiedOnce) {
  int generated = 0;
  ASSERT_TRUE(Create(&generated));
  EXPECT_EQ(generated, 1);

  struct stat st {};
  ASSERT_EQ(::stat(key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key_text = ReadFileText(key());
  EXPECT_EQ(key_text.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // PKCS #8, no cipher
  const std::string cert_text = ReadFileText(cert());
  EXPECT_EQ(cert_text.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(cert_text.find("-----BEGIN", 1), std::string::npos);  // nothing else

  auto x = LoadCert(cert());
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(x.get()), subject, sizeof subject);
  EXPECT_EQ(std::string(subject), std::string("/CN=Quorvane/O=Tovrin/emailAddress=") + QV_CONTACT);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())),
            1);
  EXPECT_EQ(days, 1825);
  EXPECT_EQ(secs, 0);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x.get())), 0);

  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);  // self-signed

  ASSERT_EQ(X509_get_ext_count(x.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(x.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_basic_constraints);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  EXPECT_EQ(X509_check_ca(x.get()), 0);

  uint64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(x.get())), 1);
  EXPECT_LT(serial >> 32, 1ull << 31);
  EXPECT_LT(serial & 0xffffffffull, 1ull << 31);

  FILE* f = std::fopen(key().c_str(), "r");
  ASSERT_TRUE(f);
  EVP_PKEY* priv = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_TRUE(priv);
  EXPECT_EQ(X509_check_private_key(x.get(), priv), 1);
  EVP_PKEY_free(priv);
}

TEST_F(CertificateFilesTest, ReusesAValidCertificate) {
  ASSERT_TRUE(Create());
  const std::string cert_text = ReadFileText(cert());
  const std::string key_text = ReadFileText(key());
  int generated = -1;
  EXPECT_TRUE(Create(&generated));
  EXPECT_EQ(generated, 0);
  EXPECT_EQ(ReadFileText(cert()), cert_text);
  EXPECT_EQ(ReadFileText(key()), key_text);
}

TEST_F(CertificateFilesTest, ReplacesExpiredNotYetValidOrMissingCertificates) {
  struct Case {
    const char* name;
    long not_before, not_after;  // seconds from now; 0, 0: no certificate file
  };
  const Case kCases[] = {
      {"expired", -7200, -3600},
      {"not yet valid", 3600, 7200},
      {"missing", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv::test::WriteSelfSignedCert(cert(), key(), "old", c.not_before, c.not_after);
    if (c.not_before == 0) std::filesystem::remove(cert());
    const std::string old_key = ReadFileText(key());
    int generated = 0;
    EXPECT_TRUE(Create(&generated));
    EXPECT_EQ(generated, 1);
    auto x = LoadCert(cert());
    ASSERT_TRUE(x);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(x.get()), subject, sizeof subject);
    EXPECT_EQ(std::string(subject).rfind("/CN=Quorvane/", 0), 0u);
    EXPECT_NE(ReadFileText(key()), old_key);
  }
}

TEST_F(CertificateFilesTest, ValidCertificateWithoutKeyGivesFalse) {
  ASSERT_TRUE(Create());
  const std::string cert_text = ReadFileText(cert());
  std::filesystem::remove(key());
  int generated = -1;
  EXPECT_FALSE(Create(&generated));
  EXPECT_EQ(generated, 0);
  EXPECT_FALSE(std::filesystem::exists(key()));
  EXPECT_EQ(ReadFileText(cert()), cert_text);
}

TEST_F(CertificateFilesTest, ReplacementKeepsLinksAndRespectsWriteProtection) {
  namespace fs = std::filesystem;
  // A key kept elsewhere, reached through a link, with the user's mode.
  fs::create_directory(dir.File("keys"));
  qv::test::WriteSelfSignedCert(cert(), dir.File("keys/real.key"), "old", -7200, -3600);
  ::chmod(dir.File("keys/real.key").c_str(), 0640);
  fs::create_symlink("keys/real.key", key());
  const std::string old_key = ReadFileText(key());
  EXPECT_TRUE(Create());
  EXPECT_TRUE(fs::is_symlink(key()));
  EXPECT_NE(ReadFileText(dir.File("keys/real.key")), old_key);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("keys/real.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // An expired certificate the user made read-only: neither file changes.
  fs::remove(key());
  qv::test::WriteSelfSignedCert(cert(), key(), "old", -7200, -3600);
  ::chmod(cert().c_str(), 0444);
  const std::string cert_before = ReadFileText(cert());
  const std::string key_before = ReadFileText(key());
  try {
    Create();
    ADD_FAILURE() << "a read-only certificate was replaced";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is read-only"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFileText(cert()), cert_before);
  EXPECT_EQ(ReadFileText(key()), key_before);
}

TEST_F(CertificateFilesTest, GarbageCertificateFileIsAnError) {
  qv::test::WriteFileText(cert(), "this is not a certificate\n");
  EXPECT_THROW(Create(), std::runtime_error);
}

}  // namespace
}  // namespace qv
