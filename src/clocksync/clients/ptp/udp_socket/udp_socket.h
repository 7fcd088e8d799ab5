// The PTP UDP transport: the process-wide sockets of the event port (319) and the general port
// (320), each an IPv4 socket on 0.0.0.0 and an IPv6 socket on [::] (IPv6 only), joined to the
// PTP multicast groups, with kernel software timestamps on every datagram and on every own
// transmission. One receive thread per family reads a datagram into a reused record, takes the
// precise clock reading as the very next call, adds the kernel's receive time and hands the
// record to a sink (the controller's dispatch). Transmissions come back from the error queue with
// their kernel transmit time and go to the same sink marked ERROR_QUEUE.
//
// Each family has two sockets on the port: one that receives (every unicast datagram for the
// port is steered to it) and one that sends. No thread waits on the sending socket while a
// datagram leaves through it: the kernel stamps the datagram and then, still inside the send,
// wakes whoever waits on that socket for the stamp before it hands the datagram on, so a waiting
// receive thread would make every transmit stamp early by the cost of a wake-up (microseconds,
// tens under load). A send nudges the receive thread through an eventfd after the datagram has
// left, and the thread then reads the sending socket's error queue.
//
// The receive path never allocates, never logs per datagram and never waits on the sink: the sink
// takes a record or refuses it, and a refusal is counted as a drop. Sends are one sendto each from
// any thread, with no lock of ours.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clocksync/clients/ptp/common/message_data.h"
#include "common/net/address.h"
#include "common/net/udp_socket.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::ptp::udp_socket {

inline constexpr uint16_t EVENT_PORT = 319;
inline constexpr uint16_t GENERAL_PORT = 320;
inline constexpr std::string_view MULTICAST_ADDRESS = "224.0.1.129";
inline constexpr std::string_view PEER_MULTICAST_ADDRESS = "224.0.0.107";

// Transport modes a port's destinations are set for.
inline constexpr int MODE_MULTICAST = 1;
inline constexpr int MODE_UNICAST = 2;
inline constexpr int MODE_HYBRID = 3;
inline constexpr int MODE_PEER_DELAY_MULTICAST = 4;

// The receive buffer asked for on every socket: a burst of a few thousand datagrams (a server's
// Delay_Req after a multicast Sync) fits while the receive thread is scheduled.
inline constexpr int kReceiveBufferBytes = 4 << 20;

// Where the receive threads hand each datagram. Called on a receive thread with a record that the
// thread reuses as soon as the call returns, so the sink copies what it keeps. It must not block,
// log per datagram or allocate: it puts into a bounded queue or refuses. Both sockets of a port
// and both ports may call it at the same time.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // False when the datagram was not taken (a full queue); the socket counts it as dropped.
  virtual bool Deliver(const MessageData& message) noexcept = 0;
};

// What one port's sockets did since they were opened. Read at any time from any thread.
struct SocketCounters {
  uint64_t received = 0;         // datagrams handed to the sink from the receive queues
  uint64_t loopbacks = 0;        // own transmissions handed on from the error queues
  uint64_t no_rx_timestamp = 0;  // of those received, without a kernel receive time
  uint64_t no_tx_timestamp = 0;  // of the loop-back copies, without a kernel transmit time
  uint64_t sink_refused = 0;     // dropped: the sink did not take them
  uint64_t empty = 0;            // empty datagrams, dropped
  uint64_t oversized = 0;        // longer than kMaxDatagramSize, dropped
  uint64_t read_errors = 0;      // failed reads (logged at most once a second)
  uint64_t sent = 0;             // datagrams the kernel took from Send
  uint64_t send_errors = 0;      // sends that failed
};

struct SocketOptions {
  uint16_t port = EVENT_PORT;
  bool enable_multicast = true;              // join 224.0.1.129
  bool enable_peer_delay_multicast = false;  // join 224.0.0.107
  int receive_buffer_bytes = kReceiveBufferBytes;
};

// The logger name of a port's socket: "PTP/UDPSocket/Event", ".../General" or ".../Unknown".
std::string LoggerName(uint16_t port);

class PTPSocket {
 public:
  // Opens the sockets of one port and joins the groups, logging as it goes ("setting up...",
  // the bind and join lines). The error is the exact line logged at error level:
  // "Unable to create UDP unicast udp_socket on port 319" followed by ": ", the system's reason
  // and a hint when either socket cannot be made or bound, "Unable to join multicast group
  // 224.0.1.129. Error: No such device" and the same for the peer-delay group. A kernel without
  // IPv6 leaves the port on IPv4 alone (one info line). `done` is the agent's stop signal and
  // `sink` the receiver of every datagram; both outlive the socket.
  static Result<std::unique_ptr<PTPSocket>> Open(const SocketOptions& options,
                                                 const StopSignal& done, DatagramSink& sink);

  ~PTPSocket();  // stops and joins the receive threads, then closes the sockets
  PTPSocket(const PTPSocket&) = delete;
  PTPSocket& operator=(const PTPSocket&) = delete;

  // Starts one receive thread per socket and returns at once. A second call does nothing. The
  // threads end at once when `done` or Stop is signalled, each logging "UDPSocket loop existing"
  // as it leaves.
  void RunSocket();
  // Ends and joins the receive threads (for tests and an orderly shutdown; `done` does the same).
  void Stop();

  // Sends one whole datagram on the socket of the destination's family (an IPv4-mapped IPv6
  // address goes out on the IPv4 socket). Safe from any thread; no lock, no allocation unless it
  // fails.
  Status Send(std::span<const uint8_t> bytes, const net::Endpoint& to) const;
  // Send, with the outcome ignored (it is counted).
  void WriteMessage(std::span<const uint8_t> bytes, const net::Endpoint& to) const {
    (void)Send(bytes, to);
  }

  uint16_t port() const { return options_.port; }
  bool has_ipv6() const { return v6_ != nullptr; }
  SocketCounters counters() const;
  const logging::Logger& logger() const { return logger_; }

 private:
  struct Counters {
    std::atomic<uint64_t> received{0}, loopbacks{0}, no_rx_timestamp{0}, no_tx_timestamp{0},
        sink_refused{0}, empty{0}, oversized{0}, read_errors{0};
    mutable std::atomic<uint64_t> sent{0}, send_errors{0};
  };

  // One family's sockets on the port.
  struct Channel {
    Channel(net::UdpSocket receive, net::UdpSocket send)
        : rx(std::move(receive)), tx(std::move(send)) {}
    net::UdpSocket rx;  // bound first: takes every datagram for the port
    net::UdpSocket tx;  // shares the port; sends, and returns the transmissions
    net::Fd kick;       // eventfd: a datagram left through tx (invalid: wait on tx instead)
    mutable std::atomic<uint64_t> sent{0};  // datagrams the kernel took through tx
    // A kick is written and the receive thread has not taken it yet: later sends need none (a
    // burst of sends costs one eventfd write and one wake-up, not one each).
    mutable std::atomic<bool> kick_pending{false};
  };

  PTPSocket(const SocketOptions& options, const StopSignal& done, DatagramSink& sink);
  Status OpenSockets();
  Result<std::unique_ptr<Channel>> OpenChannel(net::Family family, int* sys_errno);
  void ReceiveLoop(Channel& channel);
  void ReadData(net::UdpSocket& socket, MessageData& record);
  // Hands on every transmission queued on `socket`'s error queue; returns how many.
  uint64_t ReadLoopbacks(net::UdpSocket& socket, MessageData& record, std::span<uint8_t> frame);
  void ReadError(const Error& error);
  Status SendOn(const Channel& channel, std::span<const uint8_t> bytes,
                const net::Endpoint& to) const;

  SocketOptions options_;
  const StopSignal& done_;
  DatagramSink& sink_;
  logging::Logger logger_;
  StopSignal stop_;  // Stop's own signal, besides the agent's
  std::unique_ptr<Channel> v4_;
  std::unique_ptr<Channel> v6_;
  Counters counters_;
  std::atomic<int64_t> last_read_error_log_ns_{0};
  std::vector<std::jthread> threads_;
};

// Ends the process after a socket of a port could not be opened: flushes the logs, then exit
// status 255.
[[noreturn]] void ExitProcess(int code);
using ExitFunction = std::function<void(int)>;

// Opens a port's sockets as the controller does at start: on failure the error line is logged
// and `exit` is called with 255 (tests pass their own; when it returns, the result is null). The
// receive threads start with RunSocket.
std::unique_ptr<PTPSocket> NewGeneralSocket(const SocketOptions& options, const StopSignal& done,
                                            DatagramSink& sink,
                                            const ExitFunction& exit = ExitProcess);

// The process-wide pair the controller holds and every port sends on.
struct PTPSockets {
  std::unique_ptr<PTPSocket> General;
  std::unique_ptr<PTPSocket> Event;
};

// The two addresses a port sends to for one transport mode.
struct Destinations {
  net::Endpoint Event;    // port 319; an IPv6 zone's index in sin6_scope_id
  net::Endpoint General;  // port 320
  std::string Zone;       // the interface name the addresses are scoped to ("" for none)

  // Fills both addresses for `mode` and returns whether they are unicast. MODE_MULTICAST: the
  // 224.0.1.129 pair; MODE_UNICAST and MODE_HYBRID: `ip` (a literal, with or without brackets or
  // "%zone", or a host name); MODE_PEER_DELAY_MULTICAST: the 224.0.0.107 pair. A non-empty
  // `iface` becomes the zone of both. Errors: "Mode is unknown: invalid" and "Could not set
  // destination address: <resolver's text>"; the record is then unchanged. Resolves names, so it
  // is not for the timestamp path.
  Result<bool> Set(int mode, std::string_view ip, std::string_view iface);

  // "224.0.1.129:319", "[fe80::1%eth0]:319".
  std::string EventString() const;
  std::string GeneralString() const;
};

}  // namespace quorvane::ptp::udp_socket
