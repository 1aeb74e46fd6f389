#include "core/internal/tunnel/offload.h"

namespace tw::tunnel {

namespace {

// Values of <linux/virtio_net.h>, spelled out so that the format is shared code on every platform.
constexpr std::uint8_t kFlagNeedsCsum = 1;
constexpr std::uint8_t kFlagDataValid = 2;
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV4 = 1;
constexpr std::uint8_t kGsoTcpV6 = 4;
constexpr std::uint8_t kGsoEcn = 0x80;

void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t GetLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

void EncodeVirtioNetHdr(const Offload& o, std::span<std::uint8_t, kVirtioNetHdrLen> out) {
  std::uint8_t flags = 0;
  if (o.needs_csum) flags |= kFlagNeedsCsum;
  if (o.csum_valid) flags |= kFlagDataValid;
  std::uint8_t type = kGsoNone;
  switch (o.gso) {
    case Gso::kTcpV4: type = kGsoTcpV4; break;
    case Gso::kTcpV6: type = kGsoTcpV6; break;
    case Gso::kNone:
    case Gso::kOther: break;  // never written: Device refuses it
  }
  if (type != kGsoNone && o.ecn) type |= kGsoEcn;
  out[0] = flags;
  out[1] = type;
  PutLe16(&out[2], o.hdr_len);
  PutLe16(&out[4], type == kGsoNone ? 0 : o.gso_size);
  PutLe16(&out[6], o.needs_csum ? o.csum_start : 0);
  PutLe16(&out[8], o.needs_csum ? o.csum_offset : 0);
}

Offload DecodeVirtioNetHdr(std::span<const std::uint8_t, kVirtioNetHdrLen> in) {
  Offload o;
  o.needs_csum = (in[0] & kFlagNeedsCsum) != 0;
  o.csum_valid = (in[0] & kFlagDataValid) != 0;
  o.ecn = (in[1] & kGsoEcn) != 0;
  switch (in[1] & ~kGsoEcn) {
    case kGsoNone: o.gso = Gso::kNone; break;
    case kGsoTcpV4: o.gso = Gso::kTcpV4; break;
    case kGsoTcpV6: o.gso = Gso::kTcpV6; break;
    default: o.gso = Gso::kOther; break;
  }
  o.hdr_len = GetLe16(&in[2]);
  o.gso_size = GetLe16(&in[4]);
  if (o.needs_csum) {
    o.csum_start = GetLe16(&in[6]);
    o.csum_offset = GetLe16(&in[8]);
  }
  return o;
}

}  // namespace tw::tunnel
