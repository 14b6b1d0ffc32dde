#include "support/fits.h"

#include <pybind11/pybind11.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace vm {
namespace py = pybind11;

namespace {

using u128 = unsigned __int128;  // a product of two 64-bit counts and a size never wraps

std::uint64_t cgroup_limit() {
    // cgroup v2 as a container sees it; "max" (or no such file) is no limit.
    std::ifstream f("/sys/fs/cgroup/memory.max");
    std::string text;
    if (!(f >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return UINT64_MAX;
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return UINT64_MAX;
    }
}

std::uint64_t rlimit(int which) {
    struct rlimit r;
    if (getrlimit(which, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return r.rlim_cur;
}

}  // namespace

std::uint64_t memory_within_reach() {
    std::uint64_t reach = UINT64_MAX;
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) reach = std::uint64_t(pages) * std::uint64_t(page);
    reach = std::min({reach, rlimit(RLIMIT_AS), rlimit(RLIMIT_DATA), cgroup_limit()});
    return reach;
}

void ensure_fits(std::initializer_list<long long> counts, std::size_t bytes_each, const char* what) {
    u128 need = bytes_each;
    const u128 cap = u128(1) << 100;  // beyond any machine; keeps the product finite
    for (long long c : counts) {
        if (c <= 0) return;  // an empty result fits
        need = need > cap / static_cast<u128>(c) ? cap : need * static_cast<u128>(c);
    }
    std::uint64_t reach = memory_within_reach();
    if (need <= reach) return;
    std::string items;
    for (long long c : counts) items += (items.empty() ? "" : " x ") + std::to_string(c);
    char text[256];
    std::snprintf(text, sizeof text, "%s %s need at least %.3g bytes, more than the %.3g bytes this process can have",
                  items.c_str(), what, double(need), double(reach));
    PyErr_SetString(PyExc_MemoryError, text);
    throw py::error_already_set();
}

}  // namespace vm
