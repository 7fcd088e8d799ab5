// Building blocks for HTTP fakes: a test CA made with the openssl CLI, a cpp-httplib server on
// 127.0.0.1 (plain or TLS) on an ephemeral port, and a small HTTP/1.1 server on a unix stream
// socket (cpp-httplib has none) that runs the same handlers. Handlers that must hang wait on
// `hang` of the fake, which the fake's destructor releases, so a test never waits on a fake.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace quorvane::test_support {

// Removes the proxy variables libcurl reads, so requests to 127.0.0.1 go straight there.
void UnsetProxyEnvironment();

// A CA and a server certificate for 127.0.0.1, ::1 and localhost, plus a self-signed certificate
// no one trusts. Made once per object in its own temporary directory.
class TestCA {
 public:
  TestCA();
  bool ok() const { return ok_; }
  std::string ca_file() const { return (dir_ / "ca.crt").string(); }
  std::string server_cert() const { return (dir_ / "srv.crt").string(); }
  std::string server_key() const { return (dir_ / "srv.key").string(); }
  std::string untrusted_cert() const { return (dir_ / "other.crt").string(); }
  std::string untrusted_key() const { return (dir_ / "other.key").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"qv_ca"};
  bool ok_ = false;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Releases handlers that wait for it.
class Hang {
 public:
  // Blocks until Release() or `limit`.
  void Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A cpp-httplib server on `bind` (127.0.0.1 or ::1), ephemeral port, every method and path
// going to `handler`.
class TcpHttpServer {
 public:
  // TLS when cert/key are given.
  TcpHttpServer(Handler handler, std::string bind = "127.0.0.1", std::string cert = "",
                std::string key = "");
  ~TcpHttpServer();
  int port() const { return port_; }
  bool ok() const { return port_ > 0; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

// HTTP/1.1 on a unix stream socket: one request per connection, answered with Connection: close.
class UnixHttpServer {
 public:
  UnixHttpServer(std::string path, Handler handler);
  ~UnixHttpServer();
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  void Serve();
  void HandleConnection(int fd);

  std::string path_;
  Handler handler_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvane::test_support
