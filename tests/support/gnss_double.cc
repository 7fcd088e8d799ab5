/*
 * Plays the receiver at the far end of a device's serial link. Frames the device writes are
 * recorded and matched to a scripted or default reaction, and the answers go back through the
 * device's normal frame dispatch, either at once or when virtual time reaches them. Scripts,
 * pending frames and the record share one mutex, which is released before frames are delivered.
 */
#include "support/gnss_double.h"

#include <algorithm>

#include "support/gnss_wire.h"

namespace quorvane::test_support {

namespace ubx = gnss::ubx;

GnssDouble::GnssDouble(ManualClock& clock, int module, std::string uri)
    : clock_(clock),
      uri_(std::move(uri)),
      device_(std::make_shared<gnss::UbloxGNSSDevice>(uri_, clock, logging::Logger("GNSS"))) {
  defaults_[ubx::UBX_CFG] = Reaction::Ack();
  defaults_[ubx::UBX_MGA] = Reaction::MGAAck(1, 0);
  device_->SetModule(module);
  // Not owning: the double outlives its device's use of the link (the destructor takes it back).
  device_->SetSerialPort(std::shared_ptr<gnss::FrameSink>(std::shared_ptr<void>(), this));
}

GnssDouble::~GnssDouble() {
  if (registered_) {
    // Clears the global client only while it is still this device, so a client set later stays in
    // place.
    if (gnss::GnssClient() == device_) gnss::SetGnssClient(nullptr);
    gnss::Unregister(uri_);
  }
  device_->Close();
  // The device is shared and can outlive the double, so its pointer to this object has to go.
  device_->SetSerialPort(nullptr);
}

void GnssDouble::Script(uint8_t cls, uint8_t id, std::vector<Reaction> reactions) {
  std::lock_guard lk(mu_);
  auto& q = script_[{cls, id}];
  q.insert(q.end(), reactions.begin(), reactions.end());
}

void GnssDouble::SetDefault(uint8_t cls, Reaction r) {
  std::lock_guard lk(mu_);
  defaults_[cls] = std::move(r);
}

void GnssDouble::FailWrites(int n) {
  std::lock_guard lk(mu_);
  fail_writes_ = n;
}

Status GnssDouble::Emit(const ubx::Bytes& frame) {
  Result<ubx::FrameView> f = ubx::ParseFrame(frame);
  if (!f) return f.error();
  return gnss::DispatchFrame(*device_, *f, clock_.WallNow());
}

// Only queues the frame: it goes out on a later Advance() or Write() that reaches its due time.
void GnssDouble::EmitAfter(std::chrono::nanoseconds delay, ubx::Bytes frame) {
  std::lock_guard lk(mu_);
  pending_.push_back({Clock::After(clock_.Now(), delay), std::move(frame)});
}

void GnssDouble::EmitSecOsnma(const ubx::UBXSecOsnmaPayload& p) { device_->DeliverSecOsnma(p); }
void GnssDouble::EmitOSNMAProgress(int authenticated_svs) {
  device_->DeliverOSNMAProgress(authenticated_svs);
}

void GnssDouble::DeliverDue(Clock::Mono by) {
  std::vector<Pending> due;
  {
    std::lock_guard lk(mu_);
    // In the order they fall due; equal moments keep the order they were scheduled in.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
    auto split = std::find_if(pending_.begin(), pending_.end(),
                              [by](const Pending& p) { return p.due > by; });
    // Due frames are moved out under the lock and sent after it is released. One that a callback
    // schedules meanwhile waits for another DeliverDue() call.
    due.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(split));
    pending_.erase(pending_.begin(), split);
  }
  for (const Pending& p : due) (void)Emit(p.frame);
}

void GnssDouble::Advance(std::chrono::nanoseconds d) {
  // Delivery comes before the clock moves, so these frames are dispatched with the time at which
  // the advance began.
  DeliverDue(Clock::After(clock_.Now(), d));
  clock_.Advance(d);
}

// The caller must hold `mu_`. Script entries for the class and id are used up one by one, then the
// class default applies, and a class without one stays silent.
GnssDouble::Reaction GnssDouble::ReactionFor(uint8_t cls, uint8_t id) {
  auto it = script_.find({cls, id});
  if (it != script_.end() && !it->second.empty()) {
    Reaction r = std::move(it->second.front());
    it->second.erase(it->second.begin());
    return r;
  }
  auto d = defaults_.find(cls);
  return d != defaults_.end() ? d->second : Reaction::Silent();
}

Status GnssDouble::Write(ubx::ByteView frame) {
  std::vector<ubx::Bytes> answers;
  std::chrono::nanoseconds delay{0};
  {
    std::lock_guard lk(mu_);
    // A failed write is neither recorded nor answered, and it uses up no script entry.
    if (fail_writes_ > 0) {
      --fail_writes_;
      return MakeError("input/output error");
    }
    written_.push_back({clock_.Now(), ubx::Bytes(frame.begin(), frame.end())});
    written_cv_.notify_all();
    // Too short to hold a class and id, so it is recorded but gets no answer.
    if (frame.size() < ubx::kFrameOverhead) return OkStatus();
    const uint8_t cls = frame[2];
    const uint8_t id = frame[3];
    const Reaction r = ReactionFor(cls, id);
    delay = r.delay;
    switch (r.kind) {
      case Reaction::Kind::kAck:
      case Reaction::Kind::kNak:
        answers.push_back(gnss_wire::AckFrame(r.kind == Reaction::Kind::kAck, cls, id));
        break;
      case Reaction::Kind::kMGAAck: {
        std::array<uint8_t, 4> start{};
        // Copies up to four payload bytes, which start at index 6, and stops before the two
        // checksum bytes. A 10-byte frame fills two and leaves the rest zero.
        for (std::size_t i = 0; i < start.size() && 6 + i < frame.size() - 2; ++i) {
          start[i] = frame[6 + i];
        }
        answers.push_back(gnss_wire::MGAAckFrame(r.mga_type, r.mga_info_code, id, start));
        break;
      }
      case Reaction::Kind::kEmit:
        answers = r.frames;
        break;
      case Reaction::Kind::kSilent:
        break;
    }
    if (delay.count() > 0) {
      for (auto& a : answers) pending_.push_back({Clock::After(clock_.Now(), delay), std::move(a)});
      // Now queued in `pending_`; keeping them here as well would send them twice.
      answers.clear();
    }
  }
  // Outside the double's lock: the answers run the device's acknowledgement matcher and
  // callbacks, which may look at the double again.
  DeliverDue(clock_.Now());
  // Earlier delayed frames that have fallen due have already gone out, ahead of this write's own
  // answers.
  for (const auto& a : answers) (void)Emit(a);
  return OkStatus();
}

std::vector<GnssDouble::Written> GnssDouble::written() const {
  std::lock_guard lk(mu_);
  return written_;
}

std::size_t GnssDouble::written_count() const {
  std::lock_guard lk(mu_);
  return written_.size();
}

bool GnssDouble::AwaitWritten(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // `limit` is real time, not the manual clock's, so this suits writes made from another thread.
  return written_cv_.wait_for(lk, limit, [&] { return written_.size() >= n; });
}

void GnssDouble::RegisterAsClient(gnss::ReceiverIdentity identity) {
  // Overrides the caller's value so that the destructor's Unregister(uri_) names the same entry.
  identity.Uri = uri_;
  gnss::Register(device_, identity);
  gnss::SetGnssClient(device_);
  registered_ = true;
}

}  // namespace quorvane::test_support
