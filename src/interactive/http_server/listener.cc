#include "interactive/http_server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "common/ascii.h"

namespace quorvane::http_server {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `fn` with each comma-separated, trimmed element of a header value.
template <typename Fn>
void ForEachElement(std::string_view value, Fn fn) {
  while (true) {
    auto comma = value.find(',');
    fn(TrimOWS(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::int64_t> Digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;  // from_chars would take a sign
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes=a-b[, c-d...]": false when malformed. Only a single range is kept.
bool ParseRange(std::string_view value, RequestHead& h) {
  value = TrimOWS(value);
  if (!value.starts_with("bytes=")) return false;
  value.remove_prefix(6);
  int count = 0;
  bool ok = true;
  ForEachElement(value, [&](std::string_view spec) {
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) {
      ok = false;
      return;
    }
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    std::optional<std::int64_t> first = a.empty() ? std::optional<std::int64_t>(-1) : Digits(a);
    std::optional<std::int64_t> last = b.empty() ? std::optional<std::int64_t>(-1) : Digits(b);
    if (!first || !last || (*first < 0 && *last < 0) ||
        (*first >= 0 && *last >= 0 && *first > *last)) {
      ok = false;
      return;
    }
    if (++count == 1) {
      h.range_first = *first;
      h.range_last = *last;
    }
  });
  h.has_range = ok && count == 1;
  return ok && count > 0;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// The peer's address as a map key; an IPv4-mapped IPv6 address counts as its IPv4 address.
std::string AddressKey(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    return std::string(reinterpret_cast<const char*>(&in.sin_addr), 4);
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      return std::string(reinterpret_cast<const char*>(&in6.sin6_addr) + 12, 4);
    }
    return std::string(reinterpret_cast<const char*>(&in6.sin6_addr), 16);
  }
  return {};
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

RequestHead ParseHead(std::string_view head) {
  RequestHead h;
  auto next_line = [&head]() -> std::optional<std::string_view> {
    auto nl = head.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  auto bad = [&h](int status) {
    h.refusal = status;
    h.keep_alive = false;
    return h;
  };

  std::optional<std::string_view> line = next_line();
  while (line && line->empty()) line = next_line();  // stray blank lines before a request
  if (!line) return bad(400);
  // method SP target SP version, single blanks.
  std::string_view rl = *line;
  auto sp1 = rl.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) {
    return bad(400);
  }
  h.method = rl.substr(0, sp1);
  h.target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = rl.substr(sp2 + 1);
  if (!IsToken(h.method) || h.target.empty()) return bad(400);
  for (unsigned char c : h.target) {
    if (c < 0x21 || c == 0x7f) return bad(400);
  }
  bool http11 = version == "HTTP/1.1";
  if (!http11 && version != "HTTP/1.0") return bad(400);
  h.keep_alive = http11;

  bool has_transfer_encoding = false;
  std::optional<std::int64_t> content_length;
  bool range_bad = false;
  while ((line = next_line()) && !line->empty()) {
    if (line->front() == ' ' || line->front() == '\t') return bad(400);  // obsolete folding
    auto colon = line->find(':');
    if (colon == std::string_view::npos) return bad(400);
    std::string_view name = line->substr(0, colon);
    std::string_view value = TrimOWS(line->substr(colon + 1));
    if (!IsToken(name)) return bad(400);
    if (EqualFoldASCII(name, "Transfer-Encoding")) {
      has_transfer_encoding = true;
    } else if (EqualFoldASCII(name, "Content-Length")) {
      auto n = Digits(value);
      if (!n || (content_length && *content_length != *n)) return bad(400);
      content_length = n;
    } else if (EqualFoldASCII(name, "Connection")) {
      ForEachElement(value, [&](std::string_view opt) {
        if (EqualFoldASCII(opt, "close")) h.keep_alive = false;
        if (EqualFoldASCII(opt, "keep-alive") && !http11) h.keep_alive = true;
      });
    } else if (EqualFoldASCII(name, "Range")) {
      if (!ParseRange(value, h)) range_bad = true;
    }
  }
  // A body is refused before any of it is read; the connection closes after the answer, since
  // the body's bytes would otherwise be taken for the next request.
  if (has_transfer_encoding) return bad(411);
  if (content_length.value_or(0) > 0) return bad(413);
  if (range_bad) {
    h.refusal = 416;  // the head is whole: the connection can go on
    h.has_range = false;
  }
  return h;
}

std::string ApplyRange(const RequestHead& head, Reply& reply) {
  if (!head.has_range || reply.status != 200) return {};
  const auto size = static_cast<std::int64_t>(reply.body.size());
  std::int64_t first = head.range_first;
  std::int64_t last = head.range_last;
  if (first < 0) {  // the last `last` bytes
    first = std::max<std::int64_t>(0, size - last);
    last = size - 1;
    if (head.range_last == 0) first = size;  // an empty suffix is unsatisfiable
  } else if (last < 0 || last >= size) {
    last = size - 1;
  }
  if (first >= size) {
    reply.status = 416;
    reply.body.clear();
    return fmt::format("bytes */{}", size);
  }
  reply.status = 206;
  reply.body = reply.body.substr(static_cast<std::size_t>(first),
                                 static_cast<std::size_t>(last - first + 1));
  return fmt::format("bytes {}-{}/{}", first, last, size);
}

void AppendResponse(std::string& out, const Reply& reply, std::string_view content_range,
                    bool head_method, bool keep_alive) {
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", reply.status, Reason(reply.status));
  if (!keep_alive) out += "Connection: close\r\n";
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", reply.body.size());
  if (!content_range.empty())
    fmt::format_to(std::back_inserter(out), "Content-Range: {}\r\n", content_range);
  if (!reply.content_type.empty()) {
    fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", reply.content_type);
  } else if (!reply.body.empty()) {
    fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", kTextPlain);
  }
  if (keep_alive) out += "Keep-Alive: timeout=5, max=100\r\n";
  if (!reply.location.empty())
    fmt::format_to(std::back_inserter(out), "Location: {}\r\n", reply.location);
  out += "X-Content-Type-Options: nosniff\r\n\r\n";
  if (!head_method) out += reply.body;
}

// ---------------------------------------------------------------------------------------------
// Event loops.

namespace {

enum class ConnState { kReading, kWriting, kLingering };

struct Conn {
  int fd = -1;
  std::string address;
  ConnState state = ConnState::kReading;
  std::string in;           // received and not yet consumed
  std::size_t scanned = 0;  // bytes of `in` already searched for line ends
  std::size_t line_start = 0;
  int lines = 0;    // complete non-blank lines of the current head
  std::string out;  // answer bytes not yet sent, from `out_offset`
  std::size_t out_offset = 0;
  bool close_after = false;
  bool head_started = false;  // `in` holds more than blank lines: the head deadline runs
  int served = 0;
  SteadyTime ready_at{};  // when the connection became ready for a request
  SteadyTime deadline{};
  std::uint32_t events = 0;  // the epoll interest set
};

}  // namespace

class Listener::Loop {
 public:
  explicit Loop(Listener& owner) : owner_(owner), o_(owner.options_) {}

  ~Loop() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  Status Init() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) return MakeError("epoll: {}", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;  // one loop wakes per connection
    ev.data.ptr = &owner_.listen_fd_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, owner_.listen_fd_, &ev) != 0) {
      return MakeError("epoll: {}", std::strerror(errno));
    }
    return OkStatus();
  }

  void Start() {
    thread_ = std::jthread([this] { Run(); });
  }

  void Stop() {
    stopping_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    epoll_event events[128];
    while (!stopping_.load()) {
      int n = ::epoll_wait(epoll_, events, 128, TimeoutMillis());
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n && !stopping_.load(); ++i) {
        void* p = events[i].data.ptr;
        if (p == &wake_) continue;
        if (p == &owner_.listen_fd_) {
          AcceptAll();
          continue;
        }
        Conn* c = static_cast<Conn*>(p);
        if (!conns_.contains(c)) continue;  // closed earlier in this batch
        OnEvent(*c, events[i].events);
      }
      ExpireDeadlines();
    }
    while (!conns_.empty()) Close(*conns_.begin()->second);
  }

  int TimeoutMillis() const {
    SteadyTime next = SteadyTime::max();
    if (!timers_.empty()) next = timers_.begin()->first;
    if (paused_until_) next = std::min(next, *paused_until_);
    if (next == SteadyTime::max()) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(ms.count(), 0, 60000));
  }

  void AcceptAll() {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(owner_.listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: a level-triggered listener would wake us at once, again and
          // again. Leave it alone for a moment while connections close.
          PauseListening();
        }
        return;
      }
      std::string address = AddressKey(ss);
      Listener::Admission admission = owner_.Admit(address);
      if (admission == Listener::Admission::kServerFull && EvictLongestWaiting()) {
        admission = owner_.Admit(address);
      }
      if (admission != Listener::Admission::kAdmitted) {
        owner_.refused_.fetch_add(1);
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n"
            "X-Content-Type-Options: nosniff\r\n\r\n";
        (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      int yes = 1;
      // Head and body go out in one write, but keep-alive answers must not wait for the
      // client's delayed ACK either.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto conn = std::make_unique<Conn>();
      Conn& c = *conn;
      c.fd = fd;
      c.address = std::move(address);
      c.ready_at = std::chrono::steady_clock::now();
      conns_.emplace(&c, std::move(conn));
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = &c;
      c.events = ev.events;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        Close(c);
        continue;
      }
      SetDeadline(c, c.ready_at + o_.idle_timeout);
    }
  }

  // Closes the connection of this loop that has waited longest for a request (idle, or still
  // trickling its head); connections with an answer under way are left alone. False when there
  // is none.
  bool EvictLongestWaiting() {
    Conn* oldest = nullptr;
    for (auto& [c, owned] : conns_) {
      if (c->state == ConnState::kReading &&
          (oldest == nullptr || c->ready_at < oldest->ready_at)) {
        oldest = c;
      }
    }
    if (oldest == nullptr) return false;
    Close(*oldest);
    return true;
  }

  void PauseListening() {
    epoll_event ev{};
    ev.data.ptr = &owner_.listen_fd_;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, owner_.listen_fd_, &ev);
    paused_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  }

  void ResumeListening() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &owner_.listen_fd_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, owner_.listen_fd_, &ev);
    paused_until_.reset();
  }

  void OnEvent(Conn& c, std::uint32_t ev) {
    if (c.state == ConnState::kWriting) {
      if (ev & (EPOLLERR | EPOLLHUP)) return Close(c);
      // An answer that is out lets the next request, perhaps already buffered, be answered.
      if ((ev & EPOLLOUT) && Flush(c) && c.state == ConnState::kReading) Pump(c);
      return;
    }
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) Read(c);
  }

  void Read(Conn& c) {
    char buf[16384];
    // A client that sends as fast as we read (a refused body being swallowed) gets a share of
    // the loop, not all of it: the level-triggered set brings us back for the rest.
    for (int round = 0; round < 16; ++round) {
      std::size_t want = sizeof buf;
      if (c.state == ConnState::kReading) {
        // Never hold more than a head's worth: the scan below refuses a longer one.
        std::size_t limit = o_.max_head + 1;
        if (c.in.size() >= limit) return Close(c);  // cannot happen: refused when reached
        want = std::min(want, limit - c.in.size());
      }
      ssize_t n = ::recv(c.fd, buf, want, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return Close(c);
      }
      if (n == 0) return Close(c);  // the peer is done; nothing half-read is worth answering
      if (c.state == ConnState::kLingering) continue;  // swallowed unread
      // Only the new bytes are looked at: a client sending blank lines one byte at a time
      // must not make every read rescan the buffer.
      if (!c.head_started &&
          std::string_view(buf, static_cast<std::size_t>(n)).find_first_not_of("\r\n") !=
              std::string_view::npos) {
        c.head_started = true;
        SetDeadline(c, std::chrono::steady_clock::now() + o_.head_timeout);
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      if (!Pump(c)) return;                        // closed
      if (c.state == ConnState::kWriting) return;  // the rest waits until the answer is out
    }
  }

  // True once `in` holds something other than the blank lines tolerated before a request.
  static bool HeadStarted(const Conn& c) {
    return c.in.find_first_not_of("\r\n") != std::string::npos;
  }

  // Answers every complete head in `in`. False when the connection was closed.
  bool Pump(Conn& c) {
    while (c.state == ConnState::kReading) {
      int refusal = 0;
      std::size_t head_len = 0;
      // Scan only what is new, so a head trickled byte by byte costs linear time.
      while (c.scanned < c.in.size()) {
        std::size_t i = c.scanned++;
        if (c.in[i] != '\n') continue;
        std::size_t len = i - c.line_start;
        if (len > 0 && c.in[i - 1] == '\r') --len;
        c.line_start = i + 1;
        if (len == 0) {
          if (c.lines > 0) {
            head_len = i + 1;
            break;
          }
          continue;  // a blank line before the request line
        }
        if (c.lines == 0 ? len > o_.max_request_line : len > o_.max_header_line) {
          refusal = c.lines == 0 ? 414 : 400;
          break;
        }
        ++c.lines;
      }
      if (head_len == 0 && refusal == 0) {
        std::size_t partial = c.in.size() - c.line_start;
        if (c.lines == 0 && partial > o_.max_request_line) {
          refusal = 414;
        } else if (c.lines > 0 && partial > o_.max_header_line) {
          refusal = 400;
        } else if (c.in.size() > o_.max_head) {
          refusal = 431;
        } else {
          return true;  // wait for more
        }
      }
      Answer(c, head_len, refusal);
      if (!Flush(c)) return false;
    }
    return true;
  }

  // Builds the answer to the head of `head_len` bytes at the front of `in`, or the refusal.
  void Answer(Conn& c, std::size_t head_len, int refusal) {
    Reply reply;
    std::string content_range;
    bool head_method = false;
    bool keep_alive = false;
    if (refusal != 0) {
      reply.status = refusal;
      c.in.clear();
    } else {
      RequestHead h = ParseHead(std::string_view(c.in).substr(0, head_len));
      keep_alive = h.keep_alive && c.served + 1 < o_.max_requests_per_connection;
      head_method = h.method == "HEAD";
      if (h.refusal != 0) {
        reply.status = h.refusal;
      } else {
        try {
          reply = owner_.handler_(h.method, h.target);
        } catch (const std::exception&) {
          reply = Reply{500, {}, {}, {}};
        }
        if (h.method == "GET" || head_method) content_range = ApplyRange(h, reply);
      }
      c.in.erase(0, head_len);
    }
    c.scanned = 0;
    c.line_start = 0;
    c.lines = 0;
    c.out.clear();
    c.out_offset = 0;
    AppendResponse(c.out, reply, content_range, head_method, keep_alive);
    c.close_after = !keep_alive;
    ++c.served;
    c.state = ConnState::kWriting;
  }

  // Sends what is left of the answer. False when the connection was closed.
  bool Flush(Conn& c) {
    while (c.out_offset < c.out.size()) {
      ssize_t n =
          ::send(c.fd, c.out.data() + c.out_offset, c.out.size() - c.out_offset, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          Watch(c, EPOLLOUT);
          SetDeadline(c, std::chrono::steady_clock::now() + o_.write_timeout);
          return true;
        }
        Close(c);
        return false;
      }
      c.out_offset += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out_offset = 0;
    const auto now = std::chrono::steady_clock::now();
    if (c.close_after) {
      // Swallow what the client still sends until it closes: closing with unread bytes would
      // reset the connection and could destroy the answer before the client reads it.
      ::shutdown(c.fd, SHUT_WR);
      c.state = ConnState::kLingering;
      c.in.clear();
      Watch(c, EPOLLIN | EPOLLRDHUP);
      SetDeadline(c, now + o_.linger_timeout);
      return true;
    }
    c.state = ConnState::kReading;
    c.ready_at = now;
    Watch(c, EPOLLIN | EPOLLRDHUP);
    c.head_started = HeadStarted(c);  // bytes of the next request may be here already
    SetDeadline(c, now + (c.head_started ? o_.head_timeout : o_.idle_timeout));
    return true;
  }

  void Watch(Conn& c, std::uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = events;
  }

  void SetDeadline(Conn& c, SteadyTime t) {
    timers_.erase({c.deadline, &c});
    c.deadline = t;
    timers_.insert({t, &c});
  }

  void ExpireDeadlines() {
    const auto now = std::chrono::steady_clock::now();
    if (paused_until_ && *paused_until_ <= now) ResumeListening();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Close(*timers_.begin()->second);
    }
    // A connection that finished its answer and has bytes of the next request waiting was
    // handled in Flush; everything left here has simply run out of time.
  }

  void Close(Conn& c) {
    timers_.erase({c.deadline, &c});
    ::close(c.fd);  // also leaves the epoll set
    owner_.Release(c.address);
    conns_.erase(&c);
  }

  Listener& owner_;
  const ListenerOptions& o_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::optional<SteadyTime> paused_until_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  std::set<std::pair<SteadyTime, Conn*>> timers_;
  std::jthread thread_;
};

Listener::Listener(ListenerOptions options, RequestHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

Listener::~Listener() { Stop(); }

Status Listener::Start() {
  if (listen_fd_ >= 0) return MakeError("http server already started");
  const std::string where = fmt::format("listen tcp {}:{}", options_.bind_host, options_.bind_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(options_.bind_port);
  int gai = ::getaddrinfo(options_.bind_host.empty() ? nullptr : options_.bind_host.c_str(),
                          port.c_str(), &hints, &res);
  if (gai != 0) {
    return MakeError("{}: lookup {}: {}", where, options_.bind_host, LowerFirst(gai_strerror(gai)));
  }
  int err = 0;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return MakeError("{}: bind: {}", where, LowerFirst(std::strerror(err)));
  // A burst of reconnecting clients must not overflow the queue and wait out a SYN retransmit.
  if (::listen(fd, SOMAXCONN) != 0) {
    err = errno;
    ::close(fd);
    return MakeError("{}: {}", where, LowerFirst(std::strerror(err)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  listen_fd_ = fd;
  for (int i = 0; i < std::max(1, options_.threads); ++i) {
    auto loop = std::make_unique<Loop>(*this);
    if (auto st = loop->Init(); !st.ok()) {
      loops_.clear();
      ::close(listen_fd_);
      listen_fd_ = -1;
      return MakeError("{}: {}", where, st.message());
    }
    loops_.push_back(std::move(loop));
  }
  for (auto& loop : loops_) loop->Start();
  return OkStatus();
}

void Listener::Stop() {
  for (auto& loop : loops_) loop->Stop();
  loops_.clear();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

Listener::Admission Listener::Admit(const std::string& address) {
  std::lock_guard lk(addresses_mu_);
  int& n = per_address_[address];
  Admission refusal = Admission::kAdmitted;
  if (n >= options_.max_connections_per_address) {
    refusal = Admission::kAddressFull;
  } else if (open_.load() >= options_.max_connections) {
    refusal = Admission::kServerFull;
  }
  if (refusal != Admission::kAdmitted) {
    if (n == 0) per_address_.erase(address);
    return refusal;
  }
  ++n;
  open_.fetch_add(1);
  return Admission::kAdmitted;
}

void Listener::Release(const std::string& address) {
  std::lock_guard lk(addresses_mu_);
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
  open_.fetch_sub(1);
}

}  // namespace quorvane::http_server
