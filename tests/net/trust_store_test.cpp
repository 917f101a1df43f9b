/*
 * Calls TrustAnchorsPemFromEnvironment on files in a temporary folder, with SSL_CERT_FILE and
 * SSL_CERT_DIR choosing what it reads. The files hold made-up PEM blocks, so results are checked
 * by searching the returned text or measuring its length. The fixture owns the folder and the
 * environment changes, and every test settles both variables before its one call.
 */
#include "net/trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orbika::net {
namespace {

std::string Pem(const std::string& tag) {
  return "-----BEGIN CERTIFICATE-----\n" + tag + "\n-----END CERTIFICATE-----\n";
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the file is
// complete before anything reads it.
void Write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

class TrustStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(TrustStoreTest, NothingSetLeavesTheLibraryDefault) {
  env_.Unset("SSL_CERT_FILE");
  env_.Unset("SSL_CERT_DIR");
  EXPECT_EQ(TrustAnchorsPemFromEnvironment(), "");
}

TEST_F(TrustStoreTest, FileAndFoldersTogetherReplaceTheSystemStore) {
  auto file = dir_.path() / "ca.pem";
  Write(file, Pem("FILE"));
  std::filesystem::create_directories(dir_.path() / "one");
  std::filesystem::create_directories(dir_.path() / "two");
  Write(dir_.path() / "one" / "a.pem", Pem("ONE"));
  Write(dir_.path() / "one" / "notes.txt", "not a certificate");
  Write(dir_.path() / "two" / "b.crt", Pem("TWO"));
  env_.Set("SSL_CERT_FILE", file.string());
  // The missing folder stands between the two real ones, so finding TWO shows that the list is
  // followed past it.
  env_.Set("SSL_CERT_DIR", (dir_.path() / "one").string() + ":" + (dir_.path() / "missing").string() + ":" +
                               (dir_.path() / "two").string());
  std::string pem = TrustAnchorsPemFromEnvironment();
  EXPECT_NE(pem.find("FILE"), std::string::npos);
  EXPECT_NE(pem.find("ONE"), std::string::npos);
  EXPECT_NE(pem.find("TWO"), std::string::npos);
  EXPECT_EQ(pem.find("not a certificate"), std::string::npos);
  // Both variables set: nothing of the system's own store is added.
  EXPECT_EQ(pem.size(), Pem("FILE").size() + Pem("ONE").size() + Pem("TWO").size());
}

TEST_F(TrustStoreTest, EachCertificateOnceHoweverOftenItIsFound) {
  auto file = dir_.path() / "ca.pem";
  Write(file, Pem("A") + "comment between\n" + Pem("B"));
  std::filesystem::create_directories(dir_.path() / "certs");
  Write(dir_.path() / "certs" / "a.pem", Pem("A"));
  // Block A can now be reached three ways: in ca.pem, in a.pem and through this link.
  std::filesystem::create_symlink(dir_.path() / "certs" / "a.pem", dir_.path() / "certs" / "1234.0");
  Write(dir_.path() / "certs" / "bundle.crt", Pem("B") + Pem("C"));
  env_.Set("SSL_CERT_FILE", file.string());
  env_.Set("SSL_CERT_DIR", (dir_.path() / "certs").string());
  std::string pem = TrustAnchorsPemFromEnvironment();
  for (const char* tag : {"A", "B", "C"}) {
    auto first = pem.find(Pem(tag));
    ASSERT_NE(first, std::string::npos) << tag;
    EXPECT_EQ(pem.find(Pem(tag), first + 1), std::string::npos) << tag << " twice";
  }
  EXPECT_EQ(pem.find("comment"), std::string::npos);
}

TEST_F(TrustStoreTest, FileAloneKeepsTheSystemBundleBesideIt) {
  auto file = dir_.path() / "ca.pem";
  Write(file, Pem("FILE"));
  env_.Set("SSL_CERT_FILE", file.string());
  env_.Unset("SSL_CERT_DIR");
  std::string pem = TrustAnchorsPemFromEnvironment();
  // Searching backwards from position 0 can match only at the start, so the named file must come
  // first.
  ASSERT_EQ(pem.rfind(Pem("FILE"), 0), 0u);
  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_GT(pem.size(), Pem("FILE").size());
  }
}

}  // namespace
}  // namespace orbika::net
