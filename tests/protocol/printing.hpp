#pragma once
// Failed expectations show records and frames by their debug rendering
// instead of raw bytes.

#include <ostream>

#include "json/debug_text.hpp"
#include "protocol/frame.hpp"

namespace zembric::protocol {

template <json::DescribedRecord T>
void PrintTo(const T& record, std::ostream* os) {
  *os << json::debug_text(record);
}

inline void PrintTo(const Frame& frame, std::ostream* os) {
  *os << debug_text(frame);
}

}  // namespace zembric::protocol
