#pragma once
// How many processors this process may use.
#include <cstddef>

namespace platform::async {

// The processors in the process's CPU affinity, capped by a cgroup CPU quota where one is set
// (quota divided by period, at least 1). Worked out on the first call and kept for the process.
std::size_t available_processors();

// The same figure worked out afresh each call (tests change the affinity).
std::size_t count_available_processors();

}  // namespace platform::async
