// The stop and cancel signals between the commands and the threads they start.
#pragma once

#include <atomic>
#include <memory>

namespace mx {

// Heap-allocated and shared: the state holds one reference, the recording's thread another.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Release store: a thread that sees this flag raised also sees every flag raised before it.
inline void raise_flag(std::atomic<bool>& flag) { flag.store(true, std::memory_order_release); }

inline bool flag_raised(const std::atomic<bool>& flag) {
    return flag.load(std::memory_order_acquire);
}

}  // namespace mx
