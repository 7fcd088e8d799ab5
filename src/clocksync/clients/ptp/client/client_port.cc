#include "clocksync/clients/ptp/client/client_port.h"

#include <fmt/format.h>
#include <net/if.h>

#include <thread>
#include <utility>

#include "clocksync/clients/ptp/common/bytes.h"
#include "clocksync/servo/adjusttime/clock_backend.h"
#include "clocksync/servo/offsets/offsets.h"
#include "clocksync/sources/codes.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;

// Far enough that a send slot's timer never fires before the slot is used; it is re-armed with the
// pause each time.
constexpr std::chrono::nanoseconds kParked = std::chrono::hours(24 * 365);

uint64_t SeedOf(uint64_t seed) {
  if (seed != 0) return seed;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

const Clock& ClockOf(const ClientPortEnv& env) {
  static const RealClock real;
  return env.clock != nullptr ? *env.clock : real;
}

servo::offsets::TimerService& TimersOf(const ClientPortEnv& env) {
  return env.timers != nullptr ? *env.timers : servo::offsets::ProcessTimerService();
}

ExchangeConfig ExchangeConfigOf(const config::ClockConfig& c, const PortIDField& local, int role,
                                const OutlierFilterSettings& filter) {
  ExchangeConfig x;
  x.domain = c.domain;
  x.local_port_id = local;
  x.hybrid_e2e = c.hybrid_e2e;
  x.server_only = c.server_only;
  x.peer_delay = c.delay_strategy == "p2p";
  x.asymmetry_compensation = c.asymmetry_compensation;
  x.desired_sync_interval = c.sync_interval;
  x.desired_delay_interval = c.delayrequest_interval;
  x.source_group = c.group;
  x.offsets.source = std::to_string(c.domain);
  x.offsets.protocol = 1;
  x.offsets.role = role;
  x.offsets.monitorOnly = c.monitor_only;
  x.offsets.usingPeerDelay = x.peer_delay;
  x.offsets.configuredLogSource = c.logsource;
  x.offsets.filter = filter;
  return x;
}

// The origin time of a request (bytes 34-43), packed: the low 32 bits of its seconds and its
// nanoseconds. 0 for a datagram too short to carry one.
uint64_t OriginKey(std::span<const uint8_t> b) {
  ByteReader r(b);
  r.Skip(HeaderField::kEncodedSize);
  const uint64_t seconds_low = r.U48() & 0xFFFFFFFFu;
  const uint64_t ns = r.U32();
  return r.ok() ? (seconds_low << 32) | ns : 0;
}

}  // namespace

void SocketTransport::Send(bool event, std::span<const uint8_t> bytes, const net::Endpoint& to) {
  const auto& s = event ? sockets_.Event : sockets_.General;
  if (s) s->WriteMessage(bytes, to);
}

// ---- Delay_Req sends ------------------------------------------------------------------------

void ClientPort::SendState::Fire(size_t i) {
  // Counted before the stop flag is read, so Stop either sees this send or this send sees Stop.
  running.fetch_add(1, std::memory_order_seq_cst);
  SendSlot& slot = slots[i];
  if (!stopped.load(std::memory_order_seq_cst) &&
      slot.state.load(std::memory_order_acquire) == kPending) {
    DelayRequestToSend& r = slot.request;
    const size_t k = r.sequence % kExchangeSlots;
    sent_origin[k].store(OriginKey({r.bytes.data(), r.size}), std::memory_order_relaxed);
    sent_tag[k].store(static_cast<uint32_t>(r.sequence) + 1, std::memory_order_release);
    if (r.t3_from_application) {
      // The last thing before the send, so the pause and the scheduler's lateness stay out of T3.
      const Time t3 = precise_time();
      transport->Send(true, {r.bytes.data(), r.size}, slot.to);
      r.FileSendTime(t3);
      CountSent();
      r.offsets.reset();
      slot.state.store(kFree, std::memory_order_release);
    } else {
      // The kernel's copy brings T3; the reading is kept for a copy without a kernel time and for
      // one that never comes. Published before the send: the copy may be handled at once.
      const Time t3 = precise_time();
      slot.app_t3 = t3;
      slot.state.store(kAwaitingLoopback, std::memory_order_release);
      transport->Send(true, {r.bytes.data(), r.size}, slot.to);
      CountSent();
      // The slot may already be taken and reused; a deadline that finds it pending does nothing,
      // and a reused slot's own send re-arms the deadline.
      timers->Reset(slot.deadline, kLoopbackDeadline);
    }
  }
  running.fetch_sub(1, std::memory_order_seq_cst);
}

void ClientPort::SendState::CountSent() {
  sent.fetch_add(1, std::memory_order_relaxed);
  if (statistics) statistics->IncrementDelayReqMessageOut();
}

void ClientPort::SendState::Deadline(size_t i) {
  running.fetch_add(1, std::memory_order_seq_cst);
  SendSlot& slot = slots[i];
  uint8_t expected = kAwaitingLoopback;
  if (!stopped.load(std::memory_order_seq_cst) &&
      slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
    // No copy came back: the request still measured, with the reading before its send.
    slot.request.FileSendTime(slot.app_t3);
    missing.fetch_add(1, std::memory_order_relaxed);
    Release(slot);
  }
  running.fetch_sub(1, std::memory_order_seq_cst);
}

ClientPort::SendSlot* ClientPort::SendState::Claim(uint16_t sequence) {
  for (SendSlot& slot : slots) {
    uint8_t expected = kAwaitingLoopback;
    if (slot.state.load(std::memory_order_acquire) != kAwaitingLoopback ||
        slot.request.sequence != sequence) {
      continue;
    }
    if (slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
      return &slot;
    }
  }
  return nullptr;
}

void ClientPort::SendState::Release(SendSlot& slot) {
  slot.request.offsets.reset();
  slot.state.store(kFree, std::memory_order_release);
}

// ---- Construction ---------------------------------------------------------------------------

ClientPort::ClientPort(const PortSetup& setup, ClientPortEnv env,
                       std::unique_ptr<PortTransport> transport)
    : config_(setup.source.external_clock_config),
      local_port_id_(setup.local_identity),
      key_(setup.key),
      env_(std::move(env)),
      clock_(ClockOf(env_)),
      timers_(TimersOf(env_)),
      logger_(logging::NewLogger(fmt::format("PTP/Client/{}", config_.domain))),
      statistics_(setup.statistics),
      send_(std::make_shared<SendState>()),
      entropy_(SeedOf(env_.seed)),
      wait_time_(DrawDelayRequestWait(entropy_)),
      throttle_(PacketThrottling::New(config_.max_packets_per_second, clock_, entropy_())),
      exchange_(
          ExchangeConfigOf(config_, local_port_id_,
                           setup.source.clock_type == 0 ? 1 : setup.source.clock_type, env_.filter),
          *env_.sink, clock_, setup.statistics.get()),
      announce_(logger_, env_.notify_tai) {
  send_->transport = std::move(transport);
  send_->statistics = statistics_;
  monitor_only_.store(config_.monitor_only, std::memory_order_relaxed);
  send_->precise_time =
      env_.precise_time ? env_.precise_time : [] { return adjusttime::GetPreciseTime(); };
  send_->timers = &timers_;
  // Two parked timers per slot, re-armed with the pause and the loop-back deadline for each
  // request: no allocation per send.
  std::weak_ptr<SendState> weak = send_;
  for (size_t i = 0; i < kSendSlots; ++i) {
    send_->slots[i].timer = timers_.Schedule(kParked, [weak, i] {
      if (auto s = weak.lock()) s->Fire(i);
    });
    send_->slots[i].deadline = timers_.Schedule(kParked, [weak, i] {
      if (auto s = weak.lock()) s->Deadline(i);
    });
  }
  // The multicast groups never fail to parse; the unicast one is set at each reset.
  (void)e2e_destinations_.Set(udp_socket::MODE_MULTICAST, "", "");
  (void)p2p_destinations_.Set(udp_socket::MODE_PEER_DELAY_MULTICAST, "", "");
  if (env_.make_negotiation && !config_.unicast_master_table.empty() && !config_.server_only) {
    negotiation_ = env_.make_negotiation(*this);
  }
  // Every observation carries the peer's identity as the operators last left it.
  peer_info_ = setup.peer_info;
  if (peer_info_) {
    peer_info_->SetListener([this](const PeerInfo::Record& r) {
      std::lock_guard lk(mu_);
      exchange_.SetPeerIdentity(r);
    });
  }
}

ClientPort::~ClientPort() {
  Stop();
  if (peer_info_) peer_info_->SetListener(nullptr);
}

void ClientPort::Register() {
  if (env_.registry == nullptr) return;
  context_ = env_.registry->GetForeignClocksContext(key_.interface, key_.domain, key_.address);
  if (context_) context_->RegisterPTPEntity(this, config_.domain);
}

void ClientPort::Started() { logger_.Info("Client started"); }

void ClientPort::Stop() {
  if (stopped_.exchange(true)) return;
  // After this no selection reaches the port.
  if (context_) context_->UnregisterPTPEntity(this);
  {
    std::lock_guard lk(mu_);
    if (negotiation_) negotiation_->Stop();
  }
  // The port's stop ends whatever rides on it.
  if (auto t = RemoveTap()) t->Stop();
  send_->stopped.store(true, std::memory_order_seq_cst);
  for (auto& slot : send_->slots) {
    timers_.Cancel(slot.timer);
    timers_.Cancel(slot.deadline);
  }
  // A send already under way finishes before the transport may go away.
  while (send_->running.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  if (!config_.server_only) {
    logger_.Info("Client exiting: {}", local_port_id_.PortNumber);
  }
}

// ---- Receive loop ---------------------------------------------------------------------------

void ClientPort::Handle(const PortDelivery& d) {
  const Message& m = d.message;
  const bool loopback = m.data.msg_queue == ERROR_QUEUE;
  // A tap's traffic (many times the port's own) must neither use up the throttle nor wait for
  // the port mutex.
  if (auto t = tap_.load(std::memory_order_acquire); t && t->Intercept(m)) return;
  if (throttle_ && throttle_->ShouldIgnore(loopback)) {
    std::lock_guard lk(mu_);
    ++counters_.throttled;
    return;
  }
  // This platform has no interface-bound sockets: a port bound to an interface still takes its
  // datagrams from the shared sockets, or mesh feeds (which name their interface) would be deaf.
  std::lock_guard lk(mu_);
  HandleLocked(d);
}

void ClientPort::HandleLocked(const PortDelivery& d) {
  const Message& m = d.message;
  switch (m.header.GetType()) {
    case SYNC: {
      DelayRequestToSend req;
      exchange_.SetUnicastIntervals(granted_sync_.load(std::memory_order_relaxed),
                                    granted_delay_.load(std::memory_order_relaxed));
      if (exchange_.OnSync(m, "", req) == SyncOutcome::kAccepted && req.size > 0) {
        ScheduleDelayRequest(req);
      }
      break;
    }
    case DELAY_REQ:
    case PDELAY_REQ:
      // Our own comes back as a loop-back copy with its kernel transmit time. Another client's
      // Delay_Req to the master is none of ours (our own multicast one heard back is not even
      // that).
      if (m.data.msg_queue == ERROR_QUEUE) {
        OnLoopback(m);
      } else if (m.header.GetType() == DELAY_REQ && !exchange_.server_only() && statistics_ &&
                 m.header.SourcePortIdentity != local_port_id_) {
        statistics_->IncrementIrrelevantMulticastMessageIn();
      }
      break;
    case PDELAY_RESP:
      exchange_.OnPdelayResp(m);
      break;
    case FOLLOW_UP:
      exchange_.OnFollowUp(m);
      break;
    case DELAY_RESP:
      exchange_.SetUnicastIntervals(granted_sync_.load(std::memory_order_relaxed),
                                    granted_delay_.load(std::memory_order_relaxed));
      exchange_.OnDelayResp(m);
      break;
    case PDELAY_RESP_FOLLOW_UP:
      exchange_.OnPdelayRespFollowUp(m);
      break;
    case ANNOUNCE:
      OnAnnounce(m);
      break;
    case SIGNALING:
      if (negotiation_ && m.data.msg_queue == NORMAL_QUEUE) negotiation_->OnSignalling(m);
      break;
    case MANAGEMENT:
      if (m.data.msg_queue == NORMAL_QUEUE && statistics_) {
        statistics_->IncrementManagementMessageIn();
      }
      break;
    default:
      break;
  }
}

bool ClientPort::OwnsLoopback(const MessageData& data) const noexcept {
  if (data.bytes_read == 0) return false;
  const uint8_t type = data.data[0] & 0x0F;
  // A client sends no Sync and no Pdelay_Resp: those are a server port's.
  if (type == SYNC || type == PDELAY_RESP) return false;
  if (type != DELAY_REQ && type != PDELAY_REQ) return true;
  const std::optional<HeaderField> h = DecodeHeader(data.bytes());
  if (!h || h->SourcePortIdentity != local_port_id_) return false;
  const size_t k = h->SequenceId % kExchangeSlots;
  return send_->sent_tag[k].load(std::memory_order_acquire) ==
             static_cast<uint32_t>(h->SequenceId) + 1 &&
         send_->sent_origin[k].load(std::memory_order_relaxed) == OriginKey(data.bytes());
}

void ClientPort::OnLoopback(const Message& m) {
  if (!OwnsLoopback(m.data)) {
    ++counters_.loopbacks_foreign;
    return;
  }
  ++counters_.loopbacks;
  const bool stamped = m.data.cmsg.ext_ts_source != SCM_EMPTY;
  if (!stamped) ++counters_.loopbacks_unstamped;
  // Only a request still waiting for its copy takes a time from it: the others had T3 from the
  // reading before the send (an unstamped Sync, or the deadline passed).
  SendSlot* slot = send_->Claim(m.header.SequenceId);
  if (slot == nullptr) return;
  if (stamped) {
    exchange_.OnDelayRequestLoopback(m);
  } else {
    // No kernel transmit time: the reading taken right before the send stands in for it.
    Message copy = m;
    copy.data.cmsg.app_timestamp = slot->app_t3;
    exchange_.OnDelayRequestLoopback(copy);
  }
  timers_.Reset(slot->deadline, kParked);
  send_->Release(*slot);
}

void ClientPort::ScheduleDelayRequest(DelayRequestToSend& req) {
  // The peer-delay group with the peer-delay strategy, the multicast group in multicast mode,
  // else the master's own address.
  const net::Endpoint& to = config_.delay_strategy == "p2p" ? p2p_destinations_.Event
                            : ptp_mode_ == MODE_MULTICAST   ? e2e_destinations_.Event
                                                            : unicast_destinations_.Event;
  for (SendSlot& slot : send_->slots) {
    if (slot.state.load(std::memory_order_acquire) != kFree) continue;
    slot.request = std::move(req);
    slot.to = to;
    slot.state.store(kPending, std::memory_order_release);
    timers_.Reset(slot.timer, temper_delay_requests_ ? wait_time_ : 0ns);
    ++counters_.delay_requests_sent;
    return;
  }
  // Every slot waits for its pause: the master sends Syncs faster than requests can leave.
  ++counters_.delay_requests_dropped;
}

std::string ClientPort::UpstreamSource() const {
  std::string text = fmt::format("ptp:{}:{}:{}", config_.domain, remote_ip_,
                                 remote_port_id_ ? remote_port_id_->String() : "");
  if (!config_.interface.empty() && if_nametoindex(config_.interface.c_str()) != 0) {
    text += "/" + config_.interface;
  }
  return text;
}

void ClientPort::OnAnnounce(const Message& m) {
  if (m.data.msg_queue == ERROR_QUEUE) return;
  if (!remote_port_id_ || m.header.SourcePortIdentity != *remote_port_id_) return;
  if (statistics_) statistics_->IncrementAnnounceMessageIn();
  const auto a = Decode<AnnounceMessage>(m.data.bytes());
  if (!a) {
    ++counters_.announce_malformed;
    exchange_.malformed_log().Warn(logger_, m.data.source, "Unable to decode announce message");
    return;
  }
  announce_.Update(*a, UpstreamSource());
  exchange_.SetUtcOffset(announce_.utc_offset(), phc_offset_);
  exchange_.SetAnnouncedQuality(announce_.time_traceable(), announce_.frequency_traceable(),
                                announce_.clock_accuracy());
}

// ---- Selection ------------------------------------------------------------------------------

void ClientPort::DoBMCReset(const ForeignClock& best_master) {
  if (config_.server_only) return;
  {
    std::lock_guard lk(mu_);
    if (ptp_mode_ == MODE_UNICAST && negotiation_) negotiation_->CancelSyncAndDelayResp();
    if (best_master.PortID.ClockIdentity == local_port_id_.ClockIdentity) {
      // We are the best master ourselves: nothing to follow until another one wins.
      exchange_.ResetToMaster(best_master.PortID, ptp_mode_);
      if (statistics_) statistics_->SetBMC(true);
      return;
    }
    if (statistics_) statistics_->SetBMC(false);
    const uint8_t mode = best_master.DetermineMode(config_.hybrid_e2e);
    const std::string ip = best_master.message.data.source.Host();
    udp_socket::Destinations dest;
    auto set = dest.Set(mode, ip, "");
    if (!set.ok()) {
      // The sender of a datagram always has an address; refusing to follow is the safe answer.
      logger_.Error("Could not set unicast destination: {}", set.message());
      return;
    }
    unicast_destinations_ = dest;
    remote_ip_ = ip;
    ptp_mode_ = mode;
    temper_delay_requests_ = mode == MODE_MULTICAST || env_.relax_delay_requests;
    exchange_.ResetToMaster(best_master.PortID, mode);
    exchange_.SetDelayRequestsAreUnicast(*set);
    delay_requests_unicast_ = *set;
    remote_port_id_ = best_master.PortID;
    // The Announce that made the record: quality and UTC offset hold from the first Sync on.
    announce_.Update(best_master.announceMessage, UpstreamSource());
    exchange_.SetUtcOffset(announce_.utc_offset(), phc_offset_);
    exchange_.SetAnnouncedQuality(announce_.time_traceable(), announce_.frequency_traceable(),
                                  announce_.clock_accuracy());
    if (mode == MODE_UNICAST && negotiation_)
      negotiation_->RequestSyncAndDelayResp(ip, best_master.PortID);
    ++counters_.resets;
  }
  // Outside the port mutex: the servo reset takes the host-clock locks.
  if (env_.reset_servos) env_.reset_servos();
}

std::vector<std::string> ClientPort::GetUnicastMasterTableCandidates() {
  return config_.unicast_master_table;
}

void ClientPort::ReRequestFromUnicastAnnounceMessages() {
  std::lock_guard lk(mu_);
  if (negotiation_) negotiation_->ReRequestAnnounce();
}

void ClientPort::SetUnicastMasterTable(std::vector<std::string> masters) {
  std::lock_guard lk(mu_);
  unicast_masters_ = masters;
  if (negotiation_) negotiation_->SetUnicastMasterTable(std::move(masters));
}

// ---- Notices and read-outs ------------------------------------------------------------------

bool ClientPort::InstallTap(std::shared_ptr<PortTap> tap) {
  std::shared_ptr<PortTap> none;
  if (stopped_.load()) return false;
  return tap_.compare_exchange_strong(none, std::move(tap), std::memory_order_acq_rel);
}

std::shared_ptr<PortTap> ClientPort::RemoveTap() {
  return tap_.exchange(nullptr, std::memory_order_acq_rel);
}

PortPath ClientPort::path() const {
  std::lock_guard lk(mu_);
  PortPath p;
  p.mode = ptp_mode_;
  const auto& v = exchange_.validation();
  if (v) p.actual_sync_interval = v->actual_sync_interval();
  p.delay_requests_unicast = delay_requests_unicast_;
  p.master = remote_port_id_;
  p.unicast_event = unicast_destinations_.Event;
  p.unicast_general = unicast_destinations_.General;
  p.multicast_event = e2e_destinations_.Event;
  return p;
}

void ClientPort::SetUnicastIntervals(int8_t sync, int8_t delay) {
  granted_sync_.store(sync, std::memory_order_relaxed);
  granted_delay_.store(delay, std::memory_order_relaxed);
}

void ClientPort::UpdateTAI(std::chrono::nanoseconds tai_offset) {
  // The host clock of the port's interface would carry a static offset; the system clock, the
  // only host clock here, has none, so the correction stays the announced UTC offset.
  (void)tai_offset;
}

double ClientPort::GetErrorOfSource() {
  std::shared_ptr<Offsets> o = offsets();
  return o ? o->GetErrorOfSource() : 1e9;
}

std::unique_ptr<servo::stats::TTestSample> ClientPort::OffsetSample() const {
  std::shared_ptr<Offsets> o = offsets();
  if (!o) return nullptr;
  return std::make_unique<servo::algos::StdDev>(o->ErrorOfSourceSample());
}

// ---- Mesh feeds ---------------------------------------------------------------------------

void ClientPort::InitialisePTPVelmesh(const MeshFeedSetup& setup) {
  if (config_.server_only) return;
  // Under the port mutex: the port thread sees either none of this or all of it.
  std::lock_guard lk(mu_);
  udp_socket::Destinations dest;
  auto set = dest.Set(MODE_UNICAST, setup.address, "");
  if (!set.ok()) {
    logger_.Error("Could not set unicast destination: {}", set.message());
    return;
  }
  unicast_destinations_ = dest;
  remote_ip_ = setup.address;
  ptp_mode_ = MODE_UNICAST;
  temper_delay_requests_ = env_.relax_delay_requests;
  OffsetsConfig& oc = exchange_.offsets_config();
  oc.source = std::to_string(config_.domain);
  oc.protocol = sources::PTPVELMESH;
  oc.monitorOnly = monitor_only_.load(std::memory_order_relaxed);
  oc.shouldLogLatency = setup.latency_analysis;
  oc.remoteName = setup.remote_name;
  oc.remoteID = setup.remote_id;
  // Fresh Offsets and Validation, and the first reset counts as done: Syncs from the remote are
  // taken from the first one on, without an Announce.
  exchange_.ResetToMaster(setup.port_identity, MODE_UNICAST);
  exchange_.SetDelayRequestsAreUnicast(*set);
  remote_port_id_ = setup.port_identity;
  if (statistics_) statistics_->SetBMC(false);
  if (negotiation_) negotiation_->RequestSyncAndDelayResp(setup.address, setup.port_identity);
}

void ClientPort::SetInterval(int8_t sync, int8_t delay_req) {
  if (config_.server_only) return;
  std::lock_guard lk(mu_);
  const std::shared_ptr<Validation>& v = exchange_.validation();
  if (!v) return;
  const int8_t old_sync = v->desired_sync_interval();
  const int8_t old_delay = v->desired_delay_interval();
  if (sync == old_sync && delay_req == old_delay) return;
  v->UpdateDesiredIntervals(sync, delay_req);
  exchange_.SetDesiredIntervals(sync, delay_req);
  // The REQUEST leaves from here under the table's own lock: a synchronous hand-off that cannot
  // wait on the subscription's timer thread.
  if (!negotiation_) return;
  if (sync != old_sync) negotiation_->UpdateDesiredInterval(SYNC, sync);
  if (delay_req != old_delay) negotiation_->UpdateDesiredInterval(DELAY_RESP, delay_req);
}

void ClientPort::SetMonitorOnly(bool on) {
  if (config_.server_only) return;
  monitor_only_.store(on, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  exchange_.offsets_config().monitorOnly = on;
  exchange_.SetMonitorOnly(on);
}

ClientPortCounters ClientPort::counters() const {
  std::lock_guard lk(mu_);
  ClientPortCounters c = counters_;
  c.loopbacks_missing = send_->missing.load(std::memory_order_relaxed);
  return c;
}

std::optional<PortIDField> ClientPort::master() const {
  std::lock_guard lk(mu_);
  return remote_port_id_;
}

uint8_t ClientPort::ptp_mode() const {
  std::lock_guard lk(mu_);
  return ptp_mode_;
}

bool ClientPort::server_only() const {
  std::lock_guard lk(mu_);
  return exchange_.server_only();
}

std::shared_ptr<Offsets> ClientPort::offsets() const {
  std::lock_guard lk(mu_);
  return exchange_.offsets();
}

std::string ClientPort::remote_ip() const {
  std::lock_guard lk(mu_);
  return remote_ip_;
}

std::pair<int8_t, int8_t> ClientPort::actual_intervals() const {
  std::lock_guard lk(mu_);
  const auto& v = exchange_.validation();
  if (!v) return {kIntervalUnknown, kIntervalUnknown};
  return {v->actual_sync_interval(), v->actual_delay_interval()};
}

std::string ClientPort::GetSubscriptions() const {
  std::lock_guard lk(mu_);
  return negotiation_ ? negotiation_->GetSubscriptions() : std::string();
}

std::vector<double> ClientPort::GetStdDevResults() const {
  std::shared_ptr<Offsets> o = offsets();
  return o ? o->GetStdDevResults() : std::vector<double>{};
}

// ---- Factory --------------------------------------------------------------------------------

std::unique_ptr<PortTransport> MakePortTransport(const ClientPortEnv& env, const PortSetup& s) {
  if (env.make_transport) return env.make_transport(s);
  if (s.sockets != nullptr) return std::make_unique<SocketTransport>(*s.sockets);
  return nullptr;
}

PortFactory MakeClientPortFactory(ClientPortEnv env, PortFactory fallback) {
  return [env = std::move(env),
          fallback = std::move(fallback)](const PortSetup& s) -> std::shared_ptr<Port> {
    const config::ClockConfig& c = s.source.external_clock_config;
    if (c.server_only || env.sink == nullptr) {
      if (fallback) return fallback(s);
      return std::make_shared<Port>(s.key, kClientQueueSize, s.statistics);
    }
    std::unique_ptr<PortTransport> transport = MakePortTransport(env, s);
    if (!transport) {
      if (fallback) return fallback(s);
      return std::make_shared<Port>(s.key, kClientQueueSize, s.statistics);
    }
    auto client = std::make_shared<ClientPort>(s, env, std::move(transport));
    client->Register();
    auto port = std::make_shared<Port>(s.key, env.queue_size, s.statistics);
    port->SetPeerInfo(s.peer_info);
    // The handlers count what the port took in and sent, not every datagram by its first byte:
    // another master's Follow_Up or another client's Delay_Resp is irrelevant traffic here.
    port->SetCountMessages(false);
    ClientPort* raw = client.get();
    // The port owns the client; its thread is joined before the client goes.
    port->SetHandler([raw](const PortDelivery& d) { raw->Handle(d); });
    port->SetProtocol(std::move(client));
    return port;
  };
}

std::shared_ptr<ClientPort> ClientPortOf(const Port& port) {
  return std::dynamic_pointer_cast<ClientPort>(port.protocol());
}

}  // namespace quorvane::ptp
