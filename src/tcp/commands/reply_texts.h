#pragma once
// The texts TCP commands answer in place of a coded error: clients know
// them as they are, so they travel without "#<code>". Each is a value with
// identity, as the table's are; docs/tcp.md lists every one in its table of
// texts, which the docs test checks against AllTexts().

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace vel::tcp::texts {

// Dispatch.
inline constexpr Sentinel UnknownPacket{"unknown packet"};

// Server properties (19, 20).
inline constexpr Sentinel IncorrectPropName{"incorrect property name"};
inline constexpr Sentinel IncorrectCpuValue{"incorrect cpu value"};
inline constexpr Sentinel InvalidPortValue{"invalid port value"};
inline constexpr Sentinel IncorrectDbPath{"incorrect data base path"};
inline constexpr Sentinel IncorrectAutoRepairFlag{"incorrect auto repair flag"};
inline constexpr Sentinel InvalidEnabledValue{"invalid enabled value"};
inline constexpr Sentinel InvalidTimeoutValue{"invalid timeout value"};

// Reads and aggregates.
inline constexpr Sentinel InvalidCP{"invalid CP"};
inline constexpr Sentinel InvalidMinTime{"invalid minimal time"};
inline constexpr Sentinel InvalidMaxTime{"invalid maximal time"};
inline constexpr Sentinel InvalidDpi{"invalid dpi"};
inline constexpr Sentinel InvalidRecordPointer{"invalid record pointer"};
inline constexpr Sentinel InvalidDirect{"invalid direct"};
inline constexpr Sentinel InvalidLimit{"invalid limit"};
inline constexpr Sentinel InvalidAlgorithm{"invalid algorithm"};

// Row writes and deletions.
inline constexpr Sentinel InvalidTime{"invalid time"};
inline constexpr Sentinel InvalidLenValue{"invalid len value"};
inline constexpr Sentinel InvalidValue{"invalid value"};
inline constexpr Sentinel InvalidQuality{"invalid quality"};
// Followed by the client's address: use BrokenPacket.
inline constexpr Sentinel BrokenPacketFrom{"broken packet from "};

// Series (8, 10).
inline constexpr Sentinel IncorrectId{"incorrect id"};
inline constexpr Sentinel IncorrectSeriesComment{"incorrect series comment"};
inline constexpr Sentinel IncorrectSeriesLoopingType{"incorrect series looping type"};
inline constexpr Sentinel IncorrectSeriesLoopingDuration{"incorrect series looping duration time"};

// "broken packet from <remote>".
inline Error BrokenPacket(std::string_view remote) {
  std::string text(BrokenPacketFrom.Message);
  text += remote;
  return Error::Text(std::move(text));
}

// A table value's text without its "#<code>", as a few commands answer it
// (`bad login`, `user not found`...); sending the value itself would add
// the code.
constexpr std::string_view Uncoded(const PrjError& e) { return e.Message; }

// Every text above, in declaration order.
inline std::span<const Sentinel* const> AllTexts() {
  static constexpr const Sentinel* kAll[] = {
      &UnknownPacket, &IncorrectPropName, &IncorrectCpuValue, &InvalidPortValue, &IncorrectDbPath,
      &IncorrectAutoRepairFlag, &InvalidEnabledValue, &InvalidTimeoutValue, &InvalidCP, &InvalidMinTime,
      &InvalidMaxTime, &InvalidDpi, &InvalidRecordPointer, &InvalidDirect, &InvalidLimit, &InvalidAlgorithm,
      &InvalidTime, &InvalidLenValue, &InvalidValue, &InvalidQuality, &BrokenPacketFrom, &IncorrectId,
      &IncorrectSeriesComment, &IncorrectSeriesLoopingType, &IncorrectSeriesLoopingDuration,
  };
  return kAll;
}

}  // namespace vel::tcp::texts
