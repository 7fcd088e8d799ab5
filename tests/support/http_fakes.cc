/*
 * Provides servers that run a test's handler behind real sockets, with the certificates and hang
 * control such tests need. Both servers start their thread in the constructor and report a failed
 * set-up through ok() instead of throwing, so a test checks that first. Their destructors signal
 * the thread, join it and only then let go of what it uses. The TCP server leaves HTTP to
 * cpp-httplib, while the unix one parses a request by hand into the same httplib types, so one
 * handler fits both.
 */
#include "support/http_fakes.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvane::test_support {

// Changes the environment of the whole process, so call it before other threads may be reading the
// environment.
void UnsetProxyEnvironment() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(v);
  }
}

TestCA::TestCA() {
  const std::string d = dir_.string();
  // The -nodes option leaves the private keys unencrypted, so a server can load them without a
  // passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmd =
      "cd '" + d + "' && exec >openssl.log 2>&1 && openssl req -x509" + ec +
      " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Test CA' && openssl req -x509" + ec +
      " -keyout other.key -out other.crt -days 2 -subj '/CN=127.0.0.1'"
      " -addext 'subjectAltName=IP:127.0.0.1' && openssl req" +
      ec + " -keyout srv.key -out srv.csr -subj '/CN=localhost' && " +
      "printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\\n' > ext.cnf && " +
      "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt "
      "-days 2 -extfile ext.cnf";
  ok_ = std::system(cmd.c_str()) == 0;
}

void Hang::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The predicate makes a Release that came first count, and released_ is never reset, so later
  // waits return at once. The caller is not told whether release or timeout ended the wait.
  cv_.wait_for(lk, limit, [this] { return released_; });
}

void Hang::Release() {
  std::lock_guard lk(mu_);
  released_ = true;
  cv_.notify_all();
}

TcpHttpServer::TcpHttpServer(Handler handler, std::string bind, std::string cert, std::string key) {
  if (!cert.empty()) {
    srv_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    srv_ = std::make_unique<httplib::Server>();
  }
  // A certificate or key that cannot be loaded ends here with port_ still 0 and no thread started.
  if (!srv_->is_valid()) return;
  auto h = [handler](const httplib::Request& req, httplib::Response& res) { handler(req, res); };
  srv_->Get(".*", h);
  srv_->Post(".*", h);
  srv_->Put(".*", h);
  srv_->Delete(".*", h);
  // One second instead of the library's longer default, so an idle client connection does not hold
  // up shutdown.
  srv_->set_keep_alive_timeout(1);
  port_ = srv_->bind_to_any_port(bind);
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  // listen_after_bind blocks, hence the thread. The constructor then waits until the server runs,
  // because stop() has no effect on a server that is not yet running and the destructor's join
  // would hang.
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TcpHttpServer::~TcpHttpServer() {
  // A handler still at work delays the join, so one that hangs has to be released before this
  // destructor runs.
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
}

UnixHttpServer::UnixHttpServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  ::unlink(path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero in sun_path. The pipe is made last, so the
  // earlier failures leave wake_ at -1 and the destructor skips it.
  if (fd < 0 || path_.size() >= sizeof sa.sun_path || ::pipe(wake_) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::copy(path_.begin(), path_.end(), sa.sun_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  // Set only once the socket listens, since ok() reads it. Clients that connect before the thread
  // accepts wait in the backlog.
  fd_ = fd;
  thread_ = std::thread([this] { Serve(); });
}

UnixHttpServer::~UnixHttpServer() {
  stop_ = true;
  // The byte is never read, so the pipe stays readable and wakes whichever poll the thread reaches
  // next, in Serve or in ReadUntil. The descriptors are closed only after the join, when no poll
  // can be using them.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  for (int f : wake_) {
    if (f >= 0) ::close(f);
  }
  ::unlink(path_.c_str());
}

// Connections are served one at a time on this thread, so a handler that blocks also holds back
// every later client.
void UnixHttpServer::Serve() {
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    HandleConnection(c);
    ::close(c);
  }
}

namespace {

// Reads until `pred` holds on the buffer, the peer closes, or 5 s pass.
template <typename Pred>
bool ReadUntil(int fd, int wake, std::string& buf, Pred pred) {
  char chunk[4096];
  // The predicate is tested before reading, so data already buffered is enough and no poll is made
  // for it.
  while (!pred(buf)) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // The 5 s apply to each wait for data and start afresh after every chunk.
    if (::poll(p, 2, 5000) <= 0 || p[1].revents != 0) return false;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

void UnixHttpServer::HandleConnection(int fd) {
  std::string buf;
  if (!ReadUntil(fd, wake_[0], buf,
                 [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
    return;
  }
  const std::size_t head_end = buf.find("\r\n\r\n");
  httplib::Request req;
  std::size_t line_end = buf.find("\r\n");
  std::string line = buf.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  req.method = line.substr(0, sp1);
  // Any query string stays in the path, and req.params is not filled.
  req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  // The last header's line break starts at head_end, so the step past it ends the loop; with no
  // headers the loop does not run.
  for (std::size_t pos = line_end + 2; pos < head_end;) {
    std::size_t e = buf.find("\r\n", pos);
    std::string h = buf.substr(pos, e - pos);
    pos = e + 2;
    auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string name = h.substr(0, colon);
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::stoul(value);
    req.headers.emplace(name, value);
  }
  const std::size_t body_begin = head_end + 4;
  // Part or all of the body may have arrived with the head; without a Content-Length the wait is
  // over at once.
  if (!ReadUntil(fd, wake_[0], buf,
                 [&](const std::string& b) { return b.size() >= body_begin + content_length; })) {
    return;
  }
  req.body = buf.substr(body_begin, content_length);
  httplib::Response res;
  // A handler that sets no status thus answers 200.
  res.status = 200;
  handler_(req, res);
  std::string out =
      "HTTP/1.1 " + std::to_string(res.status) + " " + ReasonPhrase(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += res.body;
  // send may take only part of the data, so the loop resumes at the offset. MSG_NOSIGNAL turns a
  // vanished client into an error return instead of a SIGPIPE that would end the test process.
  for (std::size_t off = 0; off < out.size();) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace quorvane::test_support
