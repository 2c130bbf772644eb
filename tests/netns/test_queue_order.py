"""A flow's frames keep their order on a LAN interface of several transmit
queues, where the kernel picks each packet's queue from the CPU that sends
it (XPS), as the drivers of multi-queue NICs set it up.

    [host] lanp ==veth== lan0 [endpoint] wan0 ==veth== wan0 [peer]
                         4 transmit queues under mq, each shaped by tbf to
                         100 Mbit/s (a busy NIC); CPU c sends into queue c % 4

A qdisc takes a frame long before it leaves, so a frame sent into an empty
queue leaves before the earlier frames of its flow that still wait in
another. Each round the peer sends one flow's frames in two parts, and the
test moves the endpoint's threads between two CPUs of different queues at
fixed points, as the scheduler may move them on a busy host; a filler from
the endpoint's own namespace keeps a queue busy where a case needs one. A
round fails when a frame of the flow reaches the LAN before an earlier one.
"""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
QUEUES = 4
ROUNDS = 100
TRAIN = 30  # frames of one UDP segmentation-offload send of the peer: 2.4 ms on a shaped queue
FRAME = 1000
UDP_SEGMENT = 103  # linux/udp.h
SO_MARK = 36  # asm-generic/socket.h
OWN_FRAME_MARK_PREFIX = 0x4F520000  # what the endpoint marks its own frames with, and the interface index


def flow_frame(number):
    """A frame of FRAME bytes of one IPv4 UDP flow, carrying its number."""
    payload = struct.pack("!I", number) + bytes(FRAME - 14 - 28 - 4)
    udp = struct.pack("!HHHH", 6600, 7000, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton("198.18.10.1"), socket.inet_aton("198.18.10.2"))
    return net.frame(net.TEST_DST, net.TEST_SRC, 0x0800, ip + udp)


# Made once: building them takes longer than the shaped queue takes to send them.
FILLER = [net.test_frame(FRAME, k) for k in range(TRAIN)]


def number_of(frame):
    if len(frame) != FRAME or frame[12:14] != b"\x08\x00" or frame[34:36] != struct.pack("!H", 6600):
        return None
    return struct.unpack_from("!I", frame, 42)[0]


def cpu_list_mask(cpus):
    """A CPU mask as sysfs takes it: hexadecimal words of 32 bits, the
    highest first, separated by commas."""
    mask = sum(1 << cpu for cpu in cpus)
    words = []
    while True:
        words.append(f"{mask & 0xffffffff:08x}")
        mask >>= 32
        if not mask:
            return ",".join(reversed(words))


def thread_ids(pid):
    """The process's threads by name."""
    ids = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            ids[f.read().strip()] = int(task)
    return ids


class Round:
    """One round of one case: what the peer sends, where the endpoint's
    threads run, and the frames in the order the peer sent them."""

    def __init__(self, test, number):
        self.test = test
        self.first = number * (TRAIN + 2)
        self.sent = 0

    def frames(self, count):
        frames = [flow_frame(self.first + self.sent + k) for k in range(count)]
        self.sent += count
        return frames

    def train(self):
        frames = self.frames(TRAIN)
        self.test.site.peer.sendmsg([b"".join(frames)], [(socket.SOL_UDP, UDP_SEGMENT, struct.pack("=H", FRAME))])

    def lone(self):
        self.test.site.peer.send(self.frames(1)[0])

    def pin(self, prefix, cpu):
        for name, tid in self.test.threads.items():
            if name.startswith(prefix):
                os.sched_setaffinity(tid, {cpu})

    def sleeps(self, name):
        """How often the thread has gone to sleep so far."""
        with open(f"/proc/{self.test.site.endpoint.pid}/task/{self.test.threads[name]}/status") as f:
            return int(next(line for line in f if line.startswith("voluntary_ctxt_switches:")).split()[1])

    def sleeps_once_asleep(self, name):
        """How often the thread has gone to sleep, counted once it sleeps
        (at most a second): right after a frame it may still spin, and its
        next sleep would then come before the frames it is counted for."""
        pid, tid = self.test.site.endpoint.pid, self.test.threads[name]
        netns.wait_until(lambda: net.scheduler_state(pid, tid) == "S", timeout=1.0, step=0.0002)
        return self.sleeps(name)

    def wait_for_sleep(self, name, sleeps):
        """Until the thread has slept again since it had slept sleeps times:
        it is done with what it was woken for (at most a second)."""
        netns.wait_until(lambda: self.sleeps(name) > sleeps, timeout=1.0, step=0.0002)

    def filler(self, cpu):
        """A train of other frames into cpu's queue, sent from cpu by the
        endpoint's namespace itself. They carry the endpoint's own mark, so
        that its sockets' filters drop them: nothing wakes its threads."""
        os.sched_setaffinity(0, {cpu})
        try:
            for frame in FILLER:
                self.test.filler.send(frame)
        finally:
            os.sched_setaffinity(0, self.test.cpus)

    def arrivals(self):
        """The numbers of the round's frames in the order they reach the LAN
        (within two seconds)."""
        wanted = set(range(self.first, self.first + self.sent))
        got = []
        for frame in net.arrivals(self.test.site.lan, 2.0):
            if number_of(frame) in wanted:
                got.append(number_of(frame))
                if len(got) == len(wanted):
                    break
        return got


def lone_after_a_workers_train(r, a, b):
    """The reader sleeps on b, the workers on a: the lone frame from the
    reader's CPU must not pass the train in a's queue."""
    r.pin("udp", a)
    r.pin("reader", b)
    r.train()
    time.sleep(0.001)
    r.lone()


def lone_after_the_thread_moved(r, a, b):
    """One worker: its udp thread sends the train on a, then runs on b. It
    is moved once it is done with the train, as the scheduler moves a
    thread that wakes (one moved in the middle of a train's sends can split
    the train between two queues: nothing keeps that from happening)."""
    r.pin("udp", a)
    sleeps = r.sleeps_once_asleep("udp0")
    r.train()
    r.wait_for_sleep("udp0", sleeps)
    r.pin("udp", b)
    r.lone()


def train_after_the_readers_frame(r, a, b):
    """The reader puts a lone frame into b's busy queue; the flow's worker
    on a then sends the train."""
    r.pin("udp", a)
    r.pin("reader", b)
    r.filler(b)
    r.lone()
    time.sleep(0.0005)
    r.train()


def lone_after_the_reader_moved(r, a, b):
    """The reader puts a lone frame into b's busy queue, then runs on a when
    the next one comes."""
    r.pin("udp", a)
    r.pin("reader", b)
    r.filler(b)
    r.lone()
    time.sleep(0.0005)
    r.pin("reader", a)
    r.lone()


CASES = (
    (2, lone_after_a_workers_train),
    (1, lone_after_the_thread_moved),
    (2, train_after_the_readers_frame),
    (2, lone_after_the_reader_moved),
)


class QueueOrder(unittest.TestCase):
    def setUp(self):
        netns.require_netns()
        self.cpus = os.sched_getaffinity(0)
        by_queue = {}
        for cpu in sorted(self.cpus):
            by_queue.setdefault(cpu % QUEUES, cpu)
        if len(by_queue) < 2:
            raise unittest.SkipTest("needs two CPUs of different transmit queues")
        self.a, self.b = list(by_queue.values())[-2:]

    def start_site(self, topo, workers):
        self.site = net.Site(topo, BINARY, start=False, env={"ORVELIN_WORKERS": str(workers)}, lan_txqueues=QUEUES)
        self.addCleanup(self.site.peer.close)
        self.addCleanup(self.site.lan.close)
        ns = self.site.endpoint_ns
        topo.run(ns, "tc", "qdisc", "add", "dev", "lan0", "root", "handle", "1:", "mq")
        for queue in range(QUEUES):
            topo.run(ns, "tc", "qdisc", "add", "dev", "lan0", "parent", f"1:{queue + 1}", "tbf", "rate", "100mbit",
                     "burst", "3000", "latency", "100ms")
            cpus = [cpu for cpu in range(os.cpu_count()) if cpu % QUEUES == queue]
            topo.run(ns, "sh", "-c", f"echo {cpu_list_mask(cpus)} > /sys/class/net/lan0/queues/tx-{queue}/xps_cpus")
        self.site.lan.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 16 << 20)
        self.filler = net.packet_socket(ns, "lan0")
        self.addCleanup(self.filler.close)
        with netns.inside(ns):
            self.filler.setsockopt(socket.SOL_SOCKET, SO_MARK, OWN_FRAME_MARK_PREFIX | socket.if_nametoindex("lan0"))
        self.site.start()
        self.site.endpoint.threads()  # once all are there
        self.threads = thread_ids(self.site.endpoint.pid)

    def test_a_flow_keeps_its_order_across_transmit_queues(self):
        """Every case's rounds: the flow's frames all reach the LAN, in the
        order the peer sent them."""
        for workers, case in CASES:
            with self.subTest(case.__name__, workers=workers), netns.Topology() as topo:
                self.start_site(topo, workers)
                self.assertEqual(self.site.endpoint.workers(), workers)
                passed, lost = 0, 0
                for number in range(ROUNDS):
                    r = Round(self, number)
                    case(r, self.a, self.b)
                    got = r.arrivals()
                    lost += r.sent - len(got)
                    passed += any(y < x for x, y in zip(got, got[1:]))
                self.assertEqual((passed, lost), (0, 0),
                                 f"rounds in which a frame passed its flow, frames lost ({ROUNDS} rounds)")
                self.assertEqual(self.site.endpoint.stop(), 1)


if __name__ == "__main__":
    net.run_tests()
