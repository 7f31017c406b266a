#pragma once
// The hardware tier: limited or capable, from the physical memory and the
// processor count (platform layer). VELQUIN_TEST_DEVICE_TIER forces it.
//
// Threading: may be called from any thread; measures afresh on every call.

namespace velquin {

// True for a limited machine: at most 8 GiB, or at most 12 GiB with at most 4
// processors. Unknown memory counts as capable.
bool is_limited_hardware();

// Processors online, or 4 when the system does not tell.
unsigned processor_count();

}  // namespace velquin
