"""Chip layouts: completion, neighbour queries and drawing.

A layout record is a mapping::

    {"qubits":    {name: {"pos": [x, y] or (x, y, layer), "couplers": [...], "feedline": name}},
     "couplers":  {name: {"qubits": [q1, q2]}},
     "feedlines": {name: {"qubits": [...]}},
     "pads":      {...}}                       # optional

`complete_layout` fills in what can be derived (each qubit's couplers);
`get_neighbours` answers the elements at a distance counted in coupler steps;
`fill_layout` attaches drawing styles and `draw` draws the chip with matplotlib.
"""

from __future__ import annotations

import math
from collections import deque
from collections.abc import Mapping, Set

QUBIT_STYLE = {"radius": 0.3, "color": "#66AADD", "text": None, "text_color": "k"}
COUPLER_STYLE = {"width": 0.12, "color": "#999999", "text": None, "text_color": "k"}


def _thaw(x):
    """A plain mutable copy of a (possibly read-only) nested record; tuples stay tuples."""
    if isinstance(x, Mapping):
        return {k: _thaw(v) for k, v in x.items()}
    if isinstance(x, list):
        return [_thaw(v) for v in x]
    if isinstance(x, tuple):
        return tuple(_thaw(v) for v in x)
    if isinstance(x, Set):
        return set(x)
    return x


def complete_layout(layout: Mapping) -> dict:
    """A completed copy of `layout`; the argument is left unchanged.

    Every key and value of the record is kept. The tables "qubits", "couplers"
    and "feedlines" exist afterwards (empty when absent), every qubit entry has
    a "couplers" list that names, after the couplers it already listed, every
    other coupler whose "qubits" hold it (in coupler-table order)."""
    record = _thaw(layout)
    for table in ("qubits", "couplers", "feedlines"):
        record.setdefault(table, {})
    qubits = record["qubits"]
    for entry in qubits.values():
        listed = entry.get("couplers")
        entry["couplers"] = list(listed) if listed is not None else []
    for cname, centry in record["couplers"].items():
        for q in centry.get("qubits", ()):
            entry = qubits.get(q)
            if entry is not None and cname not in entry["couplers"]:
                entry["couplers"].append(cname)
    return record


def _hops(layout: Mapping, name: str) -> dict[str, int]:
    """Steps from `name` to every reachable element; a step goes from a qubit to a
    coupler that holds it, or from a coupler to one of its qubits."""
    couplers = layout.get("couplers", {})
    qubits = layout.get("qubits", {})
    if name not in qubits and name not in couplers:
        raise KeyError(f"{name!r} is neither a qubit nor a coupler of the layout")
    on_qubit: dict[str, list[str]] = {q: [] for q in qubits}
    for c, entry in couplers.items():
        for q in entry.get("qubits", ()):
            on_qubit.setdefault(q, []).append(c)
    seen = {name: 0}
    todo = deque([name])
    while todo:
        here = todo.popleft()
        if here in couplers and here not in qubits:
            nxt = couplers[here].get("qubits", ())
        else:
            nxt = on_qubit.get(here, ())
        for other in nxt:
            if other not in seen:
                seen[other] = seen[here] + 1
                todo.append(other)
    return seen


def get_neighbours(layout: Mapping, name: str, distance: int = 1, type: str = "qubit", inrange: bool = False) -> list:
    """Qubits (type "qubit") or couplers (any other type) at `distance` coupler
    steps from the qubit or coupler `name`; with `inrange`, those 1 to `distance`
    steps away. `name` itself is never included.

    From a qubit, the qubits sharing a coupler with it are 1 step away and the
    couplers holding it are 1 step away; from a coupler, its qubits and the
    couplers sharing a qubit with it are. Order: nearer first, then the order of
    the layout's tables."""
    hops = _hops(layout, name)
    table = layout.get("qubits", {}) if type == "qubit" else layout.get("couplers", {})
    start_is_qubit = name in layout.get("qubits", {})
    found = []
    for index, element in enumerate(table):
        if element == name or element not in hops:
            continue
        h = hops[element]
        # a qubit counts qubit-to-qubit steps (2 hops each); an element of the
        # other kind is half a step nearer
        steps = h // 2 if (type == "qubit") == start_is_qubit else (h + 1) // 2
        if steps == distance or (inrange and 1 <= steps <= distance):
            found.append((steps, index, element))
    return [element for _, _, element in sorted(found)]


def fill_layout(layout: Mapping, styles: Mapping | None = None) -> dict:
    """A copy of `layout` whose qubit and coupler entries carry a "style" dict:
    the defaults, updated with `styles[name]` where given. Names in `styles` that
    are not elements of the layout are ignored."""
    record = complete_layout(layout)
    styles = styles or {}
    for table, base in (("qubits", QUBIT_STYLE), ("couplers", COUPLER_STYLE)):
        for name, entry in record[table].items():
            style = dict(base)
            style["text"] = name
            style.update(styles.get(name, {}))
            entry["style"] = style
    return record


def _position(pos, index: int) -> tuple[float, float, float]:
    try:
        values = [float(v) for v in pos]
    except (TypeError, ValueError):
        return float(index), 0.0, 0.0
    if len(values) == 2:
        return values[0], values[1], 0.0
    if len(values) >= 3:
        return values[0], values[1], values[2]
    return float(index), 0.0, 0.0


def _projector(camera):
    """Maps (x, y, layer) onto the drawing plane. `camera` is (azimuth, elevation,
    distance): azimuth and elevation in degrees, the distance in grid steps (a
    perspective view); None draws x and y as they are, layers on top of each other."""
    if camera is None:
        return lambda x, y, z: (x, y)
    azimuth, elevation, dist = (float(v) for v in camera)
    a, e = math.radians(azimuth), math.radians(elevation)

    def project(x, y, z):
        # rotate about the layer axis, then tilt towards the viewer
        xr = x * math.cos(a) - y * math.sin(a)
        yr = x * math.sin(a) + y * math.cos(a)
        yt = yr * math.cos(e) - z * math.sin(e)
        depth = yr * math.sin(e) + z * math.cos(e)
        scale = dist / (dist - depth) if dist and dist != depth else 1.0
        return xr * scale, yt * scale

    return project


def draw(layout: Mapping, ax=None, camera=None, origin: str = "lower"):
    """Draw the chip: couplers as bars between their qubits, qubits as discs,
    with their texts. `layout` may be completed or filled (styles are used where
    present). `origin` "upper" puts y = 0 at the top. Answers the axes."""
    import matplotlib.pyplot as plt
    from matplotlib.patches import Circle

    if ax is None:
        _, ax = plt.subplots()
    record = layout if any("style" in e for e in layout.get("qubits", {}).values()) else fill_layout(layout)
    project = _projector(camera)
    points = {}
    for index, (name, entry) in enumerate(record.get("qubits", {}).items()):
        points[name] = project(*_position(entry.get("pos"), index))
    for name, entry in record.get("couplers", {}).items():
        ends = [points[q] for q in entry.get("qubits", ()) if q in points]
        if len(ends) < 2:
            continue
        style = {**COUPLER_STYLE, "text": name, **entry.get("style", {})}
        (x1, y1), (x2, y2) = ends[0], ends[1]
        ax.plot([x1, x2], [y1, y2], color=style["color"], lw=style["width"] * 40, solid_capstyle="round", zorder=1)
        if style.get("text"):
            ax.text((x1 + x2) / 2, (y1 + y2) / 2, style["text"], color=style["text_color"],
                    ha="center", va="center", fontsize=6, zorder=3)
    for name, entry in record.get("qubits", {}).items():
        style = {**QUBIT_STYLE, "text": name, **entry.get("style", {})}
        x, y = points[name]
        ax.add_patch(Circle((x, y), style["radius"], color=style["color"], zorder=2))
        if style.get("text"):
            ax.text(x, y, style["text"], color=style["text_color"], ha="center", va="center", fontsize=7, zorder=3)
    if points:
        xs = [p[0] for p in points.values()]
        ys = [p[1] for p in points.values()]
        ax.set_xlim(min(xs) - 1, max(xs) + 1)
        ax.set_ylim(min(ys) - 1, max(ys) + 1)
    ax.set_aspect("equal")
    if origin == "upper":
        ax.invert_yaxis()
    ax.set_axis_off()
    return ax


__all__ = ["complete_layout", "draw", "fill_layout", "get_neighbours"]
