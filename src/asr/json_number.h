// JSON form of 32-bit float numbers in events.
#pragma once

namespace mx {

// The double whose shortest decimal text equals the shortest text of `v`, so 0.1f is written
// 0.1 in an event rather than 0.10000000149011612.
double f32_for_json(float v);

}  // namespace mx
