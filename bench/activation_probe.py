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
