/*
 * Passes messages from the threads that call TryPut to the port's one worker thread through a
 * bounded queue. TryPut sets unwanted loopbacks aside, Put charges the sender's counter and queues
 * a copy, and Loop releases that counter before it runs the callbacks. Both find the counter
 * through ShareOf, which must give the same answer for a message at both ends.
 */
#include "clocksync/clients/ptp/controller/port.h"

#include <netinet/in.h>

#include <utility>

namespace quorvane::ptp {

Port::Port(ContextKey key, size_t queue_capacity, std::shared_ptr<Statistics> statistics)
    : key_(std::move(key)), statistics_(std::move(statistics)), queue_(queue_capacity) {}

Port::~Port() { Stop(); }

// Only the first call starts the thread, even after a Stop. The thread keeps a reference to done,
// which must outlive it.
void Port::Start(const StopSignal& done) {
  if (started_.exchange(true)) return;
  thread_ = std::jthread([this, &done] { Loop(done); });
  if (protocol_) protocol_->Started();
}

void Port::Stop() {
  // Signalled first, or the join could wait on a worker blocked in the queue. Must not run on the
  // worker thread, which would be joining itself.
  stop_.Stop();
  if (thread_.joinable()) thread_.join();
}

void Port::InitialisePTPVelmesh(const MeshFeedSetup& setup) {
  mesh_.store(true, std::memory_order_release);
  if (statistics_) statistics_->SetLogSource(setup.address);
  if (protocol_) protocol_->InitialisePTPVelmesh(setup);
}

bool Port::Unwanted(const MessageData& data) noexcept {
  if (data.msg_queue != ERROR_QUEUE || data.bytes_read == 0) return false;
  // The low four bits pick a bit of the mask: a first byte of 0x1B gives 11, so bit 0x800 must be
  // set to keep the loopback.
  if ((loopback_types_ & (1u << (data.data[0] & 0x0F))) != 0 && OwnsLoopback(data)) return false;
  loopbacks_skipped_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Port::LimitSenderShare(size_t max_queued_per_sender) {
  // Call this before messages are queued: a place taken in an old table would be released in the
  // new one, wrapping a counter from 0 to 4294967295.
  sender_share_ = max_queued_per_sender;
  if (sender_share_ == 0) {
    queued_by_sender_.reset();
    return;
  }
  queued_by_sender_ = std::make_unique<std::atomic<uint32_t>[]>(kSenderBuckets);
  for (size_t i = 0; i < kSenderBuckets; ++i) queued_by_sender_[i].store(0);
}

std::atomic<uint32_t>* Port::ShareOf(const MessageData& data) const noexcept {
  if (!queued_by_sender_ || data.msg_queue != NORMAL_QUEUE) return nullptr;
  // FNV-1a over the address bytes alone: one host's datagrams count together from any UDP port.
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  if (data.source.family() == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(&data.source.storage)->sin_addr);
    n = 4;
  } else if (data.source.family() == AF_INET6) {
    bytes = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in6*>(&data.source.storage)->sin6_addr);
    n = 16;
  }
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= 16777619u;
  }
  // Different addresses can land in one bucket and then share its limit. A source of neither
  // family hashes no bytes, so such sources share one bucket.
  return &queued_by_sender_[(h ^ (h >> 16)) % kSenderBuckets];
}

bool Port::Put(const PortDelivery& delivery) noexcept {
  std::atomic<uint32_t>* share = ShareOf(delivery.message.data);
  // fetch_add returns the count before the add: with a share of 3, counts 0, 1 and 2 pass, while 3
  // is refused and undone. Adding first keeps two threads from both taking the last place.
  if (share != nullptr && share->fetch_add(1, std::memory_order_relaxed) >= sender_share_) {
    share->fetch_sub(1, std::memory_order_relaxed);
    share_dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (queue_.TryPut(delivery)) return true;
  // Gives the place back, since Loop will not see this message to release it.
  if (share != nullptr) share->fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool Port::TryPut(const PortDelivery& delivery) noexcept {
  // A skipped loopback reports true; false means the message could not be queued.
  if (Unwanted(delivery.message.data)) return true;
  return Put(delivery);
}

bool Port::TryPut(const MessageData& data, const HeaderField& header, uint8_t flags) noexcept {
  if (Unwanted(data)) return true;
  // Built in place on this thread's stack: the record is fixed-size, so the copy into the ring's
  // slot allocates nothing.
  PortDelivery d;
  d.message.data = data;
  d.message.header = header;
  d.flags = flags;
  return Put(d);
}

void Port::Count(const Message& m) noexcept {
  if (!statistics_) return;
  Statistics& s = *statistics_;
  const bool out = m.data.msg_queue == ERROR_QUEUE;
  // The whole first byte names the kind, as the operators' counters do.
  switch (m.data.bytes_read > 0 ? m.data.data[0] : 0xFF) {
    case SYNC:
      out ? s.IncrementSyncMessageOut() : s.IncrementSyncMessageIn();
      break;
    case DELAY_REQ:
      out ? s.IncrementDelayReqMessageOut() : s.IncrementDelayReqMessageIn();
      break;
    case FOLLOW_UP:
      out ? s.IncrementFollowUpMessageOut() : s.IncrementFollowUpMessageIn();
      break;
    case DELAY_RESP:
      out ? s.IncrementDelayRespMessageOut() : s.IncrementDelayRespMessageIn();
      break;
    case ANNOUNCE:
      out ? s.IncrementAnnounceMessageOut() : s.IncrementAnnounceMessageIn();
      break;
    case SIGNALING:
      out ? s.IncrementSignallingMessageOut() : s.IncrementSignallingMessageIn();
      break;
    case MANAGEMENT:
      out ? s.IncrementManagementMessageOut() : s.IncrementManagementMessageIn();
      break;
    default:
      out ? s.IncrementIrrelevantMulticastMessageOut() : s.IncrementIrrelevantMulticastMessageIn();
      break;
  }
}

void Port::Loop(const StopSignal& done) {
  // Either signal ends the loop: the agent's, or Stop's own.
  StopSignal either;
  // Both callbacks are declared after either, so they are destroyed before it. If a signal was
  // already given, its callback runs at once and the stop is not missed.
  std::stop_callback on_done(done.token(), [&either] { either.Stop(); });
  std::stop_callback on_stop(stop_.token(), [&either] { either.Stop(); });
  // One record for the whole life of the thread: taking from the ring moves into it.
  auto item = std::make_unique<PortDelivery>();
  while (queue_.Get(either, *item)) {
    // Out of the queue: the sender's place is free again.
    if (std::atomic<uint32_t>* share = ShareOf(item->message.data)) {
      share->fetch_sub(1, std::memory_order_relaxed);
    }
    if (count_messages_) Count(item->message);
    if ((item->flags & PortDelivery::kSelect) != 0 && announce_) announce_(*item);
    if (handler_) handler_(*item);
    // Raised after the callbacks, with release order, so a reader that acquires the count also
    // sees their effects.
    handled_.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace quorvane::ptp
