#pragma once
// Helpers of the fault matrix tests (fault_matrix_*_test.cpp): servers on
// 127.0.0.1 that misbehave in one way each, a record of the files a user
// keeps under ~/.orbika, and a tmpfs that fills up. Header-only: each test
// target that includes it links cpp-httplib (for RecordingServer).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/recording_server.h"
#include "support/test_ca.h"

namespace orbika::testing::fault_matrix {

namespace fs = std::filesystem;

// The password login of the fake platform's demo user, as the fault tests
// repeat it after a fault.
inline const std::vector<std::string> kLogin = {"login",      "--galaxy", "custom",     "--non-interactive",
                                                "--username", "alice",    "--password", "pw"};

// A plain TCP listener on 127.0.0.1 (no TLS) that treats every connection
// the same way:
// - kReset: accepts it and aborts it at once with a TCP reset, before a byte
//   of the request (or of a TLS handshake) is read;
// - kSilent: accepts it and holds it open, never reading or writing, so the
//   client waits for the first byte of a TLS handshake that never comes.
class RawEndpoint {
 public:
  enum class Mode { kReset, kSilent };

  explicit RawEndpoint(Mode mode) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~RawEndpoint() {
    if (thread_.joinable()) {
      (void)!write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : held_) close(fd);
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  RawEndpoint(const RawEndpoint&) = delete;
  RawEndpoint& operator=(const RawEndpoint&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      if (mode_ == Mode::kReset) {
        linger abort_on_close{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        close(fd);
      } else {
        held_.push_back(fd);
      }
    }
  }

  const Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::vector<int> held_;  // used by the thread, then by the destructor
  std::thread thread_;
};

// The certificate files of the fake platform's test CA (the fake made them
// in its TLS folder, beside the CA certificate the clients trust).
inline TestCa FakePlatformCa(const std::string& ca_file) {
  const std::string dir = fs::path(ca_file).parent_path().string();
  return TestCa{ca_file, dir + "/server.pem", dir + "/server-key.pem"};
}

// A certificate for `name` only, signed by the fake platform's CA, so that
// the clients trust its issuer but not the name they dialled.
inline TestCa CertificateForAnotherName(const std::string& ca_file, const std::string& dir, const std::string& name) {
  const std::string ca_dir = fs::path(ca_file).parent_path().string();
  const std::string ext = dir + "/other.ext";
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:"
                     << name << "\n";
  auto key = RunProcess({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", dir + "/other-key.pem", "-out", dir + "/other.csr", "-subj", "/CN=" + name});
  EXPECT_EQ(key.exit_code, 0) << key.err;
  auto signed_cert = RunProcess({"openssl", "x509", "-req", "-in", dir + "/other.csr", "-CA", ca_file, "-CAkey",
                                 ca_dir + "/ca-key.pem", "-CAcreateserial", "-CAserial", dir + "/other.srl", "-out",
                                 dir + "/other.pem", "-days", "2", "-extfile", ext});
  EXPECT_EQ(signed_cert.exit_code, 0) << signed_cert.err;
  return TestCa{ca_file, dir + "/other.pem", dir + "/other-key.pem"};
}

// An HTTPS server that completes every TLS handshake and reads each request,
// then answers nothing until it is destroyed.
class StalledServer {
 public:
  explicit StalledServer(const TestCa& ca) : server_(ca) {
    auto hold = [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      while (!server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      res.status = 503;
    };
    server_.OnUnmatched(hold);
  }
  int port() const { return server_.port(); }
  int requests() const { return requests_; }

 private:
  std::atomic<int> requests_{0};
  RecordingServer server_;
};

// What a user keeps under a folder (~/.orbika): every regular file, by its
// name relative to the folder, with its bytes. The empty hidden
// ".*.orbika-lock" files are left out: the writers of the configuration and
// credentials files take a flock on one beside the file they replace, and it
// stays there, empty, by design (removing it after use would let two writers
// lock different files). Anything else left behind, a "config.yaml.lock"
// that would block kubectl among them, counts.
inline std::map<std::string, std::string> FilesUnder(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().extension() == ".orbika-lock" && entry.file_size() == 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(entry.path(), folder).string()] = bytes.str();
  }
  return files;
}

// The names of the entries of a folder, for messages.
inline std::string Names(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) out += name + " (" + std::to_string(bytes.size()) + " bytes) ";
  return out;
}

// A small tmpfs mounted at `at` (created), unmounted on destruction; Fill()
// takes every byte that is left. Needs root: ok() is false otherwise and the
// test is to be skipped.
class FullDisk {
 public:
  explicit FullDisk(fs::path at, const std::string& size = "256k") : at_(std::move(at)) {
    if (geteuid() != 0) return;
    fs::create_directories(at_);
    if (mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=700").c_str()) != 0) {
      ADD_FAILURE() << "mount tmpfs at " << at_ << ": " << std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullDisk() {
    if (mounted_ && umount2(at_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "umount " << at_ << ": " << std::strerror(errno);
    }
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool ok() const { return mounted_; }
  const fs::path& path() const { return at_; }

  // Writes a filler file until the file system refuses another byte.
  void Fill() {
    int fd = open((at_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'f');
    for (;;) {
      ssize_t n = write(fd, block.data(), block.size());
      if (n > 0) continue;
      int error = errno;
      close(fd);
      ASSERT_EQ(error, ENOSPC) << std::strerror(error);
      break;
    }
    // Single bytes too, until not even one fits.
    fd = open((at_ / ".filler").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (write(fd, "f", 1) == 1) {
    }
    close(fd);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Whether `text` holds `part`, for EXPECT_TRUE with the text in the message.
inline ::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not in:\n" << text;
}

}  // namespace orbika::testing::fault_matrix
