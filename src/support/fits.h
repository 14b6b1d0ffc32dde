// Results whose size is known before the work begins (a lattice's rows and columns, a count of
// sequences or repeats): a size that cannot fit answers MemoryError at once, worded as numpy words
// an array too large to allocate, instead of filling memory for seconds and meeting the same
// MemoryError (or the kernel's OOM killer) at the end.
//
// Every count that sizes a result makes a term of its own, so that a zero in one never excuses the
// others (a lattice of 10**18 rows of no qubits still holds 10**18 feedlines).  The bytes an item
// costs are measured lower bounds, close to what it really costs (within a factor of two): nothing
// that would fit is refused, and nothing far beyond reach is begun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

typedef struct _object PyObject;

namespace vm {

using u128 = unsigned __int128;  // a product of counts and a size never wraps

// The bytes of a result, summed term by term; saturates far beyond any machine.
class Need {
public:
    // `bytes_each` times the product of `counts`; a count below one makes this term empty.
    Need& add(std::initializer_list<long long> counts, std::uint64_t bytes_each);
    // `bytes_each` times a number of items worked out by the caller.
    Need& add_items(u128 items, std::uint64_t bytes_each);
    Need& add(const Need& other);
    u128 bytes() const { return bytes_; }

private:
    u128 bytes_ = 0;
};

// The bytes this process can still take: what the machine has available (free memory, caches it
// can drop, free swap), or less where a limit says so (the address-space and data limits, the
// memory cgroups the process belongs to), each less what the process already holds under it.
std::uint64_t memory_within_reach();

// Results this small are built without a look: running out of memory on the way costs no more than
// this, and a look (a few reads under /proc) would cost more than building many small results.
inline constexpr std::uint64_t kUnjudged = std::uint64_t(16) << 20;

// Whether `bytes` more can be had.
inline bool fits(u128 bytes) { return bytes <= kUnjudged || bytes <= memory_within_reach(); }

// Raises MemoryError: "Unable to allocate 24.1 GiB or more for <what>: this process can take at
// most 20.3 GiB more".
[[noreturn]] void refuse_memory(u128 bytes, const std::string& what);

// MemoryError unless `need` fits; `describe()` names the result ("3000 x 5000 qubits"), asked for
// only when it is refused.
template <class Describe>
void ensure_fits(const Need& need, Describe&& describe) {
    if (!fits(need.bytes())) refuse_memory(need.bytes(), describe());
}

// One term: the product of `counts` items of `bytes_each` bytes, named "<count> x <count> <what>".
void ensure_fits(std::initializer_list<long long> counts, std::uint64_t bytes_each, const char* what);

// "3000 x 5000 qubits"; a count that saturated (count_of) reads "more than ...".
std::string counted(std::initializer_list<long long> counts, const char* what);

// How many items a caller's collection certainly has: a list, tuple, set, frozenset, dict or range
// of the runtime's own type answers len() truly; anything else -1 (a subclass may answer what it
// likes, an iterator has no len()), so that its items are taken as it gives them.
long long certain_length(PyObject* x);

// Ints that the runtime makes once (-5 to 256): a range's other items are made anew when listed.
inline constexpr long long kSmallInts = 262;

// What a list's slot costs, and an int made anew (one beyond the small ones).
inline constexpr std::size_t kBytesPerSlot = 8, kBytesPerInt = 28;

// A count as range() takes it: any integer (`__index__`), one beyond a long long saturates (below
// zero it is an empty range, above it more than any memory holds); anything else raises range()'s
// TypeError.
long long count_of(PyObject* value);

}  // namespace vm
