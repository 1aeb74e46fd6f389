#include "core/internal/netstack/out_queue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace tw::netstack {
namespace {

std::size_t PageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t RoundUp(std::size_t n, std::size_t page) { return (n + page - 1) / page * page; }

std::uint8_t* Map(std::size_t len) {
  // Anonymous pages, page aligned, so that the ring's tail can be given back page by page.
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

void PacketRing::Unmap::operator()(std::uint8_t* p) const { ::munmap(p, len); }

PacketRing::PacketRing(std::size_t slots, std::size_t bytes)
    : mem_(Map(RoundUp(std::max<std::size_t>(bytes, 1), PageSize())),
           Unmap{RoundUp(std::max<std::size_t>(bytes, 1), PageSize())}),
      off_(slots),
      len_(slots),
      meta_(slots),
      tag_(slots),
      slots_(slots),
      bytes_(bytes) {}

void PacketRing::Release() {
  const std::size_t page = PageSize();
  const std::size_t from = RoundUp(kKeep, page), to = RoundUp(high_, page);
  high_ = 0;
  if (to <= from) return;
  ReleasePages(mem_.get() + from, to - from);
  given_from_ = from;
  given_to_ = to;
}

std::size_t PacketRing::Place(std::size_t max) const {
  if (count_ == slots_ || max > bytes_) return kNoRoom;
  if (count_ == 0) return 0;
  std::size_t head = off_[head_];
  if (end_ > head) {
    // Packets lie in [head, end_): after them, or else from the start of the ring.
    if (bytes_ - end_ >= max) return end_;
    // Too little room at the tail: with 100 bytes and packets in [60, 90), a request for 20 goes
    // to 0 and the last 10 bytes stay unused this time round.
    return head >= max ? 0 : kNoRoom;
  }
  // Wrapped: packets in [head, bytes_) and [0, end_).
  return head - end_ >= max ? end_ : kNoRoom;
}

std::uint8_t* PacketRing::Acquire(std::size_t max) {
  std::size_t at = Place(max);
  if (at == kNoRoom) return nullptr;
  if (at + max > given_from_ && given_to_ != 0) {
    ReusePages(mem_.get() + given_from_, given_to_ - given_from_);
    given_to_ = 0;
  }
  pending_ = at;
  return mem_.get() + at;
}

void PacketRing::Commit(std::size_t len, OutMeta meta, std::uint16_t tag) {
  std::size_t i = (head_ + count_) % slots_;
  off_[i] = static_cast<std::uint32_t>(pending_);
  len_[i] = static_cast<std::uint32_t>(len);
  meta_[i] = meta;
  tag_[i] = tag;
  end_ = pending_ + len;
  high_ = std::max(high_, end_);
  unchecked_ += len;
  ++count_;
}

void PacketRing::Pop() {
  head_ = (head_ + 1) % slots_;
  if (--count_ != 0) return;
  end_ = 0;
  // The clock is read at most once per kKeep bytes carried, however often the ring empties.
  if (unchecked_ >= kKeep) Trim();
}

void PacketRing::TrimAfter(Duration gap) {
  if (!Holds()) return;
  unchecked_ = 0;
  const Instant now = Clock::now();
  if (now - released_at_ < gap) return;
  released_at_ = now;
  Release();
}

void OutQueue::TrimIdle() {
  untrimmed_ = false;
  prompt_.TrimNow();
  for (auto& s : sharers_) s->ring.TrimNow();
}

OutQueue::OutQueue(std::size_t slots, std::size_t bytes, std::size_t prompt_slots, std::size_t prompt_bytes)
    : slots_(slots), bytes_(bytes), prompt_(prompt_slots, prompt_bytes) {
  sharers_.reserve(kMaxSharers);
  AddSharer();
}

std::uint16_t OutQueue::AddSharer() {
  // A ring's untouched pages cost nothing: a phone's ring takes memory as its bursts need it, and
  // gives it back when it empties.
  if (sharers_.size() == kMaxSharers) return kMaxSharers - 1;
  auto i = static_cast<std::uint16_t>(sharers_.size());
  sharers_.push_back(std::make_unique<Sharer>(slots_, bytes_));
  return i;
}

std::uint8_t* OutQueue::Acquire(std::size_t max, Band band, std::uint16_t sharer) {
  acquired_tag_ = sharer;
  acquired_ = band == Band::kPrompt ? &prompt_ : &sharers_[sharer]->ring;
  std::uint8_t* p = acquired_->Acquire(max);
  if (p == nullptr && band == Band::kPrompt) {
    acquired_ = &sharers_[sharer]->ring;
    p = acquired_->Acquire(max);
  }
  return p;
}

void OutQueue::Commit(std::size_t len, OutMeta meta) {
  acquired_->Commit(len, meta, acquired_tag_);
  if (acquired_ == &prompt_) return;
  ++bulk_count_;
  Sharer& s = *sharers_[acquired_tag_];
  s.queued += len;
  if (s.ring.size() > 1) return;
  ++circle_;
  // Its first bulk packet: it joins the circle at the end, behind the sharers waiting already.
  if (turn_ == nullptr) {
    s.next = &s;
    turn_ = last_ = &s;
    FindTurn();
    return;
  }
  s.next = turn_;
  last_->next = &s;
  last_ = &s;
}

void OutQueue::Charge(Sharer& s, std::size_t len) {
  // Debt from prompt packets reaches one turn at most: a phone that only browsed gets its next
  // download's first turn soon.
  s.deficit = std::max(s.deficit - static_cast<std::int64_t>(len) - kPacketCost, -kQuantum);
}

void OutQueue::FindTurn() {
  while (turn_->deficit < static_cast<std::int64_t>(turn_->ring.front().size()) + kPacketCost) {
    last_ = turn_;
    turn_ = turn_->next;
    turn_->deficit += kQuantum;
  }
}

void OutQueue::Pop() {
  if (!prompt_.empty()) {
    std::size_t len = prompt_.front().size();
    Sharer& s = *sharers_[prompt_.FrontTag()];
    prompt_.Pop();
    untrimmed_ = untrimmed_ || prompt_.Holds();
    Charge(s, len);
    if (turn_ == &s) FindTurn();
    return;
  }
  Sharer& s = *turn_;
  const std::size_t len = s.ring.front().size();
  unswept_ += len;
  s.deficit -= static_cast<std::int64_t>(len) + kPacketCost;
  s.queued -= len;
  s.ring.Pop();
  --bulk_count_;
  if (!s.ring.empty()) {
    FindTurn();
    return;
  }
  --circle_;
  untrimmed_ = untrimmed_ || s.ring.Holds();
  // A ring that emptied too soon after giving pages back gives them back when another one empties
  // later (one ring looked at per kKeep bytes sent).
  if (unswept_ >= PacketRing::kKeep) {
    unswept_ = 0;
    sharers_[sweep_++ % sharers_.size()]->ring.Trim();
  }
  // Nothing left to send: an unused share is not saved up.
  s.deficit = std::min<std::int64_t>(s.deficit, 0);
  if (s.next == &s) {
    turn_ = last_ = nullptr;
    return;
  }
  last_->next = s.next;
  turn_ = s.next;
  turn_->deficit += kQuantum;
  FindTurn();
}

}  // namespace tw::netstack
