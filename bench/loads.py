"""The loads that the benchmark puts on a tunnel, and what it measures
meanwhile: floods of frames (frames/s delivered, CPU per frame), TCP of one
or more parallel streams (Gbit/s, the spread over the streams,
retransmits, CPU per gigabit and cores), pings (round-trip time), the bytes a
tunnel adds to a frame, and Orvelin's resident memory over all of them."""
import json
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import time

from tunnels import HOST_A_IP, HOST_B_IP, log

import orvelin_net as net  # tests/lib, which importing tunnels put on the path

CLK_TCK = os.sysconf("SC_CLK_TCK")
PROBE_FRAME = 242  # a ping of 200 payload bytes: 14 + 20 + 8 + 200
STALL_GBPS = 0.01  # a TCP run below 10 Mbit/s carried (almost) nothing


def cpu_times(stat_path):
    """(utime, stime) in seconds from a /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat file."""
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLK_TCK, int(fields[12]) / CLK_TCK


def cpu_seconds(pids):
    return sum(sum(cpu_times(f"/proc/{pid}/stat")) for pid in pids)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RssLog:
    """VmRSS samples of the Orvelin endpoints over the whole run."""
    WARM_UP = 1.0  # seconds at the start of a load in which pools are first touched

    def __init__(self):
        self.samples = []  # (load window, seconds into it, endpoint, kib)
        self.window = 0
        self.window_start = time.monotonic()
        self.unsteady = set()  # loads that trickled (a stalled TCP run): no measure of growth

    def next_window(self):
        self.window += 1
        self.window_start = time.monotonic()

    def sample(self, tunnel):
        if tunnel.name != "orvelin":
            return
        for label, proc in (("A", tunnel.a), ("B", tunnel.b)):
            if proc.poll() is None:
                self.samples.append((self.window, time.monotonic() - self.window_start, label, rss_kib(proc.pid)))

    def growth(self, label):
        """The most that one endpoint's RSS grew within one load after its first
        second (KiB). The first load after a start, and the first TCP load with
        its large frames, touch buffer pages for the first time: that is no
        growth under a steady load; nor is a trickle that takes longer to do so."""
        windows = {}
        for window, t, l, kib in self.samples:
            if l == label and t >= self.WARM_UP and window not in self.unsteady:
                windows.setdefault(window, []).append(kib)
        return max((max(k) - k[0] for k in windows.values()), default=0)

    def kib(self, label):
        return [k for _, _, l, k in self.samples if l == label]


RSS = RssLog()


def trafgen_config(size, dst, src):
    mac = lambda m: ", ".join(f"0x{b}" for b in m.split(":"))
    # A host drops frames of the experimental EtherType silently, so no replies flow back.
    return f"{{ {mac(dst)}, {mac(src)}, c16(0x{net.TEST_ETHERTYPE:04x}), fill(0x55, {size - 14}) }}\n"


def hosts(path, direction):
    """(sending host, its MAC, receiving host, its MAC) for direction "ab" or "ba"."""
    if direction == "ab":
        return path.ha, path.mac_a, path.hb, path.mac_b
    return path.hb, path.mac_b, path.ha, path.mac_a


def start_trafgen(path, direction, size, rate=None, count=None, name="trafgen"):
    """trafgen on the sending host of direction, on one core, sending
    size-byte frames to the far host's MAC: as fast as it can or at rate
    frames/s, until it is stopped or after count frames. Its configuration
    and its log are name.cfg and name.log in the path's folder."""
    src_ns, src_mac, _, dst_mac = hosts(path, direction)
    cfg = os.path.join(path.folder, f"{name}.cfg")
    with open(cfg, "w") as f:
        f.write(trafgen_config(size, dst_mac, src_mac))
    limits = (["--rate", f"{rate}pps"] if rate else []) + (["--num", count] if count else [])
    return path.start(src_ns, "trafgen", "--dev", "eth0", "--conf", cfg, "--cpus", 1, "--no-sock-mem",
                      "--notouch-irq", "--no-cpu-stats", *limits, log_name=f"{name}.log", group=True)


def sleep_sampling(seconds, tunnel):
    end = time.monotonic() + seconds
    while True:
        RSS.sample(tunnel)
        left = end - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(0.5, left))


def measure_frames(path, tunnel, size, direction, seconds):
    """Frames/s delivered to the far host while the near one sends as fast as it can,
    and the tunnel processes' CPU time per delivered frame (µs)."""
    src_ns, _, dst_ns, _ = hosts(path, direction)
    sender = start_trafgen(path, direction, size)
    try:
        time.sleep(0.5)
        if sender.poll() is not None:
            raise RuntimeError(f"trafgen ended early (log in {path.folder}/trafgen.log)")
        rx0, _ = path.counters(dst_ns, "eth0")
        _, tx0 = path.counters(src_ns, "eth0")
        c0, t0 = cpu_seconds(tunnel.pids()), time.monotonic()
        RSS.next_window()
        sleep_sampling(seconds, tunnel)
        rx1, _ = path.counters(dst_ns, "eth0")
        c1, t1 = cpu_seconds(tunnel.pids()), time.monotonic()
        _, tx1 = path.counters(src_ns, "eth0")
    finally:
        path.stop(sender, sig=signal.SIGINT)
    delivered = rx1 - rx0
    fps = delivered / (t1 - t0)
    offered = (tx1 - tx0) / (t1 - t0)
    cpu_us = (c1 - c0) * 1e6 / delivered if tunnel.pids() and delivered > 0 else None
    return fps, offered, cpu_us


def fragments_made(path):
    """IP fragments that the two endpoints' namespaces have made so far: a
    tunnel's datagrams too large for the WAN."""
    return sum(path.topo.snmp(ns, "Ip")["FragCreates"] for ns in (path.ea, path.eb))


def iperf3_report(out_path, hosts=(HOST_A_IP, HOST_B_IP)):
    """One iperf3 client's JSON report: (bytes received, bits/s received,
    [bits/s of each stream], sender retransmits, note). Checks that it ran
    between host A and host B; a client that wrote no report gives zeros
    and a note."""
    try:
        with open(out_path) as f:
            report = json.load(f)
    except ValueError:
        return 0, 0.0, [], 0, "iperf3 wrote no report"
    note = f"iperf3: {report['error']}" if report.get("error") else ""
    connected = report.get("start", {}).get("connected") or [{}]
    if connected[0] and (connected[0].get("local_host"), connected[0].get("remote_host")) != hosts:
        raise RuntimeError(f"iperf3 ran between {connected[0].get('local_host')} and "
                           f"{connected[0].get('remote_host')}, not host A and host B")
    end = report.get("end", {})
    total = end.get("sum_received", {})
    per_stream = [s.get("receiver", {}).get("bits_per_second", 0.0) for s in end.get("streams", [])]
    retransmits = end.get("sum_sent", {}).get("retransmits", 0) or 0
    return total.get("bytes", 0), total.get("bits_per_second", 0.0), per_stream, retransmits, note


def host_frames(path):
    """((frames, bytes) that host A's eth0 has sent, (frames, bytes) that host
    B's eth0 has received): the data of a TCP run from A to B, with GSO and
    GRO a super-frame counting once."""
    a = path.counters(path.ha, "eth0", "packets")[1], path.counters(path.ha, "eth0", "bytes")[1]
    b = path.counters(path.hb, "eth0", "packets")[0], path.counters(path.hb, "eth0", "bytes")[0]
    return a, b


def measure_tcp(path, tunnel, seconds, streams=1, hosts=(HOST_A_IP, HOST_B_IP)):
    """streams TCP streams from host A to host B through the tunnel at once,
    each its own iperf3 client and server (port 5201 and up): iperf3 3.12
    runs all the streams of one -P client in one thread, which then limits
    the aggregate, not the tunnel. Returns {gbps (the aggregate that host B
    received), stream_gbps (each stream's), bytes, retransmits (the
    senders'), cpu (the tunnel processes' CPU seconds over the run), wall
    (its seconds), fragments (IP fragments made on the WAN meanwhile),
    frames_a and frames_b ((frames, bytes) that host A's eth0 sent and host
    B's received meanwhile: a super-frame counts once, so their mean sizes
    show how much host B gets of each of host A's super-frames), note}.
    A run that carries next to nothing, or whose iperf3 fails, is a result
    (gbps near 0 and a note), not an error; a transfer whose bytes did not
    cross the WAN link is one, since the figure would not be the tunnel's.
    hosts: host A's and host B's addresses that the stream runs between."""
    ports = [5201 + i for i in range(streams)]
    suffix = "" if streams == 1 else f"-{streams}"
    servers = [path.start(path.hb, "iperf3", "-s", "-1", "-B", hosts[1], "-p", port,
                          log_name=f"iperf3-server{suffix}.log") for port in ports]
    out_paths = [os.path.join(path.folder, f"iperf3-client{suffix}-{i}.json") for i in range(streams)]
    note = ""
    clients = []
    try:
        time.sleep(0.3)
        wan0, _ = path.counters(path.eb, "wan0", "bytes")
        f0 = fragments_made(path)
        hosts0 = host_frames(path)
        c0, t0 = (cpu_seconds(tunnel.pids()) if tunnel.pids() else 0), time.monotonic()
        RSS.next_window()
        for port, out_path in zip(ports, out_paths):
            with open(out_path, "w") as out:
                clients.append(path.topo.start(path.ha, "iperf3", "-c", hosts[1], "-p", port,
                                               "-t", max(1, round(seconds)), "-J", "--connect-timeout", 3000,
                                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + seconds + 30
        while any(c.poll() is None for c in clients) and time.monotonic() < deadline:
            RSS.sample(tunnel)
            time.sleep(0.5)
        if any(c.poll() is None for c in clients):
            note = "iperf3 did not finish"
        for client in clients:
            path.stop(client, sig=signal.SIGINT)
        c1, t1 = (cpu_seconds(tunnel.pids()) if tunnel.pids() else 0), time.monotonic()
        wan1, _ = path.counters(path.eb, "wan0", "bytes")
        fragments = fragments_made(path) - f0
        hosts1 = host_frames(path)
    finally:
        for client in clients:
            path.stop(client, sig=signal.SIGINT)
        for server in servers:
            path.stop(server)
    received, bps, stream_bps, retransmits = 0, 0.0, [], 0
    for out_path in out_paths:
        b, rate, per_stream, retr, why = iperf3_report(out_path, hosts)
        received, bps, retransmits = received + b, bps + rate, retransmits + retr
        stream_bps += per_stream or [rate]
        note = note or why
    if received and wan1 - wan0 < received:
        raise RuntimeError(f"iperf3 received {received} bytes but only {wan1 - wan0} crossed the WAN link")
    if bps / 1e9 < STALL_GBPS:
        RSS.unsteady.add(RSS.window)
        note = note or f"stalled: {received} bytes in {seconds:g} s"
    return dict(gbps=bps / 1e9, stream_gbps=[b / 1e9 for b in stream_bps], bytes=received,
                retransmits=retransmits, cpu=c1 - c0, wall=t1 - t0, fragments=fragments,
                frames_a=tuple(b - a for a, b in zip(hosts0[0], hosts1[0])),
                frames_b=tuple(b - a for a, b in zip(hosts0[1], hosts1[1])), note=note)


def thread_wake_ups(pids):
    """The voluntary context switches so far of every thread of the
    processes: each is a sleep, and so a wake-up to come."""
    total = 0
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    total += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M).group(1))
            except FileNotFoundError:
                continue
    return total


# The pings' spacings: the metric's infix, ping's interval (None: back to
# back, each request as soon as the reply is in: ping -A, which unlike -f
# prints every reply's time) and the share of --pings sent.
PING_SPACINGS = [("", 0.01, 1.0), ("02", 0.2, 0.1), ("f", None, 4.0)]


def measure_ping(path, tunnel, count, interval=0.01):
    """count pings at interval (None: flood): the RTT's median and p99, and
    over the tunnel's processes the wake-ups per ping and the CPU's share of
    a core (both endpoints in all)."""
    pids = [p for p in tunnel.pids() if os.path.exists(f"/proc/{p}")]
    spacing = ["-A"] if interval is None else ["-i", interval]
    wakes0, cpu0, t0 = thread_wake_ups(pids), cpu_seconds(pids), time.monotonic()
    result = path.run(path.ha, "ping", "-n", "-c", count, *spacing, "-W", 1, HOST_B_IP, check=False,
                      timeout=count * ((interval or 0.01) + 0.05) + 30)
    wakes1, cpu1, t1 = thread_wake_ups(pids), cpu_seconds(pids), time.monotonic()
    rtts = sorted(float(m) for m in re.findall(r"time=([\d.]+) ms", result.stdout))
    if not rtts:
        return None
    p99 = rtts[min(len(rtts) - 1, int(round(0.99 * (len(rtts) - 1))))]
    return dict(median=statistics.median(rtts), p99=p99, wake_ups=(wakes1 - wakes0) / count if pids else None,
                cores=(cpu1 - cpu0) / (t1 - t0) if pids else None)


IDLE_SECONDS = 10.0


def measure_idle(tunnel):
    """CPU seconds per endpoint over IDLE_SECONDS of an idle tunnel (its
    status bytes only), from /proc's ticks."""
    pids = tunnel.pids()
    if not pids:
        return None
    cpu0 = cpu_seconds(pids)
    time.sleep(IDLE_SECONDS)
    return (cpu_seconds(pids) - cpu0) / len(pids)


def udp_payload_length(data):
    """The UDP payload length of the IPv4 datagram in an Ethernet frame;
    None for anything else, and for a fragment other than the first."""
    if len(data) < 42 or data[12:14] != b"\x08\x00" or data[23] != 17:
        return None
    if struct.unpack("!H", data[20:22])[0] & 0x1FFF:
        return None
    ihl = (data[14] & 15) * 4
    return struct.unpack("!H", data[14 + ihl + 4:14 + ihl + 6])[0] - 8


def measure_overhead(path):
    """Bytes that the tunnel adds to a frame inside its UDP payload (the outer
    IPv4 and UDP headers, 28 bytes, come on top for every tunnel): pings of
    PROBE_FRAME-byte frames from host A, and the datagrams that endpoint A
    sends out of wan0 meanwhile."""
    capture = net.packet_socket(path.ea, "wan0")
    try:
        path.run(path.ha, "ping", "-c", 10, "-i", "0.1", "-s", PROBE_FRAME - 42, HOST_B_IP, check=False)
        lengths = [udp_payload_length(data)
                   for data, address in net.arrivals(capture, 1.0, lambda s: s.recvfrom(65535))
                   if address[2] == socket.PACKET_OUTGOING]
    finally:
        capture.close()
    sizes = [n for n in lengths if n is not None and PROBE_FRAME <= n <= PROBE_FRAME + 200]
    if not sizes:
        return None
    return statistics.mode(sizes) - PROBE_FRAME


ISOLATION_PROBES = 5  # probe flows, each a ping between addresses of their own
ISOLATION_INTERVAL = 0.002  # seconds between one probe's pings
ISOLATION_TRAIN = 64  # datagrams per flood send (UDP GSO)
ISOLATION_PAYLOAD = 58  # bytes per flood datagram: 100-byte frames
ISOLATION_LEAD = 0.3  # seconds of flood before the probes start
ISOLATION_TRAINS = 10_000_000  # the flood's bound in sends, beside its time
# The flood: UDP GSO trains from host A to a socket on host B that reads
# nothing (so host B answers nothing), as fast as one sender goes, until its
# count or its time is up; in a process of its own.
FLOOD_PROGRAM = """
import socket, struct, sys, time
src, dst, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((src, 5000))
sock.connect((dst, 5009))
train, control = bytes(%d * %d), [(socket.SOL_UDP, 103, struct.pack("=H", %d))]
end = time.monotonic() + seconds
for _ in range(%d):
    if time.monotonic() > end:
        break
    try:
        sock.sendmsg([train], control)
    except OSError:
        pass
""" % (ISOLATION_PAYLOAD, ISOLATION_TRAIN, ISOLATION_PAYLOAD, ISOLATION_TRAINS)
SINK_PROGRAM = """
import socket, sys, time
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((sys.argv[1], 5009))
time.sleep(float(sys.argv[2]))
"""


def probe_addresses(probe):
    """(host A's, host B's) address of one probe flow."""
    return f"198.19.1.{11 + 2 * probe}", f"198.19.1.{12 + 2 * probe}"


def ping_probes(path, count):
    """ISOLATION_PROBES pings at once, each of count requests every
    ISOLATION_INTERVAL between addresses of its own: [(median RTT in ms, its
    99th percentile, share lost)], one per probe (RTTs None without a
    reply)."""
    procs = []
    for probe in range(ISOLATION_PROBES):
        src, dst = probe_addresses(probe)
        procs.append(path.topo.start(path.ha, "ping", "-n", "-c", count, "-i", ISOLATION_INTERVAL, "-W", 1,
                                     "-I", src, dst, stdin=subprocess.DEVNULL))
    results = []
    for proc in procs:
        try:
            out, _ = proc.communicate(timeout=count * ISOLATION_INTERVAL * 3 + 30)
        except subprocess.TimeoutExpired:
            path.stop(proc)
            out, _ = proc.communicate()
        text = out.decode(errors="replace")
        rtts = sorted(float(m) for m in re.findall(r"time=([\d.]+) ms", text))
        sent = re.search(r"(\d+) packets transmitted, (\d+) received", text)
        lost = 1 - int(sent[2]) / int(sent[1]) if sent and int(sent[1]) else 1.0
        p99 = rtts[min(len(rtts) - 1, int(round(0.99 * (len(rtts) - 1))))] if rtts else None
        results.append((statistics.median(rtts) if rtts else None, p99, lost))
    return results


def median_probe(results):
    """The median over the probes of their median RTTs, of their 99th
    percentiles and of their losses: a probe whose flow the sending
    endpoint's fanout hash put beside the flood's (Orvelin's raw threads,
    one in eight) moves none of them. No RTT figure when most probes had no
    reply at all."""
    answered = [(rtt, p99) for rtt, p99, _ in results if rtt is not None]
    if len(answered) <= len(results) // 2:
        return None, None, statistics.median(lost for _, _, lost in results)
    return (statistics.median(rtt for rtt, _ in answered), statistics.median(p99 for _, p99 in answered),
            statistics.median(lost for _, _, lost in results))


def flood_datagrams_at_b(path):
    """UDP datagrams that have reached host B so far, taken in or dropped
    by its full socket: the flood's frames, one each, also where a tunnel
    hands host B a GSO packet of many."""
    udp = path.topo.snmp(path.hb, "Udp")
    return udp["InDatagrams"] + udp["InErrors"]


def measure_isolation(path, tunnel, seconds):
    """Probe flows, each a ping every ISOLATION_INTERVAL, first on the idle
    tunnel (half of seconds' worth of pings), then seconds' worth while one
    other flow floods from host A to host B in UDP GSO trains of
    ISOLATION_TRAIN 100-byte frames. Returns the median probe's RTT idle
    and under the flood (ms), its 99th percentile and its share lost under
    the flood, and the flood's frames/s that reached host B."""
    for probe in range(ISOLATION_PROBES):
        for ns, address in zip((path.ha, path.hb), probe_addresses(probe)):
            path.run(ns, "ip", "addr", "add", f"{address}/24", "dev", "eth0")
    idle = median_probe(ping_probes(path, max(1, round(seconds / 2 / ISOLATION_INTERVAL))))
    # ping sends more slowly while many of its requests go unanswered; the
    # flood is ended as soon as the probes are done.
    lasts = ISOLATION_LEAD + 4 * seconds + 10
    sink = path.start(path.hb, "/usr/bin/python3", "-c", SINK_PROGRAM, HOST_B_IP, lasts + 5)
    flood = None
    try:
        path.wait_for_udp(path.hb, HOST_B_IP, 5009, proc=sink)
        rx0 = flood_datagrams_at_b(path)
        t0 = time.monotonic()
        flood = path.start(path.ha, "/usr/bin/python3", "-c", FLOOD_PROGRAM, HOST_A_IP, HOST_B_IP, lasts,
                           log_name="flood.log")
        time.sleep(ISOLATION_LEAD)
        busy = ping_probes(path, max(1, round(seconds / ISOLATION_INTERVAL)))
        rx1 = flood_datagrams_at_b(path)
        t1 = time.monotonic()
    finally:
        if flood:
            path.stop(flood)
        path.stop(sink)
    rtt, p99, lost = median_probe(busy)
    return dict(idle=idle[0], rtt=rtt, p99=p99, lost=lost, flood_fps=(rx1 - rx0) / (t1 - t0), probes=busy)


# A host's own overlay: VXLAN between host A and host B over their eth0,
# through the tunnel, with addresses of its own.
OVERLAY_A_IP, OVERLAY_B_IP = "198.19.20.1", "198.19.20.2"
OVERLAY_ROUNDS = 2  # plain and overlay TCP in turn, so that both meet the same load on the machine


def make_overlay(path):
    for ns, own, other, address in ((path.ha, HOST_A_IP, HOST_B_IP, OVERLAY_A_IP),
                                    (path.hb, HOST_B_IP, HOST_A_IP, OVERLAY_B_IP)):
        path.run(ns, "ip", "link", "add", "vxo", "type", "vxlan", "id", 77, "dstport", 4789, "local", own,
                 "remote", other, "dev", "eth0")
        path.run(ns, "ip", "addr", "add", f"{address}/24", "dev", "vxo")
        path.run(ns, "ip", "link", "set", "vxo", "up")
    for _ in range(50):
        if path.run(path.ha, "ping", "-c", 1, "-W", 1, OVERLAY_B_IP, check=False).returncode == 0:
            return
    raise RuntimeError("the hosts' overlay does not carry pings")


def napi_threads(prefix):
    """The tids of the kernel's threaded-NAPI threads whose name starts with
    prefix (napi/<interface>-<NAPI id>)."""
    tids = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith(prefix):
                    tids.add(int(pid))
        except OSError:
            pass
    return tids


def give_hosts_own_cpus(path, cpus=None):
    """Models host A and host B as machines of their own, as far as their
    receive goes: each host's eth0 gets threaded NAPI, so that what an
    endpoint sends onto its lan0 is queued to the peer eth0's NAPI and taken
    in there (GRO, IP, VXLAN, TCP) by a kernel thread of its own, as a NIC's
    interrupt and NAPI would on another machine, not inline in the endpoint's
    own send (a veth without NAPI runs the receive in the sender's softirq).
    A veth has NAPI on its receive only while GRO (or XDP) is on, and it
    queues a packet from a sender with TSO on (lan0 at stock) to that NAPI
    only if the packet is a socket's and the receiving veth has
    rx-udp-gro-forwarding or rx-gro-list on; else it still receives inline.
    So each eth0 gets GRO and rx-udp-gro-forwarding on as part of the model
    (the latter merges only UDP that no local socket takes: nothing of these
    loads), then threaded NAPI, which the kernel refuses without NAPI; the
    setting is read back. With cpus, (host A's CPU, host B's CPU), each
    host's NAPI thread is pinned to its CPU, as a NIC queue's interrupt is
    to one; else the scheduler moves it, and a receive that moves between
    CPUs can reorder the frames it hands on. What it does not model: the
    thread shares this machine's cores and caches with the endpoints, one
    queue per eth0 (no RSS over several CPUs) and no interrupt moderation.
    Returns {"A": tids, "B": tids} of the NAPI threads that each host's eth0
    got."""
    threads = {}
    for host, ns, cpu in (("A", path.ha, cpus and cpus[0]), ("B", path.hb, cpus and cpus[1])):
        before = napi_threads("napi/eth0-")
        path.run(ns, "ethtool", "-K", "eth0", "gro", "on", "rx-udp-gro-forwarding", "on")
        path.run(ns, "sh", "-c", "echo 1 > /sys/class/net/eth0/threaded")
        if path.run(ns, "cat", "/sys/class/net/eth0/threaded").stdout.strip() != "1":
            raise RuntimeError(f"threaded NAPI did not take on eth0 in {ns}")
        threads[host] = napi_threads("napi/eth0-") - before
        if not threads[host]:
            raise RuntimeError(f"host {host}'s eth0 got no NAPI thread")
        for tid in threads[host] if cpus else ():
            os.sched_setaffinity(tid, {cpu})
    return threads


def remove_overlay(path):
    for ns in (path.ha, path.hb):
        path.run(ns, "ip", "link", "del", "vxo", check=False)


def measure_overlay(path, tunnel, seconds):
    """TCP from host A to host B over a VXLAN overlay of their own, and plain
    TCP between the same hosts, in turn on the same path (OVERLAY_ROUNDS of
    each, seconds / 2 each): {plain, overlay (Gbit/s, medians), ratio,
    decapsulated (the mean bytes of what host B's VXLAN device took in per
    packet over the overlay's runs: one inner frame each, unless host B's
    GRO merged datagrams before decapsulation)}."""
    make_overlay(path)
    try:
        plain, overlay = [], []
        each = max(1.0, seconds / 2)
        packets0, bytes0 = path.counters(path.hb, "vxo", "packets")[0], path.counters(path.hb, "vxo", "bytes")[0]
        for _ in range(OVERLAY_ROUNDS):
            plain.append(measure_tcp(path, tunnel, each)["gbps"])
            overlay.append(measure_tcp(path, tunnel, each, hosts=(OVERLAY_A_IP, OVERLAY_B_IP))["gbps"])
        packets = path.counters(path.hb, "vxo", "packets")[0] - packets0
        decapsulated = (path.counters(path.hb, "vxo", "bytes")[0] - bytes0) / packets if packets else None
    finally:
        remove_overlay(path)
    p, o = statistics.median(plain), statistics.median(overlay)
    return dict(plain=p, overlay=o, ratio=o / p if p > 0 else None, decapsulated=decapsulated)


UDP_BULK_LENGTH = 1400  # iperf3 -u -l
UDP_BULK_START = 0.5e9  # bits/s of the first try
UDP_BULK_STEPS = 6  # tries after the first: doubling until one loses, then halving the gap


def udp_run(path, rate, seconds):
    """iperf3 -u -l 1400 at rate bits/s from host A to host B for seconds:
    (bits/s received, datagrams lost)."""
    server = path.start(path.hb, "iperf3", "-s", "-1", "-B", HOST_B_IP, "-p", 5301, log_name="iperf3-udp.log")
    out_path = os.path.join(path.folder, "iperf3-udp.json")
    try:
        time.sleep(0.3)
        with open(out_path, "w") as out:
            client = path.topo.start(path.ha, "iperf3", "-c", HOST_B_IP, "-p", 5301, "-u", "-l", UDP_BULK_LENGTH,
                                     "-b", int(rate), "-t", max(1, round(seconds)), "-J", "--connect-timeout", 3000,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
            try:
                client.wait(timeout=seconds + 30)
            except subprocess.TimeoutExpired:
                pass
            path.stop(client, sig=signal.SIGINT)
    finally:
        path.stop(server)
    try:
        with open(out_path) as f:
            end = json.load(f).get("end", {})
    except ValueError:
        return 0.0, None
    total = end.get("sum_received") or end.get("sum", {})
    lost = end.get("sum", {}).get("lost_packets")
    return total.get("bits_per_second", 0.0), lost


def measure_udp_bulk(path, tunnel, seconds):
    """The highest rate of iperf3 -u -l 1400 from host A to host B that loses
    no datagram, found in UDP_BULK_STEPS + 1 tries of seconds / 2 each: the
    rate doubles from UDP_BULK_START until a try loses, then the gap between
    the best clean try and the first lossy one is halved. Returns the
    received bits/s of the best clean try (0: none was clean)."""
    each = max(1.0, seconds / 2)
    clean, lossy = 0.0, None
    best = 0.0
    rate = UDP_BULK_START
    for _ in range(UDP_BULK_STEPS + 1):
        received, lost = udp_run(path, rate, each)
        if lost == 0 and received > 0:
            clean, best = rate, max(best, received)
        else:
            lossy = rate if lossy is None else min(lossy, rate)
        rate = rate * 2 if lossy is None else (clean + lossy) / 2 if clean else lossy / 2
    return best


def tcp_key(streams):
    """The metric of a TCP run of so many streams: "tcp" for one (the figure
    of earlier runs), "tcp4" for four; its CPU figures and the like append
    "_cpu", "_cores" and so on to it."""
    return "tcp" if streams == 1 else f"tcp{streams}"


def run_loads(path, tunnel, todo, seconds, pings, overhead, put):
    """Puts the loads that todo names (frames: [(size, direction)], tcp:
    [stream counts, one TCP run each], ping, isolation; overhead as well
    when asked) on a tunnel that carries frames, each
    for seconds, and hands every figure to put(metric, value) as it comes,
    logging it."""
    name = tunnel.name
    for size, direction in todo.get("frames", []):
        fps, offered, cpu = measure_frames(path, tunnel, size, direction, seconds)
        put(f"fps{size}_{direction}", fps)
        put(f"offered{size}_{direction}", offered)
        if cpu is not None:
            put(f"cpu{size}_{direction}", cpu)
        log(f"  {name} {size}B {direction}: {fps / 1e3:.1f} kframes/s delivered of "
            f"{offered / 1e3:.1f} k offered" + (f", {cpu:.2f} µs CPU/frame" if cpu else ""))
    for streams in todo.get("tcp", []):
        tcp = measure_tcp(path, tunnel, seconds, streams)
        key = tcp_key(streams)
        put(key, tcp["gbps"])
        gigabits = tcp["bytes"] * 8 / 1e9
        text = f"  {name} TCP, {streams} stream{'s' if streams > 1 else ''}: {tcp['gbps']:.4g} Gbit/s"
        if streams == 1:
            put("tcp_fragments", tcp["fragments"] / seconds)
            text += f", {tcp['fragments'] / seconds:.0f} fragments/s on the WAN"
        else:
            per, mean = tcp["stream_gbps"], statistics.mean(tcp["stream_gbps"])
            cv = statistics.pstdev(per) / mean if mean > 0 else None
            put(f"{key}_min", min(per))
            put(f"{key}_max", max(per))
            if cv is not None:
                put(f"{key}_cv", cv)
            text += (f", per stream {min(per):.3g}-{max(per):.3g}" + (f" (CV {cv:.2f})" if cv is not None else ""))
        put(f"{key}_retrans", tcp["retransmits"] / seconds)
        text += f", {tcp['retransmits']} retransmits"
        (frames_a, bytes_a), (frames_b, bytes_b) = tcp["frames_a"], tcp["frames_b"]
        if frames_a > 0 and frames_b > 0:
            put(f"{key}_frame_a", bytes_a / frames_a)
            put(f"{key}_frame_b", bytes_b / frames_b)
            put(f"{key}_frames_per", frames_b / frames_a)
            text += (f", host A's frames {bytes_a / frames_a:.0f} bytes, host B's {bytes_b / frames_b:.0f} "
                     f"({frames_b / frames_a:.2f} per frame of A)")
        if tunnel.pids() and tcp["gbps"] >= STALL_GBPS:
            put(f"{key}_cpu", tcp["cpu"] / gigabits)
            put(f"{key}_cores", tcp["cpu"] / tcp["wall"])
            text += f", {tcp['cpu'] / gigabits:.3g} CPU s per Gbit, {tcp['cpu'] / tcp['wall']:.2f} cores"
        log(text + (f" ({tcp['note']})" if tcp["note"] else ""))
    if todo.get("ping"):
        spacings = PING_SPACINGS if todo.get("spacings") else PING_SPACINGS[:1]
        for infix, interval, share in spacings:
            ping = measure_ping(path, tunnel, max(10, round(pings * share)), interval)
            if ping is None:
                continue
            put(f"rtt{infix}_median", ping["median"])
            put(f"rtt{infix}_p99", ping["p99"])
            text = f"  {name} RTT {'back to back' if interval is None else f'-i {interval}'}: median {ping['median']:.3f} ms"
            text += f", p99 {ping['p99']:.3f} ms"
            if ping["wake_ups"] is not None:
                put(f"rtt{infix}_wake_ups", ping["wake_ups"])
                put(f"rtt{infix}_cores", ping["cores"])
                text += f", {ping['wake_ups']:.2f} thread wake-ups per ping, {ping['cores']:.1%} of a core"
            log(text)
    if todo.get("idle"):
        idle = measure_idle(tunnel)
        if idle is not None:
            put("idle_cpu", idle)
            log(f"  {name} idle: {idle:.4f} CPU s per endpoint over {IDLE_SECONDS:g} s")
    if todo.get("isolation"):
        iso = measure_isolation(path, tunnel, seconds)
        for key, value in (("iso_rtt_idle", iso["idle"]), ("iso_rtt", iso["rtt"]), ("iso_rtt_p99", iso["p99"]),
                           ("iso_loss", iso["lost"] * 100), ("iso_flood", iso["flood_fps"])):
            if value is not None:
                put(key, value)
        each = ", ".join(f"{rtt:.3f}/{p99:.1f}" if rtt is not None else "-" for rtt, p99, _ in iso["probes"])
        log(f"  {name} isolation: probe RTT median {iso['idle'] or 0:.3f} ms idle, {iso['rtt'] or 0:.3f} ms "
            f"(p99 {iso['p99'] or 0:.3f}) under a flood of {iso['flood_fps'] / 1e3:.0f} kframes/s at host B "
            f"(each probe's median/p99: {each}), {iso['lost']:.1%} lost")
    if todo.get("overlay"):
        o = measure_overlay(path, tunnel, seconds)
        put("overlay_plain_tcp", o["plain"])
        put("overlay_tcp", o["overlay"])
        if o["ratio"] is not None:
            put("overlay_ratio", o["ratio"])
        log(f"  {name} a host's VXLAN overlay: TCP {o['overlay']:.4g} Gbit/s against {o['plain']:.4g} plain in turn"
            + (f" ({o['ratio']:.2f}x)" if o["ratio"] is not None else ""))
    if todo.get("udp_bulk"):
        bps = measure_udp_bulk(path, tunnel, seconds)
        put("udp_bulk", bps / 1e9)
        log(f"  {name} bulk UDP of 1400-byte datagrams: {bps / 1e9:.4g} Gbit/s at the highest rate without loss")
    if todo.get("overhead") and overhead:
        added = measure_overhead(path)
        if added is not None:
            put("overhead", added)
            log(f"  {name} bytes added per frame: {added}")
