// The HTTP/1.1 wire of the status server: a listening socket, a few event-loop threads, and
// requests that are only ever heads.
//
// Why not the packaged HTTP library: it gives every connection a worker thread for its whole
// life and restarts its read timeout at every byte, so sixteen clients that trickle one header
// line every few seconds hold every worker and nobody else is answered; it also reads request
// bodies whole (chunked, or until the peer closes) before any handler can refuse them. No route
// here takes a body, so the wire is small: read a head under a deadline, refuse anything that
// announces a body before reading a byte of it, answer, and go back to reading.
//
// Defences, each with its option below: a connection must send the first byte of a request
// within `idle_timeout` and the whole head within `head_timeout` of that first byte, however
// slowly it trickles; each peer address may hold `max_connections_per_address` connections and
// the whole server `max_connections`; heads are bounded in size. A slow client costs a few KB of
// buffer and never a thread. When the server is full, a new connection takes the place of the
// connection that has waited longest for a request of its loop (idle, or trickling a head), so
// slow clients from many addresses cannot keep everyone else out; the per-address cap keeps one
// address from evicting the others.
//
// Threads: `threads` event loops, each with its own epoll set. They share the listening socket
// (each accept wakes one loop) and own the connections they accepted outright: buffers, deadlines
// and the handler call. The only state shared between loops is the connection count per address
// (one mutex, taken at accept and close) and the total (atomic). Handlers run on the loop thread
// and must not block for long: they hold up the other connections of their loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace quorvane::http_server {

// One answer, independent of the wire.
struct Reply {
  int status = 200;
  std::string content_type;  // empty: none
  std::string location;      // redirects only
  std::string body;
};

using RequestHandler = std::function<Reply(std::string_view method, std::string_view target)>;

struct ListenerOptions {
  std::string bind_host = "127.0.0.1";
  std::uint16_t bind_port = 0;  // 0: any free port
  int threads = 4;
  // From accept, or from the end of the previous answer, to the first byte of a request.
  std::chrono::milliseconds idle_timeout{5000};
  // From the first byte of a request to the blank line that ends its head.
  std::chrono::milliseconds head_timeout{10000};
  // For a client to take an answer off our hands.
  std::chrono::milliseconds write_timeout{10000};
  // After the last answer of a connection we close, how long we swallow what the client still
  // sends (a refused body, say) so that closing does not reset the connection before the client
  // has read the answer.
  std::chrono::milliseconds linger_timeout{2000};
  int max_connections = 2048;
  int max_connections_per_address = 64;
  std::size_t max_request_line = 8192;  // longer: 414
  std::size_t max_header_line = 8192;   // longer: 400
  std::size_t max_head = 32 * 1024;     // longer: 431
  int max_requests_per_connection = 100;
};

// A parsed request head. `refusal` is 0 for a request to route, otherwise the status to refuse
// it with (the connection is then closed). Views point into the head passed to ParseHead.
struct RequestHead {
  int refusal = 0;
  std::string_view method;
  std::string_view target;
  bool keep_alive = true;
  // A single byte range ("bytes=first-last", "bytes=first-", "bytes=-suffix"); -1 for a side
  // not given. Several ranges are answered with the whole body.
  bool has_range = false;
  std::int64_t range_first = -1;
  std::int64_t range_last = -1;
};

// Parses a complete head (request line, header lines, blank line; CRLF or LF line ends). Only
// what routing needs is kept: method, target, Connection, Range; Content-Length above zero
// refuses with 413, any Transfer-Encoding with 411 (bodies are never read); a malformed Range
// with 416; anything else malformed with 400.
RequestHead ParseHead(std::string_view head);

// Applies the head's byte range to a 200 answer: 206 with the slice, or 416 when the range
// starts past the end. Returns the Content-Range header value, empty when none applies.
std::string ApplyRange(const RequestHead& head, Reply& reply);

// Appends the serialised answer: status line, headers, and the body unless `head_method`.
void AppendResponse(std::string& out, const Reply& reply, std::string_view content_range,
                    bool head_method, bool keep_alive);

class Listener {
 public:
  // `handler` is called on the loop threads, concurrently.
  Listener(ListenerOptions options, RequestHandler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds, listens with a wide backlog and starts the loops. The error reads
  // "listen tcp HOST:PORT: bind: reason".
  Status Start();
  // Closes the listening socket and every connection and joins the loops. Idempotent.
  void Stop();

  int port() const { return port_; }
  int open_connections() const { return open_.load(); }
  // Connections closed at accept because their address or the server was at its cap.
  std::uint64_t refused_connections() const { return refused_.load(); }

 private:
  class Loop;
  friend class Loop;

  enum class Admission { kAdmitted, kAddressFull, kServerFull };
  // Counts a new connection from `address` when neither cap is reached.
  Admission Admit(const std::string& address);
  void Release(const std::string& address);

  ListenerOptions options_;
  RequestHandler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<int> open_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::mutex addresses_mu_;
  std::unordered_map<std::string, int> per_address_;
};

}  // namespace quorvane::http_server
