// Parallel work on the 72-qubit L9 chip (12 lines of 6 qubits, couplers C0 to C120): interleaved
// qubit groups, couplers handed out to such groups in rounds (each listed qubit takes at most one
// coupler it anchors per round, no coupler twice), and drawings of the lattice with a group marked.
// The qubits each coupler joins come from the registry.  Loading the module reads which qubits and
// couplers are in use and precomputes the coupler groupings of a fixed set of qubit groups.
#include "support/fits.h"
#include "support/module.h"
#include "support/pyexpr.h"
#include "support/pyops.h"
#include "support/signals.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace vm::mod::task::utils::group {
namespace {

constexpr long kQubits = 72, kCouplers = 121, kPerLine = 6;

// What the results' items cost in memory, measured on Python 3.12 (the objects of 3.11 and 3.13 are
// no smaller) and rounded down, so that a result that cannot fit is refused before any of it is
// made: a share (an empty list and its slot in the answer, 64 bytes); a slot; an int beyond the
// small ones the runtime keeps (28); a group (its list, number and place in the grouping, about
// 150); a member (its name and slot, about 54).  A drawing's qubit (its name and position, about
// 200) and coupler (its name and end names, about 250); what networkx and matplotlib add for each
// one drawn (about 115 and 255), and for each label (a text artist, about 11.7 KB).
constexpr std::size_t kBytesPerList = 56 + 8, kBytesPerGroup = 88,
                      kBytesPerMember = 48, kBytesPerNode = 176, kBytesPerEdge = 224, kBytesPerDrawnNode = 96,
                      kBytesPerDrawnEdge = 192, kBytesPerLabel = 8192;

py::str text(const char* format, long a, long b = 0) {
    char buf[48];
    std::snprintf(buf, sizeof buf, format, a, b);
    return py::str(buf);
}

py::str name(char letter, long n) { return letter == 'Q' ? text("Q%ld", n) : text("C%ld", n); }

using pyexpr::contains;  // `in`, Ctrl+C answered over an iterator without end
using pyops::length;

// popfromx's `x` and `step`, read and sized before any share is made.
struct Shares {
    py::object x;                // the sequence to slice; a count is range(count)
    long long step = 0;
    long long count = -1;        // the count `x` was, or -1
    long long items = -1;        // len(x) where it is certain, else -1
    bool fresh_ints = false;     // slicing makes the items anew: ints of a range

    Shares(py::object given, py::handle step_given) : x(std::move(given)) {
        PyObject* it = PyObject_GetIter(x.ptr());
        if (it) {
            Py_DECREF(it);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            // A count stands for 0 ... x - 1: kept as a range, whose slices are ranges, so only the
            // shares ever hold the numbers.
            x = builtin("range")(x);
            count = std::max<long long>(length(x), 0);
        }
        step = count_of(step_given.ptr());
        items = certain_length(x.ptr());
        fresh_ints = PyRange_Check(x.ptr());
    }

    // What the shares hold: `step` lists, and (where len(x) is certain) a slot for each item and
    // the items that slicing makes.
    Need need() const {
        Need n;
        if (step < 1) return n;
        n.add({step}, kBytesPerList).add({items}, kBytesPerSlot);
        if (fresh_ints) n.add({items - kSmallInts}, kBytesPerInt);
        return n;
    }

    std::string describe() const {
        if (items < 0) return counted({step}, "shares");
        return counted({step}, "shares") + " of " + counted({items}, "items");
    }

    py::list build() const {
        py::list out;
        py::int_ stride(step);
        // Each share is a list whatever `x` is: a range or an array would slice to its own type.
        for (long long i = 0; i < step; ++i) {
            check_signals(i);  // the caller's step
            py::object share = x[py::slice(py::int_(i), py::none(), stride)];
            out.append(py::list(share));
        }
        return out;
    }
};

py::list popfromx(py::object x, py::handle step) {
    Shares shares(std::move(x), step);
    ensure_fits(shares.need(), [&] { return shares.describe(); });
    return shares.build();
}

// How many of the lines x positions members a grouping certainly keeps (with no step below one,
// every line and position lands in a share) when `q_del` leaves some out: all of them with nothing
// to leave out; with counts of lines and positions, a name "Q<n>" (n = 6 t + p) comes from at most
// one position on each line and from one position in six, so each name left out removes at most
// that many; otherwise none are certain.
u128 kept_members(const Shares& lines, const Shares& positions, py::handle q_del) {
    if (lines.step < 1 || positions.step < 1 || lines.items < 1 || positions.items < 1) return 0;
    const u128 all = u128(lines.items) * u128(positions.items);
    long long left_out = certain_length(q_del.ptr());
    if (left_out == 0) return all;
    if (left_out < 0 || lines.count < 0 || positions.count < 0) return 0;
    const u128 per_name = std::min<long long>(lines.count, positions.count / 6 + (positions.count % 6 != 0));
    const u128 removed = u128(left_out) * per_name;
    return removed < all ? all - removed : 0;
}

py::dict group_qubit(const Args& a) {
    Shares line_shares(a[0], a[3]), position_shares(a[1], a[2]);
    py::object q_del = a[4];
    // The whole grouping is sized before any of it is made: both sets of shares, the groups, and
    // the members, one for each line and position (however the steps share them out).
    Need need;
    need.add(line_shares.need()).add(position_shares.need());
    const u128 members = kept_members(line_shares, position_shares, q_del);
    need.add({position_shares.step, line_shares.step}, kBytesPerGroup).add_items(members, kBytesPerMember);
    ensure_fits(need, [&] {
        if (members) return counted({line_shares.items, position_shares.items}, "qubits");
        return counted({position_shares.step, line_shares.step}, "groups");
    });
    py::list line_sets = line_shares.build();
    py::list position_sets = position_shares.build();
    py::dict groups;
    long number = 0;
    py::int_ per_line(kPerLine);
    for (py::handle positions : position_sets)
        for (py::handle lines : line_sets) {
            py::list members;
            // Line-major: every position of the set on the first line, then on the next.
            for (py::handle t : lines)
                for (py::handle p : positions) {
                    py::object q = py::str("Q") + py::str(per_line * py::reinterpret_borrow<py::object>(t) + p);
                    if (!contains(q_del, q)) members.append(q);
                }
            groups[py::int_(number++)] = members;
        }
    return groups;
}

py::list all_couplers(py::handle c_del) {
    py::list names;
    for (long c = 0; c < kCouplers; ++c) names.append(name('C', c));
    for (py::handle c : c_del) names.attr("remove")(c);
    return names;
}

// What the coupler functions work on: the couplers left, their [lower, higher] qubits (as read
// from the registry, by number) and their anchors.
struct Free {
    std::vector<std::string> couplers, anchors;
    std::vector<std::pair<std::string, std::string>> pairs;
    long rounds = 0;

    Free(const Args& a, py::handle c_del, bool top) {
        py::object get = a.global("reg").attr("get");
        py::object to_int = builtin("int");
        py::slice tail(py::int_(1), py::none(), py::none());
        std::unordered_map<std::string, long> anchored;
        for (py::handle c : all_couplers(c_del)) {
            py::object qubits = get(py::str(c) + py::str(".qubits"));
            long q1 = as_index(to_int(qubits[py::int_(0)][tail]));
            long q2 = as_index(to_int(qubits[py::int_(1)][tail]));
            if (q2 < q1) std::swap(q1, q2);
            pairs.emplace_back(text("Q%ld", q1).cast<std::string>(), text("Q%ld", q2).cast<std::string>());
            couplers.push_back(c.cast<std::string>());
            anchors.push_back(top ? pairs.back().first : pairs.back().second);
            rounds = std::max(rounds, ++anchored[anchors.back()]);
        }
        if (couplers.empty()) raise(PyExc_ValueError, "max() iterable argument is empty");
    }

    // The lowest-numbered free coupler anchored at q, taken out; -1 when there is none.
    long take(py::handle q) {
        if (!PyUnicode_Check(q.ptr())) return -1;
        py::ssize_t size;
        const char* utf8 = PyUnicode_AsUTF8AndSize(q.ptr(), &size);
        if (!utf8) {  // lone surrogates: text that equals no qubit name
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
            return -1;
        }
        std::string s(utf8, std::size_t(size));
        auto it = std::find(anchors.begin(), anchors.end(), s);
        return it == anchors.end() ? -1 : long(it - anchors.begin());
    }
    void drop(long k) {
        couplers.erase(couplers.begin() + k);
        anchors.erase(anchors.begin() + k);
        pairs.erase(pairs.begin() + k);
    }
};

// Rounds of hand-outs: in each round every group in turn, each listing of a qubit taking the
// lowest-numbered free coupler it anchors.  A group's take is a list [q, c, q, c, ...], stored even
// when empty, or (`with_pairs`) a mapping coupler -> [lower, higher], stored only when not empty.
py::dict hand_out(const Args& a, bool top, bool with_pairs) {
    Free free(a, a[1], top);
    py::list groups(a[0].attr("values")());
    py::dict out;
    long number = 0;
    for (long round = 0; round < free.rounds; ++round)
        for (py::handle group : groups) {
            py::list listing;
            py::dict taken;
            for (py::handle q : group) {
                long k = free.take(q);
                if (k < 0) continue;
                py::str c(free.couplers[std::size_t(k)]);
                const auto& pair = free.pairs[std::size_t(k)];
                if (with_pairs) {
                    taken[c] = py::list(py::make_tuple(py::str(pair.first), py::str(pair.second)));
                } else {
                    listing.append(q);
                    listing.append(c);
                }
                free.drop(k);
            }
            if (!with_pairs)
                out[py::int_(number++)] = listing;
            else if (py::len(taken))
                out[py::int_(number++)] = taken;
        }
    return out;
}

// "T<line>Q<position>" and "T<gap>C<k>" names of the drawing.
py::str node(long line, long position) { return text("T%ldQ%ld", line, position); }
py::str link(long gap, long k) { return text("T%ldC%ld", gap, k); }

// The first and the last run of decimal digits of a node name: its line and position.
std::pair<long, long> line_and_position(const std::string& s) {
    auto first = s.find_first_of("0123456789");
    auto end_first = s.find_first_not_of("0123456789", first);
    auto last_end = s.find_last_of("0123456789") + 1;
    auto last = s.find_last_not_of("0123456789", last_end - 1) + 1;
    return {std::stol(s.substr(first, end_first - first)), std::stol(s.substr(last, last_end - last))};
}

py::object l9map(const Args& a) {
    long long lines = count_of(a[0].ptr()), per_line = count_of(a[1].ptr());
    py::object q_label = a[2], c_label = a[3], alpha_c = a[4], c_options = a[5], q_options = a[6];
    py::object q_cmap = a[7], q_del = a[8], figsize = a[9], ax = a[10];
    // Sized before anything is made or drawn: every qubit and coupler of the drawing, and what
    // drawing them costs (a label each when no labels are given) for all but those `q_del` may
    // leave out: each qubit left out takes at most four couplers with it.
    Need need;
    const long long per_gap = lines > 1 && per_line > 0 ? (per_line < LLONG_MAX / 2 ? 2 * per_line - 1 : LLONG_MAX) : 0;
    need.add({lines, per_line}, kBytesPerNode).add({lines - 1, per_gap}, kBytesPerEdge);
    const long long left_out = certain_length(q_del.ptr());
    if (left_out >= 0 && lines > 0 && per_line > 0) {
        auto less = [](u128 all, u128 gone) { return all > gone ? all - gone : u128(0); };
        const u128 drawn = less(u128(lines) * u128(per_line), u128(left_out));
        need.add_items(drawn, kBytesPerDrawnNode)
            .add_items(less(u128(std::max(lines - 1, 0LL)) * u128(per_gap), 4 * u128(left_out)), kBytesPerDrawnEdge);
        if (q_label.is_none()) need.add_items(drawn, kBytesPerLabel);
    }
    ensure_fits(need, [&] { return counted({lines, per_line}, "qubits"); });

    py::object plt = a.global("plt"), nx = a.global("nx");
    if (ax.is_none()) {
        plt.attr("figure")(py::arg("figsize") = figsize);
        ax = plt.attr("gca")();
    }
    py::object graph = nx.attr("Graph")();

    py::dict pos;
    SignalCheck tick;  // the caller's counts
    for (long i = 0; i < lines; ++i) {
        tick();
        for (long p = 0; p < per_line; ++p) {
            tick();
            pos[node(i, p)] = i % 2 ? py::tuple(py::make_tuple(p + 0.5, -i)) : py::tuple(py::make_tuple(p, -i));
        }
    }
    // Every gap has one odd line beside it, which enters the gap's couplers.
    py::dict edges;
    for (auto item : pos) {
        auto [i, p] = line_and_position(item.first.cast<std::string>());
        if (i % 2 == 0) continue;
        edges[link(i - 1, 2 * p)] = py::make_tuple(node(i - 1, p), node(i, p));
        if (i + 1 < lines) edges[link(i, 2 * p)] = py::make_tuple(node(i + 1, p), node(i, p));
        if (p < per_line - 1) edges[link(i - 1, 2 * p + 1)] = py::make_tuple(node(i - 1, p + 1), node(i, p));
        if (p < per_line - 1 && i + 1 < lines) edges[link(i, 2 * p + 1)] = py::make_tuple(node(i + 1, p + 1), node(i, p));
    }
    py::list gone;
    for (py::handle q : q_del) {
        if (PyDict_DelItem(pos.ptr(), q.ptr()) < 0) throw py::error_already_set();
        for (auto item : edges)
            if (contains(item.second, q)) gone.append(item.first);
    }
    for (py::handle c : gone)
        if (edges.contains(c)) PyDict_DelItem(edges.ptr(), c.ptr());
    py::list edgelist(edges.attr("values")());
    py::list nodes(pos.attr("keys")());

    py::object colours = py::str("tab:blue");
    if (!q_label.is_none() && py::len(q_label)) {
        py::list values;
        py::object nan = a.global("np").attr("nan");
        for (py::handle n : nodes) {
            if (!contains(q_label, n)) {
                values.append(nan);
                continue;
            }
            py::object v = q_label[n];
            values.append(PyUnicode_Check(v.ptr()) ? py::object(py::int_(0)) : py::object(builtin("float")(v)));
        }
        colours = values;
    }

    nx.attr("draw_networkx_nodes")(graph, pos, py::arg("nodelist") = nodes, py::arg("node_color") = "w",
                                   py::arg("node_shape") = "o", py::arg("node_size") = 800,
                                   py::arg("edgecolors") = "tab:grey", py::arg("linewidths") = 0.2,
                                   py::arg("alpha") = 1, py::arg("ax") = ax);
    // One colour for all needs no colour map (and matplotlib warns that it would ignore one).
    py::object layer = nx.attr("draw_networkx_nodes")(graph, pos, py::arg("nodelist") = nodes,
                                                      py::arg("node_color") = colours,
                                                      py::arg("cmap") = PyUnicode_Check(colours.ptr()) ? py::none() : q_cmap,
                                                      py::arg("node_shape") = "o", py::arg("node_size") = 800,
                                                      py::arg("alpha") = 1, py::arg("ax") = ax);
    nx.attr("draw_networkx_edges")(graph, pos, py::arg("edgelist") = edgelist, py::arg("width") = 5,
                                   py::arg("alpha") = alpha_c, py::arg("edge_color") = "tab:grey", py::arg("ax") = ax);
    // No couplers to mark draws no marked coupler.
    if (!c_label.is_none()) {
        py::list marked;
        for (py::handle c : c_label) marked.append(edges[c]);
        nx.attr("draw_networkx_edges")(graph, pos, py::arg("edgelist") = marked, py::arg("width") = 5,
                                       py::arg("alpha") = 1, py::arg("edge_color") = c_options[py::str("ec")],
                                       py::arg("ax") = ax);
    }
    py::object labels = q_label;
    if (labels.is_none()) {
        py::dict own;
        for (py::handle n : nodes) own[n] = n;
        labels = own;
    }
    nx.attr("draw_networkx_labels")(graph, pos, py::arg("labels") = labels, py::arg("font_size") = 10,
                                    py::arg("font_color") = "w", py::arg("bbox") = q_options, py::arg("ax") = ax);
    return layer;
}

// A style of label boxes or marked couplers: edge and face colour, transparent.
py::dict box(const char* edge, const char* face) {
    py::dict style;
    style["ec"] = edge;
    style["fc"] = face;
    style["alpha"] = 0;
    return style;
}

py::object plot_group(const Args& a) {
    py::object couplers = a[1][a[2]];
    py::object qubits = a[0][a[2]];
    py::object to_int = builtin("int");
    py::slice tail(py::int_(1), py::none(), py::none());
    py::dict labels, marked;
    for (py::handle q : qubits) {
        long n = as_index(to_int(q[tail]));
        labels[node(n / kPerLine, n % kPerLine)] = name('Q', n);
    }
    for (py::handle c : couplers) {
        long m = as_index(to_int(c[tail]));
        py::str use = link(m / 11, m % 11);
        marked[use] = use;
    }
    py::dict c_options = box("grey", "tab:grey"), q_options = box("k", "k");
    q_options["mutation_aspect"] = 0.1;
    q_options["mutation_scale"] = 0.1;
    py::list titles;
    titles.append("RB_fidelity: id=12390");

    py::object plt = a.global("plt");
    py::tuple made = plt.attr("subplots")(1, 1, py::arg("figsize") = py::make_tuple(7, 7));
    py::object panels = a.global("np").attr("atleast_1d")(made[1]).attr("ravel")();
    long counter = 0;
    for (py::handle panel : panels) {
        py::object title = titles[py::size_t(counter)];
        a.global("L9map")(py::arg("lines") = 12, py::arg("qinlines") = 6, py::arg("q_label") = labels,
                          py::arg("c_label_options") = c_options, py::arg("q_label_options") = q_options,
                          py::arg("c_label") = marked, py::arg("q_cmap") = "viridis", py::arg("alpha_c") = 0.15,
                          py::arg("figsize") = py::make_tuple(7, 6.5), py::arg("ax") = panel, py::arg("q_del") = py::list());
        panel.attr("set_title")(title, py::arg("fontsize") = 15);
        panel.attr("axis")("off");
        ++counter;
    }
    plt.attr("tight_layout")();
    plt.attr("show")();
    return py::none();
}

py::dict fixed_groups(std::initializer_list<std::initializer_list<const char*>> groups) {
    py::dict out;
    long k = 0;
    for (auto g : groups) {
        py::list members;
        for (const char* n : g) members.append(n);
        out[py::int_(k++)] = members;
    }
    return out;
}

// In use on the chip, read once at load: the "use" keys, or both "all" keys when either fails.
void read_use(py::module_& m) {
    py::object reg = m.attr("reg");
    try {
        m.attr("qubits_use") = reg.attr("get")("measure.qubits_use");
        m.attr("couplers_use") = reg.attr("get")("measure.couplers_use");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        pyprint("Fail to query qubits_use");
        m.attr("qubits_use") = reg.attr("get")("measure.all_qubits");
        m.attr("couplers_use") = reg.attr("get")("measure.all_couplers");
    }
    py::list q_del, c_del;
    for (long n = 0; n < kQubits; ++n)
        if (!contains(m.attr("qubits_use"), name('Q', n))) q_del.append(name('Q', n));
    for (long n = 0; n < kCouplers; ++n)
        if (!contains(m.attr("couplers_use"), name('C', n))) c_del.append(name('C', n));
    m.attr("q_del") = q_del;
    m.attr("c_del") = c_del;
}

}  // namespace

void exec(py::module_& m) {
    m.attr("np") = import("numpy");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("nx") = import("networkx");
    m.attr("Registry") = import_from("zuzar", "Registry");

    def(m, {"popfromx", {p("x"), p("step")}}, [](const Args& a) { return popfromx(a[0], a[1]); });
    def(m,
        {"group_qubit",
         {p("lines").d(12), p("qinlines").d(6), p("step_t").d(2), p("step_v").d(3), p("q_del").d(py::list())}},
        group_qubit);
    def(m, {"createAllcouplers", {p("c_del").d(py::list())}}, [](const Args& a) { return all_couplers(a[0]); });
    def(m, {"group_couplers", {p("q_group"), p("c_del").d(py::list()), p("connectq").d(py::str("top"))}},
        [](const Args& a) { return hand_out(a, a[2].equal(py::str("top")), false); });
    def(m, {"group_couplers_2qubits", {p("q_group"), p("c_del").d(py::list())}},
        [](const Args& a) { return hand_out(a, true, true); });
    def(m, {"group_4", {p("lines").d(12), p("qinlines").d(6), p("q_del").d(py::list())}},
        [](const Args&) { return py::none(); });

    py::dict c_options = box("tab:blue", "tab:blue"), q_options = box("tab:grey", "tab:grey");
    def(m,
        {"L9map",
         {p("lines").d(11), p("qinlines").d(6), p("q_label").d(py::none()), p("c_label").d(py::none()),
          p("alpha_c").d(1), p("c_label_options").d(c_options), p("q_label_options").d(q_options),
          p("q_cmap").d(py::str("YlGnBu")), p("q_del").d(py::list()), p("figsize").d(py::make_tuple(10, 9.1)),
          p("ax").d(py::none())}},
        l9map);
    def(m, {"plot_group", {p("q_g"), p("c_g"), p("num").d(0)}}, plot_group);

    m.attr("reg") = m.attr("Registry")();
    read_use(m);
    m.attr("q_group_") = fixed_groups({{"Q39", "Q38"}, {"Q32", "Q43"}, {"Q44"}});
    m.attr("qcq_group") = m.attr("group_couplers_2qubits")(m.attr("q_group_"), m.attr("c_del"));
    m.attr("qc_group") = m.attr("group_couplers")(m.attr("q_group_"), m.attr("c_del"));
    m.attr("qc_group_b") = m.attr("group_couplers")(m.attr("q_group_"), m.attr("c_del"), py::arg("connectq") = "bottom");
    m.attr("q_g") = fixed_groups(
        {{"Q26", "Q37", "Q44"}, {"Q26", "Q37", "Q44"}, {"Q31", "Q39", "Q50"}, {"Q32", "Q50"}, {"Q43"}});
    m.attr("c_g") = fixed_groups(
        {{"C48", "C57", "C70"}, {"C47", "C68", "C71"}, {"C58", "C60", "C80"}, {"C59", "C81"}, {"C69"}});
}

}  // namespace vm::mod::task::utils::group
