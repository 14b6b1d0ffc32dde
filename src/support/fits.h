// Results whose size is known before the work begins (a lattice's rows and columns, a count of
// sequences or repeats): a size that cannot fit answers MemoryError at once, as numpy does for an
// array too large to allocate, instead of filling memory for seconds and meeting the same
// MemoryError (or the kernel's OOM killer) at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace vm {

// The bytes this process can hope to hold: the machine's memory, or less where a limit says so
// (the address-space and data limits, the memory cgroup).
std::uint64_t memory_within_reach();

// Raises MemoryError when the product of `counts` (negative counts are empty) items of
// `bytes_each` bytes cannot fit within memory_within_reach().  `bytes_each` must be a lower bound
// of what one item costs, so that nothing that would fit is ever refused.  `what` names the
// items in the message ("qubits", "sequences").
void ensure_fits(std::initializer_list<long long> counts, std::size_t bytes_each, const char* what);

}  // namespace vm
