/*
 * Files the times of each Sync exchange into the current Offsets record by sequence number and
 * prepares the delay requests that complete it. ResetToMaster has to run first, because OnSync
 * ignores everything until a master has been set. An accepted Sync prepares a slot, files T2 and
 * may fill in a delay request whose own number is bound to the Sync's, so later responses and
 * loop-back copies are filed under the request's number. A follow-up that overtakes the message it
 * completes is parked in a one-entry slot and applied when that message arrives. Validation
 * decides which Syncs are taken and when a request goes out.
 */
#include "clocksync/clients/ptp/client/exchange.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/numeric.h"

namespace quorvane::ptp {

size_t BuildDelayRequest(std::span<uint8_t> out, bool peer_delay, uint8_t domain,
                         const PortIDField& local_port_id, uint16_t sequence, bool unicast,
                         Time origin) noexcept {
  HeaderField h = NewHeader(peer_delay ? PDELAY_REQ : DELAY_REQ);
  h.DomainNumber = domain;
  h.FlagField = {static_cast<uint8_t>(unicast ? UNICAST : 0), kDelayRequestFlags1};
  h.SourcePortIdentity = local_port_id;
  h.SequenceId = sequence;
  // Both kinds carry the Delay_Req's control value and no interval.
  h.Control = CTL_DELAY_REQ;
  h.LogMessageInterval = LOG_INTERVAL_NONE;
  const TimestampField ts = TimestampField::FromTime(origin);
  // The two kinds share header and origin but differ in encoded length, 44 against 54 bytes, so
  // each needs its own struct. A zero from Encode is passed on, and OnSync reads it as nothing to
  // send.
  if (peer_delay) {
    PDelayRequestMessage m;
    m.Hdr = h;
    m.Timestamp = ts;
    return Encode(out, m);
  }
  DelayRequestMessage m;
  m.Hdr = h;
  m.Timestamp = ts;
  return Encode(out, m);
}

std::chrono::nanoseconds DrawDelayRequestWait(std::mt19937_64& entropy) {
  // The distribution includes both of its ends, hence the minus one: 8 ms gives draws from 0 to
  // 7,999,999 ns, and so waits from 2,000,000 to 9,999,999 ns.
  std::uniform_int_distribution<int64_t> draw(
      0, std::chrono::nanoseconds(RELAX_DELAY_REQUEST_RANDOM_MAX).count() - 1);
  return RELAX_DELAY_REQUEST_INITAL_WAIT + std::chrono::nanoseconds(draw(entropy));
}

// The flag on the message wins over the mode, so a unicast message is "Unicast" even in hybrid
// mode. The views point at string literals, which lets the label cache keep them without copying.
std::string_view TransmissionType(const HeaderField& h, uint8_t ptp_mode) noexcept {
  if ((h.FlagField[0] & UNICAST) != 0) return "Unicast";
  if (ptp_mode == MODE_HYBRID) return "Hybrid";
  return "Multicast";
}

SourceLabels GetLogSourceAndURI(const net::Endpoint& sender, uint8_t domain,
                                const PortIDField& sender_port, std::string_view transmission_type,
                                std::string_view ifname) {
  const std::string address = sender.Host();
  const std::string clock_id = sender_port.ClockIdentity.LowerHex();
  SourceLabels l;
  l.uri = fmt::format("{}:{}:{}", address, domain, clock_id);
  // The text has two shapes: with an interface the domain follows the address, without one the
  // domain is left out.
  if (!ifname.empty()) {
    l.log_source = fmt::format(
        "{}:{} (Clock id: {} - Port id: {} - Transmission type: {} - Source interface: {})",
        address, domain, clock_id, sender_port.PortNumber, transmission_type, ifname);
  } else {
    l.log_source = fmt::format("{} (Clock id: {} - Port id: {} - Transmission type: {})", address,
                               clock_id, sender_port.PortNumber, transmission_type);
  }
  l.ifname = std::string(ifname);
  return l;
}

namespace {
// The offsets record follows the port's delay strategy whatever its own settings say.
ExchangeConfig Normalised(ExchangeConfig c) {
  // This runs once, at construction. A later change through offsets_config() goes into the next
  // record as it stands.
  c.offsets.usingPeerDelay = c.peer_delay;
  return c;
}
}  // namespace

// The logger's name reads config_.domain, so config_ must stay declared ahead of logger_ in the
// class.
Exchange::Exchange(ExchangeConfig config, ObservationSink& sink, const Clock& clock,
                   Statistics* stats)
    : config_(Normalised(std::move(config))),
      sink_(sink),
      clock_(clock),
      stats_(stats),
      logger_("PTP/Client/" + std::to_string(config_.domain)),
      malformed_([&clock] { return clock.Now().time_since_epoch(); }) {
  // The handlers dereference both pointers without a check, so a record and a validation must
  // exist even before the first reset.
  offsets_ = std::make_shared<Offsets>(config_.offsets, sink_);
  validation_ = std::make_shared<Validation>();
  server_only_ = config_.server_only;
  monitor_only_ = config_.offsets.monitorOnly;
}

void Exchange::ResetToMaster(const PortIDField& master, uint8_t ptp_mode) {
  if (config_.server_only) return;
  // Only the clock identity is compared, so any port of our own clock counts. The old record and
  // master stay in place, and server_only_ is what keeps the handlers from using them.
  if (master.ClockIdentity == config_.local_port_id.ClockIdentity) {
    // We are the best master ourselves: nothing to follow.
    server_only_ = true;
    return;
  }
  server_only_ = false;
  ptp_mode_ = ptp_mode;
  // The record is replaced before the validation, which is built on it. delay_request_seq_ is not
  // reset, so request numbers run on from one master to the next.
  offsets_ = std::make_shared<Offsets>(config_.offsets, sink_);
  // config_.offsets may hold an older monitor-only setting than the last SetMonitorOnly call, so
  // the current one is put on top.
  offsets_->SetMonitorOnly(monitor_only_);
  validation_ = std::make_shared<Validation>(offsets_);
  // A Delay_Req is never asked for faster than Sync.
  const int8_t sync = ClampLogInterval(config_.desired_sync_interval);
  // Intervals are base-2 logarithms of seconds, so the larger value is the slower rate: sync 0
  // with delay -3 gives delay 0, one request a second instead of eight.
  const int8_t delay = std::max(ClampLogInterval(config_.desired_delay_interval), sync);
  validation_->SetDesiredIntervals(sync, delay);
  remote_port_id_ = master;
  // Parked follow-ups belong to the previous master. Kept, one could match a sequence number of
  // the new master and give its Sync a foreign T1.
  partial_counter_ = 0;
  last_follow_up_.reset();
  last_pdelay_follow_up_.reset();
  first_reset_done_ = true;
}

void Exchange::SetUnicastIntervals(int8_t sync, int8_t delay) {
  // These stand in for the header's interval on unicast messages, in OnSync for admission and in
  // the response handlers for the request rate.
  unicast_sync_interval_ = sync;
  unicast_delay_interval_ = delay;
}

void Exchange::SetUtcOffset(std::chrono::nanoseconds utc_offset,
                            std::chrono::nanoseconds phc_offset) {
  // A UTC offset of 37 s and a host clock offset of 2 s give 35 s. The subtraction saturates, so
  // extreme inputs stop at the limit instead of overflowing. The result is copied into a slot from
  // the next accepted Sync on.
  utc_offset_correction_ =
      std::chrono::nanoseconds(SaturatingSub(utc_offset.count(), phc_offset.count()));
}

void Exchange::SetAnnouncedQuality(bool time_traceable, bool frequency_traceable,
                                   uint8_t accuracy) {
  // Like the UTC correction, these are copied per Sync, so a change leaves slots that are already
  // prepared as they were.
  time_traceable_ = time_traceable;
  frequency_traceable_ = frequency_traceable;
  clock_accuracy_ = accuracy;
}

void Exchange::SetMonitorOnly(bool on) {
  monitor_only_ = on;
  if (offsets_) offsets_->SetMonitorOnly(on);
}

void Exchange::SetPeerIdentity(std::shared_ptr<const config::Identity> identity) {
  peer_identity_ = std::move(identity);
}

bool Exchange::OwnOrIgnored(const HeaderField& h) const {
  // Another port of our own clock counts as our own here. The test uses the runtime flag, which a
  // reset can set and clear, not the configured one.
  return h.SourcePortIdentity.ClockIdentity == config_.local_port_id.ClockIdentity || server_only_;
}

void Exchange::Irrelevant() {
  if (stats_) stats_->IncrementIrrelevantMulticastMessageIn();
}

const std::shared_ptr<const SourceLabels>& Exchange::Labels(const Message& m,
                                                            std::string_view ifname) {
  const std::string_view transmission = TransmissionType(m.header, ptp_mode_);
  const PortIDField& port = m.header.SourcePortIdentity;
  // Domain and source group are missing from the key because they stay fixed for the life of the
  // exchange. A mode change from multicast to hybrid changes the transmission text and so forces a
  // rebuild.
  if (label_key_ && label_key_->sender == m.data.source && label_key_->port == port &&
      label_key_->transmission == transmission && label_key_->ifname == ifname) {
    return labels_;
  }
  SourceLabels l = GetLogSourceAndURI(m.data.source, config_.domain, port, transmission, ifname);
  l.source_group = config_.source_group;
  // A new object replaces the old one instead of being edited, so holders of the earlier pointer
  // keep the labels they were given. The returned reference is to the member, which the next call
  // may replace.
  labels_ = std::make_shared<const SourceLabels>(std::move(l));
  label_key_ = LabelKey{m.data.source, port, transmission, std::string(ifname)};
  return labels_;
}

SyncOutcome Exchange::OnSync(const Message& m, std::string_view ifname, DelayRequestToSend& out) {
  // Cleared before any return, so a caller that reuses the struct never sends the previous request
  // again.
  out.size = 0;
  const HeaderField& h = m.header;
  if (m.data.msg_queue == ERROR_QUEUE) return SyncOutcome::kIgnored;
  if (h.SourcePortIdentity.ClockIdentity == config_.local_port_id.ClockIdentity) {
    return SyncOutcome::kIgnored;
  }
  // Counted before the server-only and master checks, so Syncs from other masters are included.
  // The other handlers count only what comes from the followed master.
  if (stats_) stats_->IncrementSyncMessageIn();
  if (server_only_ || !first_reset_done_) return SyncOutcome::kIgnored;
  if (!FromMaster(h)) return SyncOutcome::kNotFromMaster;

  // A unicast Sync comes at the granted rate whatever its header says (ptp4l writes 0x7F there).
  const bool unicast = (h.FlagField[0] & UNICAST) != 0;
  Validation& v = *validation_;
  // Admission comes before decoding and works on the header alone, so a thinned Sync costs no
  // decode and never shows up as malformed.
  if (!v.ShouldProcessSync(unicast ? unicast_sync_interval_ : h.LogMessageInterval)) {
    return SyncOutcome::kNotAdmitted;
  }
  const auto sync = Decode<SyncMessage>(m.data.bytes());
  if (!sync) {
    ++counters_.malformed;
    malformed_.Warn(logger_, m.data.source, "unable to decode incoming sync message: {}",
                    fmt::format("message of {} bytes is too short", m.data.bytes_read));
    return SyncOutcome::kMalformed;
  }
  const Time t2 = m.data.ReceiveTime();
  const uint16_t seq = sync->Hdr.SequenceId;
  if (!v.IsSequenceNumberAndMajortimeValidForSyncMessage(seq, t2)) {
    ++counters_.refused_syncs;
    return SyncOutcome::kRefused;
  }
  // Counts the Syncs in a row for which the validation reports no full transaction: three such
  // Syncs give 1, 2, 3, and the next full one gives 0.
  partial_counter_ = v.IsFullTransaction() ? 0 : partial_counter_ + 1;
  // Asked once per Sync. The same answer goes into the slot and decides below whether a request is
  // built, so the two agree.
  const bool wait = v.ShouldSendDelayRequest().send;

  Offsets& o = *offsets_;
  SlotValues values;
  values.partial = partial_counter_;
  values.ext_ts_src = m.data.cmsg.ext_ts_source;
  values.labels = Labels(m, ifname);
  values.wait_for_delay_req = wait;
  values.peer_identity = peer_identity_;
  values.utc_offset_correction = utc_offset_correction_;
  values.time_traceable = time_traceable_;
  values.frequency_traceable = frequency_traceable_;
  values.clock_accuracy = clock_accuracy_;
  // The slot gets its values before any time is filed under this number.
  o.PrepareTS(seq, values);
  o.AddTimestamp(seq, T2, t2);

  if (wait) {
    // The number is used up only when encoding succeeds, so a failed request leaves no gap in the
    // sequence.
    const uint16_t dr = delay_request_seq_;
    out.size =
        BuildDelayRequest(out.bytes, config_.peer_delay, config_.domain, config_.local_port_id, dr,
                          delay_requests_are_unicast_, clock_.WallNow());
    if (out.size == 0) {
      logger_.Warn("Unable to encode delay request packet");
    } else {
      out.sequence = dr;
      out.t3_from_application = m.data.cmsg.ext_ts_source == SCM_EMPTY;
      out.offsets = offsets_;
      out.send_kind = config_.peer_delay ? T1P2P : T3;
      // Ties the two numberings together: with request 5 sent for Sync 900, T3 and T4 arrive under
      // 5 but belong to slot 900. It is done before returning, so the link exists before the
      // caller can send.
      o.BindSequenceNumbers(dr, seq);
      ++delay_request_seq_;  // wraps (Delay_Req Out is counted by whoever sends it)
    }
  }

  // Corrections go in ahead of the T1 timestamp, here and in ApplyFollowUp, so once T1 is filed
  // its corrections are already there. The configured value is in nanoseconds, the header's in
  // units of 1/65536 ns, hence two calls.
  o.AddAsymmetryCompensationNs(seq, T1, config_.asymmetry_compensation);
  o.AddAsymmetryCompensation(seq, T1, sync->Hdr.Correction);
  // A one-step Sync carries T1 itself. A two-step Sync leaves T1 open until its Follow_Up, which
  // may already be parked.
  if ((sync->Hdr.FlagField[0] & TWO_STEP) == 0) {
    o.AddTimestamp(seq, T1, sync->Timestamp.Time());
  } else if (last_follow_up_ && last_follow_up_->Hdr.SequenceId == seq) {
    // Copied out first, because ApplyFollowUp takes a reference and the slot is emptied before the
    // call. A parked message with another number stays until it is replaced or a reset drops it.
    const FollowUpMessage f = *last_follow_up_;
    last_follow_up_.reset();
    ApplyFollowUp(f);
  }
  return SyncOutcome::kAccepted;
}

void Exchange::ApplyFollowUp(const FollowUpMessage& f) {
  Offsets& o = *offsets_;
  const uint16_t seq = f.Hdr.SequenceId;
  o.AddAsymmetryCompensation(seq, T1, f.Hdr.Correction);
  o.AddTimestamp(seq, T1, f.Timestamp.Time());
}

void Exchange::OnFollowUp(const Message& m) {
  const HeaderField& h = m.header;
  if (m.data.msg_queue == ERROR_QUEUE || OwnOrIgnored(h)) return;
  if (!FromMaster(h)) {
    Irrelevant();
    return;
  }
  if (stats_) stats_->IncrementFollowUpMessageIn();
  const auto f = Decode<FollowUpMessage>(m.data.bytes());
  if (!f) {
    ++counters_.malformed;
    malformed_.Warn(logger_, m.data.source, "unable to decode incoming follow-up message: {}",
                    fmt::format("message of {} bytes is too short", m.data.bytes_read));
    return;
  }
  // T2 is filed only for accepted Syncs, so its presence shows that the slot is ready to take T1.
  if (offsets_->IsT2ForSeqNumberSet(f->Hdr.SequenceId)) {
    ApplyFollowUp(*f);
    return;
  }
  // Ahead of its Sync (or for a Sync we did not take): the Sync with this number applies it.
  ++counters_.early_follow_ups;
  last_follow_up_ = *f;
}

void Exchange::OnDelayResp(const Message& m) {
  const HeaderField& h = m.header;
  if (m.data.msg_queue == ERROR_QUEUE || OwnOrIgnored(h)) return;
  if (!FromMaster(h)) {
    Irrelevant();
    return;
  }
  const auto r = Decode<DelayResponseMessage>(m.data.bytes());
  if (!r) {
    ++counters_.malformed;
    malformed_.Warn(logger_, m.data.source, "unable to decode incoming delay response message: {}",
                    fmt::format("message of {} bytes is too short", m.data.bytes_read));
    return;
  }
  // On multicast we also hear the answers to other clients. They must be dropped before the
  // interval is committed and T4 filed, as their sequence numbers can equal ours.
  if (r->RequestingPortIdentity != config_.local_port_id) {
    Irrelevant();
    return;
  }
  if (stats_) stats_->IncrementDelayRespMessageIn();
  int interval = r->Hdr.LogMessageInterval;
  // A multicast answer states its own interval. A unicast one uses the granted interval, except in
  // hybrid mode, where the header's value counts unless it is LOG_INTERVAL_NONE and the configured
  // one steps in.
  if ((r->Hdr.FlagField[0] & UNICAST) != 0) {
    if (config_.hybrid_e2e) {
      if (interval == LOG_INTERVAL_NONE) interval = config_.desired_delay_interval;
    } else {
      interval = unicast_delay_interval_;
    }
  }
  validation_->CommitDelayReqInterval(interval);
  // This is the number of our request, not of the Sync. BindSequenceNumbers made the link between
  // them.
  const uint16_t seq = r->Hdr.SequenceId;
  offsets_->AddAsymmetryCompensation(seq, T4, r->Hdr.Correction);
  offsets_->AddTimestamp(seq, T4, r->Timestamp.Time());
}

void Exchange::OnDelayRequestLoopback(const Message& m) {
  // The reverse of the other handlers' filter: only copies from the error queue are wanted, and
  // only those of this exact port.
  if (m.data.msg_queue != ERROR_QUEUE) return;
  if (m.header.SourcePortIdentity != config_.local_port_id) return;
  const bool peer = m.header.GetType() == PDELAY_REQ;
  // Decoding serves only as a length and format check. The number comes from the parsed header and
  // the time from the datagram.
  const bool decoded = peer ? Decode<PDelayRequestMessage>(m.data.bytes()).has_value()
                            : Decode<DelayRequestMessage>(m.data.bytes()).has_value();
  if (!decoded) {
    ++counters_.malformed;
    malformed_.Warn(logger_, m.data.source, "In receiveDelayRequestMessage - read failed");
    return;
  }
  offsets_->AddTimestamp(m.header.SequenceId, peer ? T1P2P : T3, m.data.ReceiveTime());
}

void Exchange::ApplyPdelayFollowUp(const PDelayResponseFollowUpMessage& f) {
  // With peer delay, T3 is when the responder sent its answer. In the end-to-end exchange T3 is
  // when our own request left.
  offsets_->AddTimestamp(f.Hdr.SequenceId, T3, f.Timestamp.Time());
}

void Exchange::OnPdelayResp(const Message& m) {
  if (!config_.peer_delay) return;
  const HeaderField& h = m.header;
  if (m.data.msg_queue == ERROR_QUEUE || OwnOrIgnored(h)) return;
  if (!FromMaster(h)) {
    Irrelevant();
    return;
  }
  const auto r = Decode<PDelayResponseMessage>(m.data.bytes());
  if (!r) {
    ++counters_.malformed;
    malformed_.Warn(logger_, m.data.source, "unable to decode incoming delay response message: {}",
                    fmt::format("message of {} bytes is too short", m.data.bytes_read));
    return;
  }
  if (r->RequestingPortIdentity != config_.local_port_id) {
    Irrelevant();
    return;
  }
  Offsets& o = *offsets_;
  const uint16_t seq = r->Hdr.SequenceId;
  // Here T4 is our own receive time, while in OnDelayResp it is read from the message. Filing it
  // also tells OnPdelayRespFollowUp that the response has arrived.
  o.AddTimestamp(seq, T4, m.data.ReceiveTime());
  if (stats_) stats_->IncrementDelayRespMessageIn();
  validation_->CommitDelayReqInterval(
      (r->Hdr.FlagField[0] & UNICAST) != 0 ? unicast_delay_interval_ : r->Hdr.LogMessageInterval);
  if ((r->Hdr.FlagField[0] & TWO_STEP) != 0) {
    o.AddAsymmetryCompensation(seq, T2P2P, r->Hdr.Correction);
    o.AddTimestamp(seq, T2P2P, r->Timestamp.Time());
    if (last_pdelay_follow_up_ && last_pdelay_follow_up_->Hdr.SequenceId == seq) {
      const PDelayResponseFollowUpMessage f = *last_pdelay_follow_up_;
      last_pdelay_follow_up_.reset();
      ApplyPdelayFollowUp(f);
    }
    return;
  }
  // One-step responder: only its turnaround (the correction) is known. One reading stands for
  // both of its times, so it cancels in the path delay.
  const Time r_now = clock_.WallNow();
  o.AddTimestamp(seq, T2P2P, r_now);
  // The correction counts 1/65536 ns, so 655,360,000 becomes 10,000 ns and T3 lies 10 µs after
  // T2P2P. The integer division drops any fraction of a nanosecond.
  o.AddTimestamp(seq, T3, r_now + std::chrono::nanoseconds(r->Hdr.Correction / 65536));
}

void Exchange::OnPdelayRespFollowUp(const Message& m) {
  if (!config_.peer_delay) return;
  const HeaderField& h = m.header;
  if (m.data.msg_queue == ERROR_QUEUE || OwnOrIgnored(h)) return;
  if (!FromMaster(h)) {
    Irrelevant();
    return;
  }
  const auto f = Decode<PDelayResponseFollowUpMessage>(m.data.bytes());
  if (!f) {
    ++counters_.malformed;
    malformed_.Warn(logger_, m.data.source,
                    "unable to decode incoming peer delay follow-up message: {}",
                    fmt::format("message of {} bytes is too short", m.data.bytes_read));
    return;
  }
  // Another requester's follow-up could carry one of our sequence numbers.
  if (f->RequestingPortIdentity != config_.local_port_id) {
    Irrelevant();
    return;
  }
  // Without T4 the response has not been filed yet, so the follow-up is parked for OnPdelayResp to
  // pick up by number.
  if (offsets_->IsT4ForSeqNumberSet(f->Hdr.SequenceId)) {
    ApplyPdelayFollowUp(*f);
    return;
  }
  last_pdelay_follow_up_ = *f;
}

}  // namespace quorvane::ptp
