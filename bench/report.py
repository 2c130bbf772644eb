"""What the benchmark prints and writes of its figures: the medians over the
repeats with their ratios to kernel VXLAN, to tinc and to the best
user-space peer, the table (standard output and benchmark.txt), the targets,
benchmark.csv and the chart benchmark.png."""
import csv
import os
import re
import statistics

from loads import STALL_GBPS, tcp_key
from tunnels import CONFIGS, PEERS, TUNNELS


def flood_metrics():
    """The floods' rows of metrics(): frames/s, then CPU per frame, each for
    60 and 1514 bytes, A->B and B->A."""
    rows = []
    for key, label, short, unit, higher in (("fps", "{size}-byte frames/s", "{size} B frames/s", "kframes/s", True),
                                            ("cpu", "CPU per {size}-byte frame", "CPU/frame {size} B", "µs", False)):
        for size in (60, 1514):
            for direction, way in (("ab", "A->B"), ("ba", "B->A")):
                rows.append((f"{key}{size}_{direction}", f"{label.format(size=size)} {way}",
                             f"{short.format(size=size)} {way}", unit, higher))
    return rows


def frame_size_metrics(key, n):
    """The rows of the mean frame sizes of a TCP run: host A's super-frames
    as its eth0 sent them, what host B's eth0 received of them, and how many
    frames host B received for each of host A's (1 when each super-frame
    arrives whole)."""
    x = key[3:] and f" x{key[3:]}"
    return [(f"{key}_frame_a", f"TCP{n}: mean size of host A's super-frames (its eth0 sent)",
             f"TCP{x} frame at A", "B", True),
            (f"{key}_frame_b", f"TCP{n}: mean size of the frames host B received (its eth0)",
             f"TCP{x} frame at B", "B", True),
            (f"{key}_frames_per", f"TCP{n}: frames host B received per super-frame of host A",
             f"TCP{x} B frames per A frame", "frames", False)]


def tcp_metrics(streams):
    """The rows of metrics() of a TCP run of so many streams (loads.tcp_key):
    the aggregate first, then the spread over the streams, the retransmits
    and the tunnel processes' CPU."""
    key = tcp_key(streams)
    if streams == 1:
        return [("tcp", "TCP A->B", "TCP A->B", "Gbit/s", True),
                ("tcp_cpu", "CPU per gigabit of TCP (both endpoints' processes)", "CPU per Gbit of TCP", "s", False),
                ("tcp_cores", "cores of the tunnel processes during TCP (CPU s per s, both endpoints)",
                 "TCP tunnel cores", "cores", False),
                ("tcp_retrans", "TCP retransmits per second (the sender's)", "TCP retransmits", "1/s", False),
                ] + frame_size_metrics("tcp", "") + [
                ("tcp_fragments", "IP fragments per second on the WAN during TCP", "TCP fragments/s", "1/s", False)]
    n = f"{streams} streams"
    return [(key, f"TCP A->B, {n} (aggregate)", f"TCP x{streams} A->B", "Gbit/s", True),
            (f"{key}_min", f"TCP A->B, {n}: the slowest stream", f"TCP x{streams} slowest", "Gbit/s", True),
            (f"{key}_max", f"TCP A->B, {n}: the fastest stream", f"TCP x{streams} fastest", "Gbit/s", True),
            (f"{key}_cv", f"TCP A->B, {n}: coefficient of variation of the streams' rates (stdev / mean)",
             f"TCP x{streams} stream CV", "stdev/mean", False),
            (f"{key}_retrans", f"TCP retransmits per second, {n} (the senders', all streams)",
             f"TCP x{streams} retransmits", "1/s", False),
            (f"{key}_cpu", f"CPU per gigabit of TCP, {n} (both endpoints' processes)", f"TCP x{streams} CPU/Gbit",
             "s", False),
            *frame_size_metrics(key, f", {n}"),
            (f"{key}_cores", f"cores of the tunnel processes during TCP, {n} (both endpoints)",
             f"TCP x{streams} tunnel cores", "cores", False)]


def metrics(streams):
    """Every figure that the table knows, in table order, for TCP runs of
    these stream counts: (key, label, short label, unit, higher is better)."""
    rows = flood_metrics()
    for n in sorted(set(streams) | {1}):
        rows += tcp_metrics(n)
    return rows + [
        ("rtt_median", "ping RTT median, -i 0.01", "RTT median", "ms", False),
        ("rtt_p99", "ping RTT p99, -i 0.01", "RTT p99", "ms", False),
        ("rtt_wake_ups", "thread wake-ups per ping, -i 0.01 (the tunnel's processes, both endpoints)",
         "wake-ups per ping", "1", False),
        ("rtt_cores", "CPU of the tunnel's processes at 100 pings/s (both endpoints)", "CPU at 100 pings/s",
         "cores", False),
        ("rtt02_median", "ping RTT median, -i 0.2", "RTT median -i 0.2", "ms", False),
        ("rtt02_p99", "ping RTT p99, -i 0.2", "RTT p99 -i 0.2", "ms", False),
        ("rtt02_wake_ups", "thread wake-ups per ping, -i 0.2", "wake-ups per ping -i 0.2", "1", False),
        ("rttf_median", "ping RTT median, back to back (ping -A)", "RTT median flood", "ms", False),
        ("rttf_p99", "ping RTT p99, back to back", "RTT p99 flood", "ms", False),
        ("rttf_wake_ups", "thread wake-ups per ping, back to back", "wake-ups per ping flood", "1", False),
        ("idle_cpu", "CPU seconds per endpoint over 10 s idle", "idle CPU s/10 s", "s", False),
        ("iso_rtt_idle", "isolation: the median probe's ping RTT median, idle tunnel", "probe RTT idle", "ms",
         False),
        ("iso_rtt", "isolation: the median probe's ping RTT median while one flow floods A->B", "probe RTT flood",
         "ms", False),
        ("iso_rtt_p99", "isolation: the median probe's ping RTT p99 while one flow floods A->B", "probe RTT p99 flood",
         "ms", False),
        ("iso_loss", "isolation: the median probe's pings lost while one flow floods A->B", "probe lost flood", "%",
         False),
        ("iso_flood", "isolation: the flood's frames/s that reached host B", "flood frames/s at B", "kframes/s",
         True),
        ("overlay_tcp", "TCP A->B over the hosts' own VXLAN overlay", "overlay TCP", "Gbit/s", True),
        ("overlay_plain_tcp", "plain TCP A->B in turn with the overlay's", "plain TCP beside overlay", "Gbit/s",
         True),
        ("overlay_ratio", "overlay TCP / plain TCP, in turn on one path", "overlay / plain TCP", "x", True),
        ("udp_bulk", "bulk UDP A->B, 1400-byte datagrams, the highest rate without loss", "bulk UDP", "Gbit/s",
         True),
        ("overhead", "bytes added per frame", "bytes added per frame", "B", False),
    ]


def stream_counts(keys):
    """The stream counts of the parallel TCP runs among metric keys ("tcp8", "tcp8_cpu": 8)."""
    return sorted({int(m.group(1)) for k in keys for m in [re.match(r"tcp(\d+)(_|$)", k)] if m})


def is_throughput(key):
    """A TCP run's aggregate: "tcp", "tcp4"."""
    return re.fullmatch(r"tcp\d*", key) is not None


SCALE = {"kframes/s": 1e-3}
CASES = ("wan1600", "wan1500")


def summarise(results, rss):
    """Rows: config, case, metric, tunnel, median, min, max, n, ratios to VXLAN,
    to tinc and to the best user-space peer, and a note (TCP runs that stalled)."""
    rows = []
    known = metrics(stream_counts(k[2] for k in results))
    for config in CONFIGS:
        for case in CASES:
            for key, label, _, unit, higher in known:
                med = {}
                for name in TUNNELS:
                    values = results.get((config, case, key, name))
                    if values:
                        med[name] = (statistics.median(values), min(values), max(values), len(values))
                if not med:
                    continue
                peers = {n: med[n][0] for n in PEERS if n in med}
                best = (max if higher else min)(peers, key=peers.get) if peers else None
                # A ratio to a reference that carried (next to) nothing, such as a
                # stalled TCP run, or to a byte count, would say nothing.
                floor = max(1e-3 * max(v[0] for v in med.values()), STALL_GBPS if is_throughput(key) else 0)
                meaningful = lambda ref: ref is not None and ref > floor and key != "overhead"
                ref = lambda n: med[n][0] if n in med else None
                for name, (m, lo, hi, n) in med.items():
                    note = ""
                    if is_throughput(key):
                        stalled = sum(v < STALL_GBPS for v in results[(config, case, key, name)])
                        if stalled:
                            note = "stalled" if stalled == n else f"stalled in {stalled} of {n}"
                    rows.append(dict(
                        config=config, case=case, metric=key, label=label, unit=unit, tunnel=name,
                        median=m, min=lo, max=hi, n=n,
                        ratio_vxlan=m / ref("vxlan") if meaningful(ref("vxlan")) else None,
                        ratio_tinc=m / ref("tinc") if meaningful(ref("tinc")) else None,
                        ratio_best_peer=m / peers[best] if best and meaningful(peers[best]) else None,
                        best_peer=best, note=note))
    for label in ("A", "B"):
        kib = rss.kib(label)
        if kib:
            common = dict(config="all", case="wan1600", tunnel="orvelin", ratio_vxlan=None, ratio_tinc=None,
                          ratio_best_peer=None, best_peer=None, note="")
            rows.append(dict(common, metric=f"rss_{label}", label=f"Orvelin endpoint {label} VmRSS", unit="KiB",
                             median=statistics.median(kib), min=min(kib), max=max(kib), n=len(kib)))
            g = rss.growth(label)
            rows.append(dict(common, metric=f"rss_growth_{label}", unit="KiB", median=g, min=g, max=g, n=1,
                             label=f"Orvelin endpoint {label} VmRSS growth within one load after its first second"))
    return rows


def fmt(value, unit):
    if value is None:
        return "-"
    value *= SCALE.get(unit, 1)
    return f"{value:.0f}" if abs(value) >= 100 or unit in ("B", "KiB") else f"{value:#.3g}"


def ratio_text(value):
    return f"{value:.2f}x" if value is not None else "-"


def overview(rows, features):
    """One line per figure, one column per tunnel: the medians at a glance."""
    names = [n for n in TUNNELS if any(r["tunnel"] == n for r in rows)]
    lines = []
    stalled = False
    groups = {}
    for r in rows:
        if r["config"] in CONFIGS:
            groups.setdefault((r["config"], r["case"]), {}).setdefault(r["metric"], {})[r["tunnel"]] = r
    head = f"  {'':<40}" + "".join(f"{n:>10}" for n in names) + f"{'orv/tinc':>10}{'orv/vxlan':>10}"
    known = metrics(stream_counts(r["metric"] for r in rows))
    for (config, case), figures in groups.items():
        lines.append(f"\n{CONFIGS[config]}, WAN MTU {case[3:]}")
        if config in features:
            lines.append("  (" + "; ".join(f"{k}: {v}" for k, v in features[config].items()) + ")")
        lines.append(head)
        for key, _, label, unit, _ in known:
            if key not in figures:
                continue
            cells = ""
            for n in names:
                r = figures[key].get(n)
                mark = "*" if r and r["note"] else ""
                stalled |= bool(mark)
                cells += f"{(fmt(r['median'], r['unit']) if r else '') + mark:>10}"
            o = figures[key].get("orvelin")
            unit_text = SCALE_LABEL.get(unit, unit)
            lines.append(f"  {label + ' [' + unit_text + ']':<40}{cells}"
                         f"{ratio_text(o['ratio_tinc'] if o else None):>10}"
                         f"{ratio_text(o['ratio_vxlan'] if o else None):>10}")
    if stalled:
        lines.append(f"\n  * TCP stalled (below {STALL_GBPS * 1e3:g} Mbit/s) in at least one run; "
                     "no CPU per gigabit from such a run")
    return lines


SCALE_LABEL = {"kframes/s": "k/s"}


def print_table(rows, out, features, stamp):
    lines = [f"Orvelin tunnel benchmark: {stamp}"]
    lines += overview(rows, features)
    lines.append("\n\nEvery figure: median, min and max over the repeats, ratios of medians")
    by = {}
    for r in rows:
        by.setdefault((r["config"], r["case"], r["metric"]), []).append(r)
    for (config, case, metric), group in by.items():
        first = group[0]
        where = "all loads" if config == "all" else f"{CONFIGS[config]}, WAN MTU {case[3:]}"
        lines.append(f"\n{first['label']} [{first['unit']}] ({where})"
                     + (f", best peer: {first['best_peer']}" if first["best_peer"] else ""))
        lines.append(f"  {'tunnel':<9}{'median':>10}{'min':>10}{'max':>10}{'n':>4}{'/vxlan':>9}{'/tinc':>9}"
                     f"{'/best peer':>12}")
        for r in group:
            lines.append(f"  {r['tunnel']:<9}{fmt(r['median'], r['unit']):>10}{fmt(r['min'], r['unit']):>10}"
                         f"{fmt(r['max'], r['unit']):>10}{r['n']:>4}{ratio_text(r['ratio_vxlan']):>9}"
                         f"{ratio_text(r['ratio_tinc']):>9}{ratio_text(r['ratio_best_peer']):>12}"
                         + (f"  {r['note']}" if r["note"] else ""))
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(out, "benchmark.txt"), "w") as f:
        f.write(text + "\n")


def targets(rows):
    """Met or not met for every target; a figure that was not measured says so.
    Nothing here fails the run."""
    get = {(r["config"], r["case"], r["metric"], r["tunnel"]): r for r in rows}
    lines = ["\nTargets (Orvelin against the others in this run, WAN MTU 1600):"]

    def line(what, value, goal, higher, unit="x", extra=""):
        if value is None:
            lines.append(f"  {what:<44} not measured{extra}")
            return
        met = value >= goal if higher else value <= goal
        lines.append(f"  {what:<44} {value:7.3f}{unit}  target {'>=' if higher else '<='} {goal}{unit}: "
                     f"{'met' if met else 'NOT met'}{extra}")

    def ratio(config, metric, ref):
        o = get.get((config, "wan1600", metric, "orvelin"))
        if not o:
            return None, " (no Orvelin figure)"
        r = get.get((config, "wan1600", metric, ref))
        if not r:
            return None, f" (no {ref} figure)"
        value = o[f"ratio_{ref}"]
        if value is None:
            return None, f" ({ref}'s figure is no reference" + (f": {r['note']})" if r["note"] else ")")
        extra = f" (Orvelin {fmt(o['median'], o['unit'])} {o['unit']}" + (f", {o['note']}" if o["note"] else "") + ")"
        return value, extra

    for config in ("stock", "gro"):
        for ref, goal in (("tinc", 1.5), ("vxlan", 0.5)):
            value, extra = ratio(config, "tcp", ref)
            line(f"[{config}] TCP Orvelin / {ref}", value, goal, True, extra=extra)
    value, extra = ratio("stock", "rtt_median", "tinc")
    line("[stock] ping RTT median Orvelin / tinc", value, 1.0, False, extra=extra)
    idle = get.get(("stock", "wan1600", "iso_rtt_idle", "orvelin"))
    busy = get.get(("stock", "wan1600", "iso_rtt", "orvelin"))
    lost = get.get(("stock", "wan1600", "iso_loss", "orvelin"))
    if idle and busy and lost:
        kept = busy["median"] <= 2 * idle["median"] and lost["median"] < 1
        lines.append(f"  {'[stock] isolation: probe under a flood':<44} {busy['median']:.3f} ms against "
                     f"{idle['median']:.3f} idle, {lost['median']:.1f} % lost; target <= 2x idle and < 1 % lost: "
                     f"{'met' if kept else 'NOT met'}")
    for config in ("stock", "gro", "off"):
        o = get.get((config, "wan1600", "tcp_cpu", "orvelin"))
        others = {n: get[(config, "wan1600", "tcp_cpu", n)]["median"] for n in PEERS
                  if (config, "wan1600", "tcp_cpu", n) in get}
        if not o or not others:
            if get.get((config, "wan1600", "tcp", "orvelin")) or others:
                why = "Orvelin's TCP stalled or was not run" if not o else "no peer figure"
                lines.append(f"  {'[' + config + '] CPU per Gbit, Orvelin lowest':<44} not measured ({why})")
            continue
        best = min(others, key=others.get)
        lines.append(f"  {'[' + config + '] CPU per Gbit, Orvelin lowest':<44} {o['median']:7.3f}s  "
                     f"vs {best} {others[best]:.3f}s ({o['median'] / others[best]:.2f}x): "
                     f"{'met' if o['median'] < others[best] else 'NOT met'}")
    for metric, goal, higher in (("fps60_ab", 1.2, True), ("fps60_ba", 1.2, True),
                                 ("cpu60_ab", 0.85, False), ("cpu60_ba", 0.85, False)):
        value, extra = ratio("off", metric, "tinc")
        line(f"[off] {metric} Orvelin / tinc", value, goal, higher, extra=extra)
    for label in ("A", "B"):
        r = get.get(("all", "wan1600", f"rss_{label}", "orvelin"))
        grown = get.get(("all", "wan1600", f"rss_growth_{label}", "orvelin"))
        if r and grown:
            flat = grown["max"] <= 64
            lines.append(f"  rss_{label}: max {r['max'] / 1024:.2f} MiB, min {r['min'] / 1024:.2f} MiB "
                         f"over {r['n']} samples, at most {grown['max']:.0f} KiB growth within a load after its first "
                         "second; "
                         f"target <= 8 MiB flat: {'met' if r['max'] <= 8192 and flat else 'NOT met'}")
    r = get.get(("stock", "wan1600", "overlay_ratio", "orvelin"))
    if r:
        lines.append(f"  {'[stock] overlay TCP / plain TCP, Orvelin':<44} {r['median']:.2f}x; target >= 0.7x: "
                     f"{'met' if r['median'] >= 0.7 else 'NOT met'}")
    r = get.get(("stock", "wan1600", "overhead", "orvelin"))
    if r:
        lines.append(f"  overhead: {r['median']:.0f} bytes per untagged frame; target 0: "
                     f"{'met' if r['median'] == 0 else 'NOT met'}")
    text = "\n".join(lines)
    print(text)
    return text


def write_csv(rows, out):
    with open(os.path.join(out, "benchmark.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["config", "case", "metric", "tunnel", "unit", "median", "min", "max", "n",
                                          "ratio_vxlan", "ratio_tinc", "ratio_best_peer", "best_peer", "note",
                                          "label"])
        w.writeheader()
        for r in rows:
            # The CSV holds frames/s as measured; only the printed table scales them.
            w.writerow(dict(r, unit="frames/s") if r["unit"] == "kframes/s" else r)


def chart(rows, out, stamp):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [("wan1600", "fps60_ab", "60 B frames/s A→B (k)"), ("wan1600", "fps60_ba", "60 B frames/s B→A (k)"),
              ("wan1600", "fps1514_ab", "1514 B frames/s A→B (k)"),
              ("wan1600", "fps1514_ba", "1514 B frames/s B→A (k)"),
              ("wan1600", "cpu60_ab", "CPU µs per 60 B frame A→B"),
              ("wan1600", "cpu60_ba", "CPU µs per 60 B frame B→A"),
              ("wan1600", "tcp", "TCP A→B (Gbit/s)"), ("wan1600", "tcp_cpu", "CPU s per Gbit of TCP"),
              ("wan1600", "rtt_median", "ping RTT median (ms)"), ("wan1600", "rtt_p99", "ping RTT p99 (ms)"),
              ("wan1500", "fps1514_ab", "WAN MTU 1500: 1514 B frames/s A→B (k)"),
              ("wan1500", "tcp", "WAN MTU 1500: TCP A→B (Gbit/s)")]
    colors = {"stock": "#1f77b4", "gro": "#2ca02c", "off": "#9a9a9a"}
    short = {"stock": "stock", "gro": "stock + GRO at endpoints", "off": "offloads off"}
    names = [n for n in TUNNELS if any(r["tunnel"] == n for r in rows)]
    fig, axes = plt.subplots(4, 4, figsize=(17, 14.5))
    for ax, (case, metric, title) in zip(axes.flat[:12], panels):
        group = [r for r in rows if r["case"] == case and r["metric"] == metric and r["config"] in CONFIGS]
        configs = [c for c in CONFIGS if any(r["config"] == c for r in group)]
        width = 0.8 / max(1, len(configs))
        for j, config in enumerate(configs):
            for i, name in enumerate(names):
                r = next((r for r in group if r["config"] == config and r["tunnel"] == name), None)
                if not r:
                    continue
                scale = SCALE.get(r["unit"], 1)
                x = i - 0.4 + width * (j + 0.5)
                m = r["median"] * scale
                ax.bar(x, m, width, yerr=[[m - r["min"] * scale], [r["max"] * scale - m]], capsize=2,
                       color=colors[config], label=short[config])
                if name == "orvelin" and (r["ratio_tinc"] is not None or r["note"]):
                    text = r["note"] or f"{r['ratio_tinc']:.2f}×tinc"
                    ax.annotate(text, (x, r["max"] * scale), ha="center", va="bottom", fontsize=6, rotation=90,
                                xytext=(0, 3), textcoords="offset points")
        ax.set_xticks(range(len(names)))
        ax.set_xticklabels(names, fontsize=8, rotation=30)
        for tick in ax.get_xticklabels():
            if tick.get_text() == "orvelin":
                tick.set_fontweight("bold")
        ax.set_title(title, fontsize=10)
        ax.margins(y=0.15)
        if not group:
            ax.text(0.5, 0.5, "not measured in this run", ha="center", va="center", transform=ax.transAxes)
            ax.set_yticks([])
        if configs:
            handles, labels = ax.get_legend_handles_labels()
            seen = {}
            for h, l in zip(handles, labels):
                seen.setdefault(l, h)
            ax.legend(seen.values(), seen.keys(), fontsize=7, loc="upper right")
    for ax, (config, what, title) in zip(axes.flat[12:], (
            ("stock", "", "TCP A→B against streams, stock (Gbit/s)"),
            ("gro", "", "TCP A→B against streams, stock + GRO (Gbit/s)"),
            ("stock", "_cores", "tunnel cores against streams, stock"),
            ("stock", "_cv", "spread of the streams' rates (stdev / mean), stock"))):
        streams_chart(ax, rows, names, config, what, title)
    fig.suptitle(f"Layer-2 tunnels over veth — {stamp}; bars and points: median, whiskers: min–max")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "benchmark.png"), dpi=90)
    plt.close(fig)



def streams_chart(ax, rows, names, config, what, title):
    """One line per tunnel over the stream counts of the TCP runs at WAN MTU
    1600 in config: the aggregate (what ""), the tunnel's cores ("_cores"),
    or the coefficient of variation of the streams' rates ("_cv")."""
    get = {(r["metric"], r["tunnel"]): r for r in rows if r["config"] == config and r["case"] == "wan1600"}
    counts = [1] + stream_counts(k for k, _ in get)
    drawn = False
    for name in names:
        points = []  # (streams, median, below, above)
        for n in counts:
            key = tcp_key(n)
            if what == "_cv" and n == 1 and (key, name) in get:
                points.append((n, 0.0, 0, 0))  # one stream: no spread
            elif (key + what, name) in get:
                r = get[(key + what, name)]
                points.append((n, r["median"], r["median"] - r["min"], r["max"] - r["median"]))
        if points:
            xs, ys, lo, hi = zip(*points)
            ax.errorbar(xs, ys, yerr=[lo, hi], marker="o", capsize=2, label=name, color=f"C{names.index(name)}",
                        linewidth=2.5 if name == "orvelin" else 1.2)
            drawn = True
    if what == "" and drawn:
        ax.set_yscale("log")  # VXLAN's many streams and tinc's one differ a hundredfold
    else:
        ax.set_ylim(bottom=0)
    ax.set_title(title, fontsize=10)
    ax.set_xlabel("parallel TCP streams", fontsize=8)
    ax.set_xticks(counts)
    if drawn:
        ax.legend(fontsize=7, loc="best")
    else:
        ax.text(0.5, 0.5, "not measured in this run", ha="center", va="center", transform=ax.transAxes)
        ax.set_yticks([])


def median_range(values):
    """"median (least-greatest)" of the values that are there, "-" for none."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return f"{statistics.median(values):.3g} ({min(values):.3g}-{max(values):.3g})"


def print_side_by_side(results, columns, label_width):
    """One line per figure of the first column's first run: each column's
    median over its runs, with their least and greatest (results[column] is
    a list of runs, each {figure: value}); the columns are numbered as the
    caller listed them."""
    print(f"{'':<{label_width}}" + "".join(f"{f'[{i}]':>22}" for i in range(len(columns))))
    for figure in results[columns[0]][0]:
        cells = [median_range([r[figure] for r in results[column]]) for column in columns]
        print(f"{figure:<{label_width}}" + "".join(f"{c:>22}" for c in cells))
