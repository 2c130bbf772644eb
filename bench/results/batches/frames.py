"""Small-frame floods and one TCP stream, binaries interleaved: python3 frames.py REPEATS BIN..."""
import os, sys, types
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import tunnels, loads
repeats = int(sys.argv[1]); bins = sys.argv[2:]
for r in range(repeats):
    order = bins if r % 2 == 0 else bins[::-1]
    for b in order:
        opts = types.SimpleNamespace(orvelin=b, orvelin_env=None)
        folder = f"/tmp/orvelin-frames/{os.path.basename(b)}-{r}"; os.makedirs(folder, exist_ok=True)
        with tunnels.on_path(tunnels.OrvelinTunnel, opts, f"sf{os.getpid()}{r}", folder) as (path, tun):
            tun.start(); tunnels.wait_reachable(path, tun)
            row = {}
            for size, d in ((60, "ab"), (60, "ba"), (1514, "ab")):
                fps, off, cpu = loads.measure_frames(path, tun, size, d, 4)
                row[f"{size}{d}"] = (fps / 1e3, off / 1e3, cpu)
            t = loads.measure_tcp(path, tun, 4)
            row["tcp"] = (t["gbps"], t["cpu"] / (t["gbps"] * t["wall"]) if t["gbps"] else 0)
            row["ping"] = loads.measure_ping(path, tun, 200, 0.01)
        print(os.path.basename(b), r, {k: (tuple(round(x, 3) if isinstance(x, float) else x for x in v) if isinstance(v, tuple) else v) for k, v in row.items()}, flush=True)
