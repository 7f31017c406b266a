#pragma once
// The hardware tier: limited or capable, from the physical memory and the
// processors online (platform layer), which describe the machine; and the
// processor count that thread counts follow, which describes what this
// process may use of it. VELQUIN_TEST_DEVICE_TIER forces the tier.
//
// Threading: may be called from any thread; measures afresh on every call.

namespace velquin {

// True for a limited machine: at most 8 GiB, or at most 12 GiB with at most 4
// processors. Unknown memory counts as capable.
bool is_limited_hardware();

// Processors this process may keep busy (its affinity mask, lowered to its
// cgroup's CPU quota where one is set), or 4 when the system does not tell.
unsigned processor_count();

}  // namespace velquin
