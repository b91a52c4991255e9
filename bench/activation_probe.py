#!/usr/bin/env python3
"""Makes the changes of one benchmark run and times them against the secondary on 127.0.0.1.

    ZONES=N activation_probe.py daemon  REPS LOG CTL_PORT CA_FILE TOKEN [TRACE]
    ZONES=N activation_probe.py catalog REPS NAMED_LOG
    ZONES=N activation_probe.py rndc    REPS SLAVES_DIR
    ZONES=N activation_probe.py command LABEL COMMAND [ARG...]

Each repetition r makes three changes, one after the other:
  insert  ins<r>.bench is added (its master, 127.0.0.2, serves it): done when the secondary
          answers its SOA with authority
  delete  z<ZONES-1-r>.bench (ZONES from the environment) is removed: done when the secondary
          refuses it
  move    mv<r>.bench moves from 127.0.0.2 to 127.0.0.3: done when its TXT names 127.0.0.3

daemon: the change goes into the test controller's feed; the clock starts at the start of the
daemon tick that fetched it. The tick's first step is the heartbeat to the controller, so the
start is the first packet the daemon sends to the controller's port after a quiet spell (the
ticks are a second apart), found on the loopback interface; the line the daemon logs for the
change must follow it in the same burst. catalog: the clock starts when nsupdate is started for
the catalog change; a move is the member's primaries property followed, once BIND logs the
modification, by `rndc retransfer` (BIND does not transfer on its own when only the primaries
change).

rndc: the zone commands runtime activation sends (addzone, delzone, modzone + retransfer) run
by hand, one rndc process each; the clock starts when the first is started. This is BIND's part
of a runtime change without the daemon's tick around it.

Meanwhile an SOA query for an existing zone (z0.bench) goes out every 20 ms with a 5 s time-out;
a change's stall is the longest answer time of those sent between its start and its end.
The done-checks are raw DNS queries sent every 5 ms (each waits up to 1 s): a dig process per
poll would cost more time than the figures being measured.

Prints one line per change (with the programs the daemon ran meanwhile, from TRACE, its
`strace -f -e trace=execve -ttt` output) and a summary line per kind, with the median and maximum.
"""
import json
import os
import random
import re
import select
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.request

SERVER = ("127.0.0.1", 53)
STALL_PERIOD = 0.020
STALL_TIMEOUT = 5.0
POLL_PERIOD = 0.005
QUIET = 0.25
ZONE_COMMANDS = ("addzone", "delzone", "modzone", "reconfig")  # a gap between controller packets longer than this separates two ticks
GIVE_UP = float(os.environ.get("PROBE_GIVE_UP", "900"))


def query(name, qtype, qid):
    q = struct.pack(">HHHHHH", qid, 0, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", {"SOA": 6, "TXT": 16}[qtype], 1)


def ask(name, qtype, timeout=1.0):
    """(rcode, authoritative, answer count, raw answer) or None on time-out."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.settimeout(timeout)
        qid = random.randrange(65536)
        s.sendto(query(name, qtype, qid), SERVER)
        deadline = time.time() + timeout
        while True:
            s.settimeout(max(0.001, deadline - time.time()))
            data = s.recv(4096)
            if len(data) >= 12 and struct.unpack(">H", data[:2])[0] == qid:
                flags, _, an = struct.unpack(">HHH", data[2:8])
                return flags & 0xF, bool(flags & 0x0400), an, data
    except (socket.timeout, OSError):
        return None
    finally:
        s.close()


def inserted(name):
    r = ask(name, "SOA")
    return r is not None and r[0] == 0 and r[1] and r[2] > 0


def gone(name):
    r = ask(name, "SOA")
    return r is not None and r[0] == 5  # REFUSED: no longer authoritative for it


def moved(name):
    r = ask(name, "TXT")
    return r is not None and r[0] == 0 and b"primary 127.0.0.3" in r[3]


def wait_until(check, name):
    start = time.time()
    while not check(name):
        if time.time() - start > GIVE_UP:
            print(f"  gave up on {name}: last answer {ask(name, 'SOA')}", file=sys.stderr)
            return None
        time.sleep(POLL_PERIOD)
    return time.time()


class Stalls(threading.Thread):
    """SOA queries for an existing zone every 20 ms; keeps (sent, latency) of each."""

    def __init__(self, zone):
        super().__init__(daemon=True)
        self.zone = zone
        self.results = []
        self.pending = {}
        self.lock = threading.Lock()
        self.stop = False

    def run(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        qid = 0
        next_send = time.time()
        while not self.stop:
            now = time.time()
            if now >= next_send:
                qid = (qid + 1) % 65536
                with self.lock:
                    self.pending[qid] = now
                s.sendto(query(self.zone, "SOA", qid), SERVER)
                next_send = max(next_send + STALL_PERIOD, now)
            r, _, _ = select.select([s], [], [], max(0.0, next_send - time.time()))
            if r:
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                t = time.time()
                i = struct.unpack(">H", data[:2])[0]
                with self.lock:
                    if i in self.pending:
                        sent = self.pending.pop(i)
                        self.results.append((sent, t - sent))
            with self.lock:
                for i, sent in list(self.pending.items()):
                    if time.time() - sent > STALL_TIMEOUT:
                        self.results.append((sent, STALL_TIMEOUT))
                        del self.pending[i]

    def longest(self, start, end):
        """Longest answer time of the queries sent in [start, end], and how many there were."""
        # Queries sent during the change may still be waiting: give them their time-out.
        deadline = time.time() + STALL_TIMEOUT + 0.5
        while time.time() < deadline:
            with self.lock:
                if not any(start <= sent <= end for sent in self.pending.values()):
                    break
            time.sleep(0.02)
        with self.lock:
            window = [lat for sent, lat in self.results if start <= sent <= end]
        return max(window, default=0.0), len(window)


class SpreadStalls(Stalls):
    """Stalls, but each query from a port of its own, as BIND's clients send them: BIND hands
    each of its worker threads its own socket and the kernel picks one by the sender's address,
    so queries from one port all wait on the same worker."""

    def run(self):
        pending = {}  # socket -> sent
        next_send = time.time()
        while not self.stop:
            now = time.time()
            if now >= next_send:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.setblocking(False)
                s.sendto(query(self.zone, "SOA", random.randrange(65536)), SERVER)
                pending[s] = now
                next_send = max(next_send + STALL_PERIOD, now)
            r, _, _ = select.select(list(pending), [], [], max(0.0, next_send - time.time()))
            t = time.time()
            for s in r:
                try:
                    s.recv(4096)
                except BlockingIOError:
                    continue
                with self.lock:
                    self.results.append((pending[s], t - pending[s]))
                del pending[s]
                s.close()
            for s, sent in list(pending.items()):
                if t - sent > STALL_TIMEOUT:
                    with self.lock:
                        self.results.append((sent, STALL_TIMEOUT))
                    del pending[s]
                    s.close()


class ControllerPackets(threading.Thread):
    """Kernel timestamps of the packets sent to the controller's port on loopback."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.times = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))  # ETH_P_ALL: outgoing packets too
        self.sock.bind(("lo", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS

    def run(self):
        while True:
            data, anc, _, addr = self.sock.recvmsg(128, 64)
            if addr[2] != socket.PACKET_OUTGOING or len(data) < 34:
                continue
            ihl = (data[14] & 0x0F) * 4
            if data[23] != 6:  # TCP
                continue
            dport = struct.unpack(">H", data[14 + ihl + 2:14 + ihl + 4])[0]
            if dport != self.port:
                continue
            t = time.time()
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == 35:
                    sec, nsec = struct.unpack("qq", value[:16])
                    t = sec + nsec / 1e9
            with self.lock:
                self.times.append(t)

    def tick_start(self, before):
        """Start of the burst of controller packets that holds the last packet before `before`."""
        with self.lock:
            ts = [t for t in self.times if t <= before]
        if not ts:
            return None
        start = ts[-1]
        for t in reversed(ts[:-1]):
            if start - t > QUIET:
                break
            start = t
        return start


class LogWatch:
    """Follows a log file from its current end; time of the first line holding a text."""

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path)

    def wait_for(self, text, give_up=GIVE_UP):
        buf = b""
        start = time.time()
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            while time.time() - start < give_up:
                chunk = f.read()
                if chunk:
                    buf += chunk
                    if text.encode() in buf:
                        t = time.time()
                        self.offset += buf.index(text.encode()) + len(text)
                        return t
                else:
                    time.sleep(0.001)
        return None


def helpers(trace, start, end):
    """The programs the daemon ran between start and end, from its execve trace (strace -f -ttt):
    name, offset from start and run time, in seconds."""
    if not trace or not os.path.exists(trace):
        return []
    execs, exits = {}, {}
    with open(trace, errors="replace") as f:
        for line in f:
            m = re.match(r'(\d+)\s+(\d+\.\d+) (?:execve\("([^"]+)", \[("[^"]*"(?:, "[^"]*")?)|\+\+\+ exited)', line)
            if not m:
                continue
            pid, t = m.group(1), float(m.group(2))
            if m.group(3):
                args = re.findall(r'"([^"]*)"', m.group(4))
                name = os.path.basename(m.group(3))
                if name == "rndc" and len(args) > 1:
                    name += " " + args[1]
                elif name == "named-checkconf":
                    name += " (template)" if "tplcheck" in (args[1] if len(args) > 1 else "") \
                        else " (zones file)" if len(args) > 1 and "-p" not in args else " -p"
                execs[pid] = (name, t)
            elif pid not in exits:
                exits[pid] = t
    out = []
    for pid, (name, t) in execs.items():
        if start <= t <= end:
            # A command may still run when the change is already served.
            out.append((name, t - start, exits[pid] - t if pid in exits else None))
    return sorted(out, key=lambda x: x[1])


def summary(rows):
    kinds = ["insert", "delete", "move"]
    out = []
    for k in kinds:
        rs = [r for r in rows if r["kind"] == k and r["served"] is not None]
        if not rs:
            out.append(f"{k}: no result")
            continue
        served = [r["served"] for r in rs]
        stalls = [r["stall"] for r in rs]
        bind = [r["bind"] for r in rs if "bind" in r]
        tail = (f"; from the rndc command to served: median {statistics.median(bind):.3f} s"
                f" max {max(bind):.3f} s (n={len(bind)})") if bind else ""
        out.append(f"{k}: served median {statistics.median(served):.3f} s max {max(served):.3f} s;"
                   f" longest query {max(stalls) * 1000:.0f} ms (n={len(rs)}){tail}")
    return out


class Daemon:
    def __init__(self, log, port, ca, token, trace):
        self.trace = trace
        self.log = LogWatch(log)
        self.port = port
        self.ctx = ssl.create_default_context(cafile=ca)
        self.packets = ControllerPackets(port)
        self.packets.start()
        self.next_id = 1

    def push(self, action, server, zone):
        body = json.dumps([{"id": self.next_id, "server_name": server, "action": action,
                            "zone": zone, "timestamp": 1000 + self.next_id}]).encode()
        self.next_id += 1
        req = urllib.request.Request(f"https://127.0.0.1:{self.port}/_admin/changes", data=body,
                                     method="POST", headers={"content-type": "application/json"})
        urllib.request.urlopen(req, context=self.ctx, timeout=30).read()

    def change(self, kind, zone):
        action, server, check = {"insert": ("insert", "alpha", inserted),
                                 "delete": ("delete", "alpha", gone),
                                 "move": ("exclude", "alpha", moved)}[kind]
        self.push(action, server, zone)
        logged = self.log.wait_for(f"[changes] action: {action} zone: {zone} ")
        if logged is None:
            return None, None, None
        start = self.packets.tick_start(logged)
        if start is None:
            print("  no packet to the controller seen before the change's log line", file=sys.stderr)
            return None, None, None
        done = wait_until(check, zone)
        return start, done, logged - start if start else None


class Catalog:
    def __init__(self, named_log):
        self.log = LogWatch(named_log)

    @staticmethod
    def update(lines):
        text = "server 127.0.0.1\nzone catalog.bench\n" + "".join(l + "\n" for l in lines) + "send\n"
        subprocess.run(["nsupdate"], input=text.encode(), check=True)

    def change(self, kind, zone):
        member = f"{zone.split('.')[0]}.zones.catalog.bench."
        start = time.time()
        if kind == "insert":
            self.update([f"update add {member} 3600 IN PTR {zone}."])
            return start, wait_until(inserted, zone), None
        if kind == "delete":
            self.update([f"update delete {member} PTR"])
            return start, wait_until(gone, zone), None
        self.update([f"update add primaries.ext.{member} 3600 IN A 127.0.0.3"])
        if self.log.wait_for(f"catz: modifying zone '{zone}'") is None:
            return start, None, None
        subprocess.run(["rndc", "retransfer", zone], check=True, stdout=subprocess.DEVNULL)
        return start, wait_until(moved, zone), None


class Rndc:
    """BIND's part of runtime activation alone: the zone commands the daemon would send, one rndc
    process each, with no daemon tick around them."""

    def __init__(self, slaves):
        self.slaves = slaves

    def rndc(self, *args):
        subprocess.run(["rndc", *args], check=True, stdout=subprocess.DEVNULL)

    def config(self, zone, master):
        return (f'{{ type slave; file "{self.slaves}/{zone}.db"; '
                f'masters {{ {master}; }}; }};')

    def change(self, kind, zone):
        start = time.time()
        if kind == "insert":
            self.rndc("addzone", zone, self.config(zone, "127.0.0.2"))
            return start, wait_until(inserted, zone), None
        if kind == "delete":
            self.rndc("delzone", zone)
            return start, wait_until(gone, zone), None
        self.rndc("modzone", zone, self.config(zone, "127.0.0.3"))
        self.rndc("retransfer", zone)
        return start, wait_until(moved, zone), None


def status_stalls(reps, settle):
    """How long one `rndc status` takes and how long queries wait meanwhile: BIND counts its
    zones to answer it, and runtime activation asks it to notice a restart of BIND."""
    stalls = Stalls("z0.bench")
    stalls.start()
    took, worst = [], []
    for _ in range(reps):
        time.sleep(settle)
        start = time.time()
        subprocess.run(["rndc", "status"], check=True, stdout=subprocess.DEVNULL)
        end = time.time()
        longest, n = stalls.longest(start, end)
        took.append(end - start)
        worst.append(longest)
        print(f"  status: took {end - start:.3f} s, longest query {longest * 1000:.0f} ms of {n}",
              flush=True)
    stalls.stop = True
    print(f"  status: median {statistics.median(took):.3f} s max {max(took):.3f} s; longest query "
          f"{max(worst) * 1000:.0f} ms (n={reps})", flush=True)


def zonelist_stalls(reps, settle):
    """How long one read of BIND's zone list from its statistics channel takes, how large it is
    and how long queries wait meanwhile; BIND renders the whole list in memory before it sends
    any of it. ZONELIST_READER, when set, is a command that reads and parses the list the way
    the daemon does."""
    stalls = Stalls("z0.bench")
    stalls.start()
    reads = [("json", ["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}",
                       "http://127.0.0.1:8053/json/v1/zones"]),
             ("xml", ["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}",
                      "http://127.0.0.1:8053/xml/v3/zones"])]
    if os.environ.get("ZONELIST_READER"):
        reads.append(("reader", os.environ["ZONELIST_READER"].split()))
    for label, cmd in reads:
        took, worst = [], []
        for _ in range(reps):
            time.sleep(settle)
            start = time.time()
            run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            end = time.time()
            out = run.stdout.strip() + ("" if run.returncode == 0 else f" (exit {run.returncode})")
            longest, n = stalls.longest(start, end)
            took.append(end - start)
            worst.append(longest)
            print(f"  {label}: took {end - start:.3f} s, {out}, longest query "
                  f"{longest * 1000:.0f} ms of {n}", flush=True)
        print(f"  {label}: median {statistics.median(took):.3f} s max {max(took):.3f} s; longest "
              f"query {max(worst) * 1000:.0f} ms (n={reps})", flush=True)
    stalls.stop = True


def sweep_stalls(reps, settle, bench, zones):
    """One pass of the daemon's zone-by-zone read over the control channel (`zonestatus` per
    zone, bench/zonesweep_bench) and how long queries wait meanwhile, beside the same queries in
    a quiet window as long as the pass (at most QUIET_MAX seconds, default 60) right after it:
    on a loaded machine the queries wait without any read too. SWEEP_SPREAD (seconds, default 0:
    as fast as the pacing allows; several: one pass each) spreads the pass; SWEEP_LIMIT asks only that many zones (a
    sample of a very large BIND)."""
    stalls = Stalls("z0.bench")
    stalls.start()
    spreads = os.environ.get("SWEEP_SPREAD", "0").split()
    quiet_max = float(os.environ.get("QUIET_MAX", "60"))

    def window(a, b):
        with stalls.lock:
            lat = sorted(l for t, l in stalls.results if a <= t <= b)
        if not lat:
            return "no queries"
        p = lambda q: lat[int(q * (len(lat) - 1))] * 1000
        over = sum(1 for l in lat if l > 0.05)
        return (f"median {p(0.5):.1f} ms, p99 {p(0.99):.0f} ms, longest {lat[-1] * 1000:.0f} ms, "
                f"{over} of {len(lat)} over 50 ms")

    for spread in [s for _ in range(reps) for s in spreads]:
        cmd = [bench, str(zones), spread, os.environ.get("SWEEP_LIMIT", str(zones))]
        time.sleep(settle)
        start = time.time()
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        end = time.time()
        out = run.stdout.strip() + ("" if run.returncode == 0 else f" (exit {run.returncode})")
        quiet = min(end - start, quiet_max)
        time.sleep(quiet + 1)
        print(f"  sweep: {out}", flush=True)
        print(f"    queries during the pass: {window(start, end)}", flush=True)
        print(f"    queries in the quiet {quiet:.0f} s after it: {window(end + 0.5, end + 0.5 + quiet)}", flush=True)
    stalls.stop = True


def command_stalls(label, cmd):
    """One command (say, the daemon's --rebase) timed while an SOA query for an existing zone
    goes out every 20 ms: how long it took and how long queries waited meanwhile."""
    stalls = Stalls("z0.bench")
    stalls.start()
    time.sleep(1)
    start = time.time()
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    end = time.time()
    longest, n = stalls.longest(start, end)
    stalls.stop = True
    last = run.stdout.strip().splitlines()[-1] if run.stdout.strip() else ""
    print(f"  {label}: took {end - start:.1f} s, exit {run.returncode}, longest query "
          f"{longest * 1000:.0f} ms of {n}; it said: {last}", flush=True)


def named_cpu(pid):
    """CPU seconds named has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def named_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def machine_cpu():
    """(busy, total) jiffies of all CPUs."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    return v[0] + v[1] + v[2] + v[5] + v[6] + v[7], sum(v)


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_settled(pid, most):
    """Waits until named is done with its start-up: three 10 s spells in a row under 5% of a CPU
    and under 1% growth of its memory, or `most` seconds. Returns how long it waited."""
    start = time.time()
    calm = 0
    cpu, rss = named_cpu(pid), named_rss_mb(pid)
    while time.time() - start < most and calm < 3:
        time.sleep(10)
        c, r = named_cpu(pid), named_rss_mb(pid)
        calm = calm + 1 if (c - cpu) / 10 < 0.05 and r - rss < rss / 100 else 0
        print(f"    settling: named {(c - cpu) * 10:.0f}% CPU, {r} MB", flush=True)
        cpu, rss = c, r
    return time.time() - start


def look_at_named(pid, seconds):
    """What an idle named does with its CPU, before any window: each thread's CPU in 50 ms steps
    (which thread works, and how often it starts a burst), then where its time goes (perf)."""
    tick = os.sysconf("SC_CLK_TCK")

    def threads():
        out = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    name, rest = f.read().split("(", 1)[1].rsplit(")", 1)
                fields = rest.split()
                out[tid] = (name, (int(fields[11]) + int(fields[12])) / tick)
            except OSError:
                pass
        return out

    before = threads()
    busy = {tid: [] for tid in before}
    end = time.time() + seconds
    while time.time() < end:
        time.sleep(0.05)
        now = threads()
        for tid, (name, cpu) in now.items():
            if tid in before and cpu > before[tid][1]:
                busy.setdefault(tid, []).append(time.time())
        before = now
    for tid, times in sorted(busy.items()):
        starts = [b for a, b in zip([0.0] + times, times) if b - a > 0.1]
        gaps = sorted(b - a for a, b in zip(starts, starts[1:]))
        gap = f", bursts {gaps[len(gaps) // 2]:.2f} s apart at the median" if gaps else ""
        print(f"    thread {tid} ({before.get(tid, ('?', 0))[0]}): busy in {len(times)} of "
              f"{int(seconds / 0.05)} 50 ms steps{gap}", flush=True)
    data = f"/var/tmp/named-perf-{pid}.data"
    run = subprocess.run(["perf", "record", "-q", "-F", "499", "-g", "-p", str(pid), "-o", data, "--",
                          "sleep", str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True)
    if run.returncode != 0:
        print(f"    perf: {run.stdout.strip()}", flush=True)
        return
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort",
                             "comm,dso,sym", "-g", "none", "--percent-limit", "2"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = [line.strip() for line in report.stdout.splitlines() if line.strip() and not line.startswith("#")]
    for line in lines or [f"no samples: named used no CPU in {seconds:.0f} s"]:
        print(f"    perf: {line}", flush=True)
    os.unlink(data)


def sweep_windows(bench, zones, pid):
    """The sweep's own cost beside the machine's noise: windows of the same length (WINDOW
    seconds, default 60) with and without a sweep, alternating, so that load from other work
    falls on both alike. ROUNDS (default 3) rounds, each an off window before each pace of
    SWEEP_SPREAD (seconds a whole pass is spread over; 0: as fast as the pacing allows), the paces
    rotated from round to round. Before the first window named is left to settle (at most
    SETTLE_MAX seconds, default 600) and, with LOOK (seconds), looked at. The sweep goes on
    through the zones from window to window, as one long pass would. Per window: the queries' median, p99, longest and count over 50 ms,
    named's and the machine's CPU, the load average; per on window what the sweep asked and how
    many of the slow queries overlapped a command that took over 20 ms. Each query goes out from
    a port of its own, so that the queries reach all of BIND's worker threads. At the end: how
    often the slow queries came in episodes. DUMP (a file)
    keeps every query and every slow command as JSON for a closer look."""
    window = float(os.environ.get("WINDOW", "60"))
    rounds = int(os.environ.get("ROUNDS", "3"))
    paces = os.environ.get("SWEEP_SPREAD", "0").split()
    waited = wait_settled(pid, float(os.environ.get("SETTLE_MAX", "600")))
    with open(f"/proc/{pid}/status") as f:
        threads = next(line.split()[1] for line in f if line.startswith("Threads:"))
    with open(f"/proc/{pid}/cmdline") as f:
        cmdline = f.read().replace("\0", " ").strip()
    print(f"  named settled after {waited:.0f} s: {named_rss_mb(pid)} MB, {threads} threads ({cmdline})",
          flush=True)
    if float(os.environ.get("LOOK", "0")) > 0:
        look_at_named(pid, float(os.environ["LOOK"]))
    stalls = SpreadStalls("z0.bench")
    stalls.start()
    time.sleep(2)
    rows = []
    offset = 0
    for r in range(rounds):
        for pace in paces[r % len(paces):] + paces[:r % len(paces)]:
            for kind in ("off", pace):
                time.sleep(1)
                cpu, busy, t0 = named_cpu(pid), machine_cpu(), time.time()
                row = {"kind": kind, "at": time.strftime("%H:%M:%S", time.gmtime(t0)), "slow": []}
                if kind == "off":
                    time.sleep(window)
                    row["start"], row["end"] = t0, time.time()
                else:
                    run = subprocess.run([bench, str(zones), pace, str(zones), str(offset), str(window)],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                    for line in run.stdout.splitlines():
                        f = line.split()
                        if f[:1] == ["slow"]:
                            row["slow"].append((float(f[1]), float(f[2])))
                        elif f[:1] == ["window"]:
                            row["start"], row["end"] = float(f[1]), float(f[2])
                        else:
                            row["out"] = line + ("" if run.returncode == 0 else f" (exit {run.returncode})")
                    m = re.match(r"(\d+) zones asked", row.get("out", ""))
                    offset = (offset + (int(m.group(1)) if m else 0)) % zones
                    row.setdefault("start", t0)
                    row.setdefault("end", time.time())
                b = machine_cpu()
                row["named"] = (named_cpu(pid) - cpu) / (time.time() - t0)
                row["busy"] = (b[0] - busy[0]) / max(1, b[1] - busy[1])
                row["load"] = loadavg()
                rows.append(row)
                print(f"    {kind} window at {row['at']} done; load {row['load']:.1f}", flush=True)
    time.sleep(STALL_TIMEOUT + 1)
    stalls.stop = True

    def name(kind):
        return "no sweep" if kind == "off" else ("sweep as fast as allowed" if kind == "0"
                                                 else f"sweep spread over {kind} s")

    def figures(lat):
        if not lat:
            return "no queries"
        lat = sorted(lat)
        p = lambda q: lat[int(q * (len(lat) - 1))] * 1000
        over = sum(1 for l in lat if l > 0.05)
        return (f"median {p(0.5):.1f} ms, p99 {p(0.99):.0f} ms, longest {lat[-1] * 1000:.0f} ms, "
                f"{over} of {len(lat)} over 50 ms")

    pooled = {}
    for row in rows:
        with stalls.lock:
            got = [(t, l) for t, l in stalls.results if row["start"] <= t <= row["end"]]
        pooled.setdefault(row["kind"], []).extend(l for _, l in got)
        line = (f"  {name(row['kind'])} at {row['at']} ({row['end'] - row['start']:.0f} s): "
                f"{figures([l for _, l in got])}; named {row['named'] * 100:.0f}% of a CPU, machine "
                f"{row['busy'] * 100:.0f}% busy, load {row['load']:.1f}")
        print(line, flush=True)
        if row["kind"] != "off":
            slow_q = [(t, l) for t, l in got if l > 0.05]
            beside = sum(1 for t, l in slow_q if any(t < e and t + l > s for s, e in row["slow"]))
            print(f"    {row.get('out', 'no answer from the bench')}; {len(row['slow'])} commands over 20 ms, "
                  f"{beside} of the {len(slow_q)} queries over 50 ms overlapped one", flush=True)
    for kind in ["off"] + paces:
        print(f"  all windows, {name(kind)}: {figures(pooled.get(kind, []))}", flush=True)
    # Queries over 50 ms come in episodes (queries sent less than 60 ms apart): how often.
    episodes, spells = [], []
    with stalls.lock:
        slow = sorted((t, l) for t, l in stalls.results if l > 0.05)
    for t, l in slow:
        if any(row["start"] <= t <= row["end"] for row in rows):
            if spells and t - spells[-1] < 0.06:
                spells[-1] = t
            else:
                spells.append(t)
                episodes.append(t + l)
    gaps = sorted(b - a for a, b in zip(episodes, episodes[1:]))
    if gaps:
        print(f"  {len(episodes)} episodes of queries over 50 ms, {gaps[len(gaps) // 2]:.2f} s apart at the median",
              flush=True)
    if os.environ.get("DUMP"):
        # Every query and every slow command, for a closer look afterwards.
        with open(os.environ["DUMP"], "w") as f:
            json.dump({"windows": rows, "queries": stalls.results}, f)


def main():
    if sys.argv[1] == "command":
        command_stalls(sys.argv[2], sys.argv[3:])
        return
    mode, reps = sys.argv[1], int(sys.argv[2])
    zones = int(os.environ["ZONES"])
    if mode == "status":
        status_stalls(reps, float(os.environ.get("PROBE_SETTLE", "3.5")))
        return
    if mode == "zonelist":
        zonelist_stalls(reps, float(os.environ.get("PROBE_SETTLE", "3.5")))
        return
    if mode == "sweepwindows":
        sweep_windows(sys.argv[3], zones, int(os.environ["NAMED_PID"]))
        return
    if mode == "sweep":
        sweep_stalls(reps, float(os.environ.get("PROBE_SETTLE", "3.5")), sys.argv[3], zones)
        return
    if mode == "daemon":
        driver = Daemon(sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6],
                        sys.argv[7] if len(sys.argv) > 7 else None)
    elif mode == "rndc":
        driver = Rndc(sys.argv[3])
    else:
        driver = Catalog(sys.argv[3])
    stalls = Stalls("z0.bench")
    stalls.start()
    # Between changes: include mode's tick pauses 2 s after its commit before the retransfers.
    settle = float(os.environ.get("PROBE_SETTLE", "3.5"))
    rows = []
    for r in range(reps):
        for kind, zone in (("insert", f"ins{r}.bench"), ("delete", f"z{zones - 1 - r}.bench"),
                           ("move", f"mv{r}.bench")):
            time.sleep(settle)
            start, done, mark = driver.change(kind, zone)
            row = {"kind": kind, "zone": zone, "served": None, "stall": None}
            if start is not None and done is not None:
                row["served"] = done - start
                row["stall"], row["queries"] = stalls.longest(start, done)
            rows.append(row)
            extra = f" (tick start to the change's log line {mark * 1000:.0f} ms)" if mark else ""
            if row["served"] is None:
                print(f"  {kind} {zone}: NOT served", flush=True)
            else:
                print(f"  {kind} {zone}: served {row['served']:.3f} s after the start, longest "
                      f"query {row['stall'] * 1000:.0f} ms of {row['queries']}{extra}", flush=True)
                ran = helpers(getattr(driver, "trace", None), start, done)
                if ran:
                    print("    ran: " + ", ".join(
                        f"{n} at +{o:.3f} s " + (f"for {d * 1000:.0f} ms" if d is not None
                                                 else "(still running)")
                        for n, o, d in ran), flush=True)
                # What BIND itself took: from the command that carried the change to served.
                sent = [o for n, o, _ in ran if n.split(" ")[-1] in ZONE_COMMANDS]
                if sent:
                    row["bind"] = row["served"] - sent[0]
    stalls.stop = True
    for line in summary(rows):
        print("  " + line, flush=True)


if __name__ == "__main__":
    main()
