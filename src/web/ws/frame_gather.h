#pragma once
// The frames of a session's writer laid out for one gathered write.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel::web {

// Frames a writer sends at once, and their bytes past the first frame.
inline constexpr size_t kGatherFrames = 64;
inline constexpr size_t kGatherBytes = size_t{8} << 20;
// Payloads up to this size are copied beside their heads (one buffer for
// many small replies); larger ones are written from where they lie.
inline constexpr size_t kGatherCopy = 2048;

// The completion condition of a gathered write: Asio's own give the socket
// 64 KiB per system call, which cut a reply of megabytes into a hundred
// writes, each waking the reader; this one gives it as much as it takes.
struct LargePieces {
  size_t operator()(const boost::system::error_code& ec, size_t) const { return ec ? 0 : size_t{64} << 20; }
};

// One gathered write of whole frames: Beast's queued frames first, then
// each frame's head (final, unmasked, as a server sends) and its payload.
class GatherT {
 public:
  void Clear() {
    own_.clear();
    parts_.clear();
    bufs_.clear();
  }
  bool Empty() const { return parts_.empty(); }
  void Own(std::string_view bytes) {
    if (bytes.empty()) return;
    const size_t at = own_.size();
    own_.append(bytes);
    ownPart(at);
  }
  void Frame(bool text, const std::string& payload) {
    const size_t at = own_.size();
    own_.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
    const uint64_t n = payload.size();
    if (n < 126) {
      own_.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      own_.push_back(static_cast<char>(126));
      for (int i = 1; i >= 0; --i) own_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    } else {
      own_.push_back(static_cast<char>(127));
      for (int i = 7; i >= 0; --i) own_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    if (n <= kGatherCopy) {
      own_.append(payload);
      ownPart(at);
      return;
    }
    ownPart(at);
    parts_.push_back(PartT{&payload, 0, payload.size()});
  }
  // Valid until the next change.
  const std::vector<boost::asio::const_buffer>& Buffers() {
    bufs_.clear();
    for (const PartT& p : parts_)
      bufs_.emplace_back((p.ext ? p.ext->data() : own_.data()) + p.at, p.len);
    return bufs_;
  }

 private:
  struct PartT {
    const std::string* ext;  // null: in own_
    size_t at, len;
  };
  void ownPart(size_t at) {
    if (!parts_.empty() && !parts_.back().ext) parts_.back().len += own_.size() - at;
    else parts_.push_back(PartT{nullptr, at, own_.size() - at});
  }

  std::string own_;
  std::vector<PartT> parts_;
  std::vector<boost::asio::const_buffer> bufs_;
};

}  // namespace vel::web
