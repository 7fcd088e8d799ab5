#include "interactive/http_server/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "interactive/http_server/raw_http.h"

namespace quorvane::http_server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testing::Connect;
using testing::RawSocket;
using testing::StatusOf;

TEST(ParseHeadTest, HostileAndOrdinaryHeads) {
  struct Case {
    std::string_view head;
    int refusal;
    const char* method = "";
    const char* target = "";
    bool keep_alive = false;
  } cases[] = {
      {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET", "/status", true},
      {"GET /status HTTP/1.0\r\n\r\n", 0, "GET", "/status", false},
      {"GET /status HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0, "GET", "/status", true},
      {"GET /status HTTP/1.1\r\nConnection: TE, close\r\n\r\n", 0, "GET", "/status", false},
      {"GET /status HTTP/1.1\n\n", 0, "GET", "/status", true},  // bare line feeds
      {"\r\n\r\nGET /umt HTTP/1.1\r\n\r\n", 0, "GET", "/umt", true},
      {"BREW /status HTTP/1.1\r\n\r\n", 0, "BREW", "/status", true},  // every method is routed
      {"POST /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, "POST", "/status", true},
      // Bodies are refused before they are read.
      {"POST /status HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 413},
      {"POST /status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST /status HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\nContent-Length: 0\r\n\r\n",
       411},
      {"GET /status HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      // Malformed request lines and headers.
      {"GET /status\r\n\r\n", 400},
      {"GET  /status HTTP/1.1\r\n\r\n", 400},
      {"GET /sta tus HTTP/1.1\r\n\r\n", 400},
      {"GET /status HTTP/2.0\r\n\r\n", 400},
      {"PRI * HTTP/2.0\r\n\r\n", 400},
      {"G(T /status HTTP/1.1\r\n\r\n", 400},
      {std::string_view("GET /st\0tus HTTP/1.1\r\n\r\n", 24), 400},
      {"GET /status HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n", 400},
      // Ranges: a malformed one is refused, the head being whole the connection goes on.
      {"GET /status HTTP/1.1\r\nRange: bytes=5-2\r\n\r\n", 416, "GET", "/status", true},
      {"GET /status HTTP/1.1\r\nRange: lines=1-2\r\n\r\n", 416, "GET", "/status", true},
      {"GET /status HTTP/1.1\r\nRange: bytes=-\r\n\r\n", 416, "GET", "/status", true},
      {"GET /status HTTP/1.1\r\nRange: bytes=0-1, 4-\r\n\r\n", 0, "GET", "/status", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RequestHead h = ParseHead(c.head);
    EXPECT_EQ(h.refusal, c.refusal);
    if (c.refusal == 0 || c.refusal == 416) {
      EXPECT_EQ(h.method, c.method);
      EXPECT_EQ(h.target, c.target);
    }
    EXPECT_EQ(h.keep_alive, c.keep_alive);
  }
}

TEST(ParseHeadTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=0-1,5-6", 200, "0123456789", ""},  // several ranges: the whole answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    RequestHead h = ParseHead(std::string("GET / HTTP/1.1\r\nRange: ") + c.range + "\r\n\r\n");
    ASSERT_EQ(h.refusal, 0);
    Reply r{200, "text/plain; charset=utf-8", "", "0123456789"};
    EXPECT_EQ(ApplyRange(h, r), c.content_range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Only whole answers are sliced.
  RequestHead h = ParseHead("GET / HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n");
  Reply not_found{404, "", "", "404 page not found\n"};
  EXPECT_EQ(ApplyRange(h, not_found), "");
  EXPECT_EQ(not_found.body, "404 page not found\n");
}

// A wire with short deadlines and small caps, answering every request with its method and
// target; `calls` counts handler calls.
class ListenerTest : public ::testing::Test {
 protected:
  void Serve(ListenerOptions o) {
    o.bind_port = 0;
    listener_ = std::make_unique<Listener>(o, [this](std::string_view m, std::string_view t) {
      calls_.fetch_add(1);
      if (t == "/throw") throw std::runtime_error("handler failed");
      return Reply{200, "text/plain; charset=utf-8", "", std::string(m) + " " + std::string(t)};
    });
    ASSERT_TRUE(listener_->Start().ok());
  }
  ListenerOptions Small() {
    ListenerOptions o;
    o.threads = 2;
    o.idle_timeout = 300ms;
    o.head_timeout = 600ms;
    o.linger_timeout = 300ms;
    o.max_connections_per_address = 4;
    return o;
  }
  // Waits until the server holds `n` connections (accepting is asynchronous).
  bool AwaitOpen(int n) {
    for (int i = 0; i < 500; ++i) {
      if (listener_->open_connections() == n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::atomic<int> calls_{0};
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, KeepAlivePipeliningHeadAndHandlerFailures) {
  Serve(Small());
  RawSocket s = Connect(listener_->port());
  ASSERT_TRUE(s.ok());
  // Two requests in one write, then a HEAD: answered in order on the same connection.
  ASSERT_TRUE(s.Send("GET /a HTTP/1.1\r\n\r\nPUT /b?x=1 HTTP/1.1\r\n\r\n"));
  std::string a = s.ReadAnswer(2s);
  EXPECT_THAT(a, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(a, HasSubstr("Content-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Keep-Alive: timeout=5, max=100\r\n"));
  EXPECT_THAT(a, HasSubstr("X-Content-Type-Options: nosniff\r\n\r\nGET /a"));
  EXPECT_THAT(s.ReadAnswer(2s), HasSubstr("\r\n\r\nPUT /b?x=1"));
  ASSERT_TRUE(s.Send("HEAD /c HTTP/1.1\r\n\r\n"));
  std::string head = s.ReadAnswer(2s, true);
  EXPECT_THAT(head, HasSubstr("Content-Length: 7\r\n"));
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  // A handler that throws answers 500 and the connection goes on.
  ASSERT_TRUE(s.Send("GET /throw HTTP/1.1\r\n\r\nGET /d HTTP/1.1\r\nRange: bytes=4-\r\n\r\n"));
  EXPECT_EQ(StatusOf(s.ReadAnswer(2s)), 500);
  std::string ranged = s.ReadAnswer(2s);
  EXPECT_EQ(StatusOf(ranged), 206);
  EXPECT_THAT(ranged, HasSubstr("Content-Range: bytes 4-5/6\r\n"));
  EXPECT_TRUE(ranged.ends_with("/d"));
  // HTTP/1.0 closes after its answer.
  ASSERT_TRUE(s.Send("GET /e HTTP/1.0\r\n\r\n"));
  bool closed = false;
  std::string last = s.ReadUntilClosed(2s, &closed);
  EXPECT_THAT(last, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(closed);
}

// A client that trickles a header line now and then is cut at the head deadline, however
// steadily it sends; one that sends nothing is cut at the idle deadline.
TEST_F(ListenerTest, SlowAndIdleClientsAreCutAtTheirDeadlines) {
  Serve(Small());
  RawSocket idle = Connect(listener_->port());
  RawSocket slow = Connect(listener_->port());
  ASSERT_TRUE(idle.ok() && slow.ok());
  std::atomic<bool> slow_closed{false};
  std::jthread trickle([&] {
    slow.Send("GET /status HTTP/1.1\r\n");
    for (int i = 0; i < 40 && !slow_closed; ++i) {  // a line every 100 ms, for up to 4 s
      std::this_thread::sleep_for(100ms);
      if (!slow.Send("X-a: b\r\n")) break;
    }
  });
  bool closed = false;
  EXPECT_EQ(idle.ReadUntilClosed(3s, &closed), "");
  EXPECT_TRUE(closed) << "an idle connection was kept";
  std::string got = slow.ReadUntilClosed(3s, &closed);
  slow_closed = true;
  EXPECT_TRUE(closed) << "a trickling head was kept past its deadline";
  EXPECT_EQ(got, "");  // cut, not answered
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_TRUE(AwaitOpen(0));
}

TEST_F(ListenerTest, EachAddressHasItsCap) {
  Serve(Small());
  std::vector<RawSocket> held;
  for (int i = 0; i < 4; ++i) held.push_back(Connect(listener_->port(), "127.0.0.3"));
  ASSERT_TRUE(AwaitOpen(4));
  // The fifth from the same address is turned away at once...
  RawSocket fifth = Connect(listener_->port(), "127.0.0.3");
  ASSERT_TRUE(fifth.ok());
  bool closed = false;
  EXPECT_THAT(fifth.ReadUntilClosed(2s, &closed), StartsWith("HTTP/1.1 503 "));
  EXPECT_TRUE(closed);
  EXPECT_EQ(listener_->refused_connections(), 1u);
  // ...another address is served...
  RawSocket other = Connect(listener_->port(), "127.0.0.4");
  ASSERT_TRUE(other.Send("GET /x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(other.ReadAnswer(2s)), 200);
  // ...and a place freed is a place again.
  held.pop_back();
  ASSERT_TRUE(AwaitOpen(4));
  RawSocket again = Connect(listener_->port(), "127.0.0.3");
  ASSERT_TRUE(again.Send("GET /y HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(again.ReadAnswer(2s)), 200);
}

// Slow clients from more addresses than the per-address cap covers fill the server; a new client
// still gets in, in the place of the one that has waited longest for a request.
TEST_F(ListenerTest, AFullServerMakesRoomForANewClient) {
  ListenerOptions o = Small();
  o.threads = 1;
  o.idle_timeout = 20s;  // the deadlines must not be what frees a place here
  o.head_timeout = 20s;
  o.max_connections = 8;
  o.max_connections_per_address = 2;
  Serve(o);
  std::vector<RawSocket> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 2; ++i) {
      slow.push_back(Connect(listener_->port(), from));
      ASSERT_TRUE(slow.back().Send("GET /slow HTTP/1.1\r\n"));  // a head that never ends
      ASSERT_TRUE(AwaitOpen(static_cast<int>(slow.size())));
    }
  }
  std::vector<RawSocket> good;  // kept open: each round starts with a full server
  for (int round = 0; round < 3; ++round) {
    const std::string from = "127.0.1." + std::to_string(round + 1);
    good.push_back(Connect(listener_->port(), from.c_str()));
    ASSERT_TRUE(good.back().Send("GET /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(StatusOf(good.back().ReadAnswer(2s)), 200) << "round " << round;
    bool closed = false;
    slow[round].ReadUntilClosed(2s, &closed);
    EXPECT_TRUE(closed) << "the longest-waiting connection makes room, round " << round;
  }
  EXPECT_EQ(listener_->refused_connections(), 0u);
  // The per-address cap still holds: a full address cannot evict anyone.
  RawSocket third = Connect(listener_->port(), "127.0.0.5");
  bool closed = false;
  EXPECT_THAT(third.ReadUntilClosed(2s, &closed), StartsWith("HTTP/1.1 503 "));
}

TEST_F(ListenerTest, OversizedHeadsAndBodiesAreRefusedAndClosed) {
  Serve(Small());
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /" + std::string(9000, 'a'), 414},  // no line end needed to know
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'b'), 400},
      {"GET / HTTP/1.1\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 2000; ++i) h += "X-Header-" + std::to_string(i) + ": value\r\n";
             return h;
           }(),
       431},
      // The body follows at once; it is never read and the answer still arrives.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(1 << 20, 'c'), 411},
      {"POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'd'), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawSocket s = Connect(listener_->port());
    std::jthread writer([&] { s.Send(c.request); });
    bool closed = false;
    std::string answer = s.ReadUntilClosed(3s, &closed);
    writer.join();
    EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 80);
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ListenerTest, StopClosesEverything) {
  Serve(Small());
  const int port = listener_->port();
  RawSocket s = Connect(port);
  ASSERT_TRUE(AwaitOpen(1));
  listener_->Stop();
  listener_->Stop();
  bool closed = false;
  s.ReadUntilClosed(2s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(Connect(port).ok());
}

TEST(ListenerStartTest, BindFailureNamesTheAddress) {
  ListenerOptions o;
  o.bind_host = "127.0.0.1";
  Listener first(o, [](auto, auto) { return Reply{}; });
  ASSERT_TRUE(first.Start().ok());
  o.bind_port = static_cast<std::uint16_t>(first.port());
  Listener second(o, [](auto, auto) { return Reply{}; });
  Status st = second.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                              ": bind: address already in use");
}

}  // namespace
}  // namespace quorvane::http_server
