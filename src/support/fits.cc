#include "support/fits.h"

#include "support/module.h"

#include <pybind11/pybind11.h>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vm {
namespace py = pybind11;

namespace {

constexpr u128 kCap = u128(1) << 100;  // beyond any machine; keeps sums and products finite

u128 saturated(u128 v) { return v > kCap ? kCap : v; }

// a * b for a, b at most kCap, saturated at kCap.
u128 times(u128 a, u128 b) { return b != 0 && a > kCap / b ? kCap : a * b; }

// A limit file's number; "max", "-1" or anything unreadable is no limit.
std::uint64_t limit_in(const std::string& path) {
    std::ifstream f(path);
    std::string text;
    if (!(f >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return UINT64_MAX;
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return UINT64_MAX;
    }
}

// The smallest memory limit of the cgroups this process belongs to, from its own group up to the
// root of the hierarchy it sees (cgroup v2 "memory.max", v1 "memory.limit_in_bytes").
std::uint64_t cgroup_limit() {
    std::ifstream f("/proc/self/cgroup");
    std::uint64_t limit = UINT64_MAX;
    std::string line;
    while (std::getline(f, line)) {
        // "<id>:<controllers>:<path>"; v2 has id 0 and no controllers.
        auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        std::string root, file;
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            root = "/sys/fs/cgroup", file = "/memory.max";
        } else {
            std::stringstream names(controllers);
            bool memory = false;
            for (std::string name; std::getline(names, name, ',');) memory |= name == "memory";
            if (!memory) continue;
            root = "/sys/fs/cgroup/memory", file = "/memory.limit_in_bytes";
        }
        for (;;) {
            limit = std::min(limit, limit_in(root + (path == "/" ? "" : path) + file));
            auto up = path.rfind('/');
            if (path.empty() || path == "/" || up == std::string::npos) break;
            path.erase(up);
            if (path.empty()) path = "/";
        }
    }
    return limit;
}

std::uint64_t rlimit(int which) {
    struct rlimit r;
    if (getrlimit(which, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return r.rlim_cur;
}

// What the process holds: its address space, its resident memory and its data (statm's size,
// resident and data pages).
struct Held {
    std::uint64_t size = 0, resident = 0, data = 0;
};

Held held() {
    Held h;
    std::ifstream f("/proc/self/statm");
    std::uint64_t size, resident, shared, text, lib, data;
    if (f >> size >> resident >> shared >> text >> lib >> data) {
        const std::uint64_t page = std::uint64_t(sysconf(_SC_PAGE_SIZE));
        h = {size * page, resident * page, data * page};
    }
    return h;
}

std::uint64_t less(std::uint64_t limit, std::uint64_t in_use) {
    if (limit == UINT64_MAX) return limit;
    return limit > in_use ? limit - in_use : 0;
}

// numpy's way of putting a size: three figures and a binary unit ("3.52 GiB", "74.5 GiB").
std::string in_units(u128 bytes) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(static_cast<unsigned>(bytes)) + " bytes";
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1023.5 && u < 6) v /= 1024, ++u;
    char text[64];
    std::snprintf(text, sizeof text, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return text;
}

}  // namespace

Need& Need::add(std::initializer_list<long long> counts, std::uint64_t bytes_each) {
    u128 term = bytes_each;
    for (long long c : counts) {
        if (c <= 0) return *this;  // an empty term; the others still count
        term = times(term, static_cast<u128>(c));
    }
    bytes_ = saturated(bytes_ + term);
    return *this;
}

Need& Need::add_items(u128 items, std::uint64_t bytes_each) {
    bytes_ = saturated(bytes_ + times(saturated(items), bytes_each));
    return *this;
}

Need& Need::add(const Need& other) {
    bytes_ = saturated(bytes_ + other.bytes_);
    return *this;
}

// What the machine can still give without killing anyone: the memory the kernel counts as
// available (free, and caches it can drop) and the free swap.
std::uint64_t machine_available() {
    std::ifstream f("/proc/meminfo");
    std::uint64_t available = UINT64_MAX, swap_free = 0;
    std::string key, unit;
    std::uint64_t kib;
    while (f >> key >> kib) {
        std::getline(f, unit);
        if (key == "MemAvailable:") available = kib * 1024;
        if (key == "SwapFree:") swap_free = kib * 1024;
    }
    return available == UINT64_MAX ? available : available + swap_free;
}

std::uint64_t memory_within_reach() {
    const Held h = held();
    std::uint64_t cgroup = cgroup_limit();
    if (cgroup != UINT64_MAX) {
        struct sysinfo info;
        if (sysinfo(&info) == 0) cgroup += std::uint64_t(info.totalswap) * info.mem_unit;  // a group may swap
    }
    return std::min({machine_available(), less(cgroup, h.resident), less(rlimit(RLIMIT_AS), h.size),
                     less(rlimit(RLIMIT_DATA), h.data)});
}

void refuse_memory(u128 bytes, const std::string& what) {
    raise(PyExc_MemoryError, "Unable to allocate " + in_units(bytes) + " or more for " + what +
                                 ": this process can take at most " + in_units(memory_within_reach()) + " more");
}

std::string counted(std::initializer_list<long long> counts, const char* what) {
    std::string text;
    for (long long c : counts) {
        if (!text.empty()) text += " x ";
        text += c == LLONG_MAX ? "more than " + std::to_string(LLONG_MAX - 1) : std::to_string(c);
    }
    return text + " " + what;
}

void ensure_fits(std::initializer_list<long long> counts, std::uint64_t bytes_each, const char* what) {
    ensure_fits(Need().add(counts, bytes_each), [&] { return counted(counts, what); });
}

long long certain_length(PyObject* x) {
    if (!(PyList_CheckExact(x) || PyTuple_CheckExact(x) || PyDict_CheckExact(x) || PySet_CheckExact(x) ||
          PyFrozenSet_CheckExact(x) || PyRange_Check(x)))
        return -1;
    Py_ssize_t n = PyObject_Length(x);
    if (n < 0) throw py::error_already_set();
    return n;
}

long long count_of(PyObject* value) {
    PyObject* index = PyNumber_Index(value);
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

}  // namespace vm
