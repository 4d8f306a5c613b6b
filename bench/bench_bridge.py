#!/usr/bin/python3
"""zarvo-bridge under load, beside the Python bridge a user would write.

For each scenario (DEVICESxINTERVAL), for each bridge in turn: a fresh
Mosquitto on a free loopback port, one zarvo-device-sim --devices N process,
the bridge; once every device is online: CPU and RSS of the bridge over a
span, change at a device -> a subscriber, /set -> the device's switch line,
and the broker killed and restarted -> everything on it again. Prints the
details, then ROW lines for scripts/bench.sh.
    bench_bridge.py --bridge PATH --py-bridge PATH --sim PATH [--scenario 1000x1000 ...]
"""

import argparse
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

CLK = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.01)
    return False


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


class Broker:
    def __init__(self, work):
        self.port = free_port()
        self.conf = os.path.join(work, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"user root\npersistence false\nlistener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    "max_queued_messages 100000\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", self.conf], stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            raise RuntimeError("mosquitto did not start")

    def kill(self):
        self.proc.kill()
        self.proc.wait()


class Probe:
    """One more device, served by this script: it times each switch line as
    it arrives and holds inputs that the script sets, so the latency figures
    do not pass through the simulator's log or console."""

    def __init__(self):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.outputs = 0
        self.inputs = 0
        self.switches = []
        self.rounds = []  # when each round's first read came
        self.cond = threading.Condition()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.server.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        buf = b""
        while True:
            data = conn.recv(4096)
            now = time.monotonic()
            if not data:
                return
            lines, buf = split_requests(buf + data)
            for line in lines:
                conn.sendall(self.answer(line, now) + b"\0")

    def answer(self, line, now):
        if line.startswith(b"GET /outputaccess"):
            bit = 2 if line.startswith(b"GET /outputaccess1") else 1
            self.outputs = (self.outputs | bit) if b"State=ON" in line else (self.outputs & ~bit)
            with self.cond:
                self.switches.append(now)
                self.cond.notify_all()
            return b"output;%d" % self.outputs
        if line.startswith(b"GET /output?"):
            self.rounds.append(now)
            return b"output;%d" % self.outputs
        if line.startswith(b"GET /input?"):
            return b"input;%d" % self.inputs
        return b"counter;0;0"


def split_requests(buf):
    """The whole request lines at the start of buf (each ends at the "&"
    after its password, or after its "&State=...&"), and what is left."""
    lines = []
    while True:
        at = buf.find(b"&", buf.find(b"?PW=") + 4) if b"?PW=" in buf else -1
        if at < 0:
            break
        if buf[at:].startswith(b"&State="):
            end = buf.find(b"&", at + 1)
            if end < 0:
                break
            at = end
        lines.append(buf[:at + 1])
        buf = buf[at + 1:]
    return lines, buf


def stop_bridge(bridge):
    """SIGTERM, then SIGKILL if it has not ended within 10 s."""
    bridge.send_signal(signal.SIGTERM)
    try:
        bridge.wait(10)
    except subprocess.TimeoutExpired:
        bridge.kill()
        bridge.wait()


def device_hash(text):
    """The bridge's device hash (tools/zarvo-bridge/DeviceHash.h)."""
    m = (1 << 64) - 1
    h = 0xcbf29ce484222325
    for c in text.encode():
        h = ((h ^ c) * 0x100000001b3) & m
    h ^= h >> 33
    h = (h * 0xff51afd7ed558ccd) & m
    h ^= h >> 33
    h = (h * 0xc4ceb9fe1a85ec53) & m
    h ^= h >> 33
    return h


def lateness_ms(times, device, interval):
    """How far after its place on the 10 ms grid each round began."""
    places = max(1, interval // 10)
    place = (device_hash(device) & 0xffffffff) % places * 10 / 1000.0
    period = max(interval, 10) / 1000.0
    return [((t - place) % period) * 1000.0 for t in times]


class Fleets:
    """Simulator processes of at most 1,000 devices each, N in all: `ports`
    holds every device's port, `bases` the first port of each process."""

    def __init__(self, sim, n, password):
        self.fleets = []
        try:
            for k in range(0, n, 1000):
                self.fleets.append(Fleet(sim, min(1000, n - k), password))
        except Exception:
            self.stop()  # the processes started so far end with the run
            raise
        self.ports = []
        for f, k in zip(self.fleets, range(0, n, 1000)):
            self.ports += [f.base + i for i in range(min(1000, n - k))]
        self.bases = ",".join(str(f.base) for f in self.fleets)

    def stop(self):
        for f in self.fleets:
            f.stop()


class Flooder:
    """One more device that answers what it is asked and, between, sends
    replies nobody asked for as fast as the bridge takes them."""

    def __init__(self):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.server.accept()
            self.connections += 1
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        import select
        conn.setblocking(False)
        chunk = b"counter1;999\0" * 300
        out = bytearray()
        buf = b""
        try:
            while True:
                r, w, _ = select.select([conn], [conn], [], 1.0)
                if r:
                    data = conn.recv(4096)
                    if not data:
                        return
                    buf += data
                    while b"&" in buf:
                        line, _, buf = buf.partition(b"&")
                        if line.startswith(b"GET /output?"):
                            out += b"output;0\0"
                        elif line.startswith(b"GET /input?"):
                            out += b"input;0\0"
                        elif line.startswith(b"GET /counter?"):
                            out += b"counter;0;0\0"
                if w:
                    if len(out) < 4096:
                        out += chunk
                    sent = conn.send(out)
                    del out[:sent]
        except OSError:
            return


def ports_in_use():
    """The local TCP ports of every socket on this machine (other programs'
    listeners and connections too): a fleet cannot bind any of them."""
    ports = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                for line in f.readlines()[1:]:
                    ports.add(int(line.split()[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def free_range(n):
    """A random first port of N ports in a row that no socket uses, below
    the ephemeral range (where connections take theirs meanwhile)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            top = int(f.read().split()[0])
    except OSError:
        top = 32768
    top = max(top, 10000 + 2 * n)
    taken = sorted(p for p in ports_in_use() if 10000 <= p < top) + [top]
    starts, low = [], 10000
    for p in taken:
        if p - low >= n:
            starts.append((low, p - n))
        low = max(low, p + 1)
    if not starts:
        return random.randrange(10000, top - n)
    first, last = random.choice(starts)
    return random.randint(first, last)


class Fleet:
    """One simulator process with N devices; its log read by a thread."""

    def __init__(self, sim, n, password):
        for _ in range(20):
            base = free_range(n)
            self.proc = subprocess.Popen([sim, "--devices", str(n), "--port", str(base), "--password", password],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            lines = [self.proc.stdout.readline() for _ in range(n)]
            if all(l.startswith(b"listening on") for l in lines):
                self.base = base
                break
            self.proc.kill()
            self.proc.wait()
        else:
            raise RuntimeError("no free port range for the fleet")
        # The log is read and dropped, so that the simulator never waits on it.
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def command(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Watcher:
    """A subscriber on zarvo/#: the latest value per topic, and waits on it;
    `expect` counts down a set of topics still to come."""

    def __init__(self, port, expect=()):
        self.values = {}
        self.missing = set(expect)
        self.cond = threading.Condition()
        self.client = mqtt.Client(client_id=f"watcher-{os.getpid()}-{random.random()}", clean_session=True)
        self.client.on_message = self.on_message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("zarvo/#")
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        with self.cond:
            self.values[message.topic] = message.payload.decode("latin-1")
            self.missing.discard(message.topic)
            self.cond.notify_all()

    def wait(self, predicate, limit):
        end = time.monotonic() + limit
        with self.cond:
            while not predicate(self.values):
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def write_config(work, broker_port, fleet, n, interval, pwfile, probe, flooder=None):
    path = os.path.join(work, "bridge.toml")
    with open(path, "w") as f:
        f.write(f'[broker]\nhost = "127.0.0.1"\nport = {broker_port}\nclient_id = "bench-bridge"\n'
                f'[homeassistant]\ndiscovery = false\n')
        for k in range(n):
            f.write(f'[[device]]\nid = "d{k}"\nhost = "127.0.0.1"\nport = {fleet.ports[k]}\n'
                    f'password_file = "{pwfile}"\ninterval_ms = {interval}\n')
        f.write(f'[[device]]\nid = "probe"\nhost = "127.0.0.1"\nport = {probe.port}\ninterval_ms = {interval}\n')
        if flooder:
            f.write(f'[[device]]\nid = "flood"\nhost = "127.0.0.1"\nport = {flooder.port}\n'
                    f'interval_ms = {interval}\n')
    return path


def all_online(n):
    """Every device's availability online. Called at each message: it goes
    on from the first device it last found not online, and checks them all
    once when it reaches the end (a look over 10,000 topics at each of some
    100,000 messages made the subscriber, not the bridge, take minutes)."""
    first = [0]

    def check(v):
        k = first[0]
        while k < n and v.get(f"zarvo/d{k}/availability") == "online":
            k += 1
        first[0] = k
        if k < n:
            return False
        if all(v.get(f"zarvo/d{i}/availability") == "online" for i in range(n)):
            return True
        first[0] = 0
        return False
    return check


def all_topics(n):
    subs = ("availability", "output/0", "output/1", "input/0", "input/1", "counter/0", "counter/1")
    return ["zarvo/bridge/status"] + [f"zarvo/{d}/{s}" for d in [f"d{k}" for k in range(n)] + ["probe"] for s in subs]


def allocations(pid, path):
    """The counts the preloaded malloc_count.c writes on SIGUSR2: every
    allocation, and of those in the span, the ones libmosquitto made."""
    try:
        os.unlink(path)
    except OSError:
        pass
    os.kill(pid, signal.SIGUSR2)
    end = time.monotonic() + 5
    while time.monotonic() < end:
        try:
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                total, mosquitto = text.split()
                return int(total), int(mosquitto)
        except OSError:
            pass
        time.sleep(0.01)
    return None


def measure(kind, command, sim, n, interval, span, samples, flood=False, malloc_count=None):
    work = tempfile.mkdtemp(prefix="zarvo-bench-bridge-")
    pwfile = os.path.join(work, "device.pw")
    with open(pwfile, "w") as f:
        f.write("s3cret\n")
    os.chmod(pwfile, 0o600)
    broker = Broker(work)
    fleet = bridge = watcher = None
    result = {"kind": kind}
    # Everything started is ended by the finally, whatever fails first (a
    # fleet without ports, a bridge that cannot start or exits at once).
    try:
        fleet = Fleets(sim, n, "s3cret")
        probe = Probe()
        flooder = Flooder() if flood else None
        config = write_config(work, broker.port, fleet, n, interval, pwfile, probe, flooder)
        logpath = os.path.join(work, "bridge.log")
        log = open(logpath, "w")
        env = dict(os.environ)
        counts = os.path.join(work, "allocations")
        if malloc_count and kind == "ours":
            env.update(LD_PRELOAD=malloc_count, MALLOC_COUNT_FILE=counts)
        t0 = time.monotonic()
        bridge = subprocess.Popen(command + ["--config", config], stderr=log, stdout=log, env=env)
        watcher = Watcher(broker.port)
        # Online as the bridge says it (its log), not as a subscriber that
        # is still catching up on the retained topics says it.
        lines = "): online" if kind == "ours" else None
        while lines and time.monotonic() - t0 < 120:
            if bridge.poll() is not None:
                raise RuntimeError(f"{kind}: the bridge exited with {bridge.returncode}")
            with open(logpath) as f:
                if f.read().count(lines) >= n + 1 + (1 if flood else 0):
                    break
            time.sleep(0.05)
        result["online_s"] = time.monotonic() - t0 if lines else float("nan")
        online = all_online(n)
        if not watcher.wait(lambda v: bridge.poll() is not None
                            or (online(v) and v.get("zarvo/probe/availability") == "online"), 120) \
                or bridge.poll() is not None:
            raise RuntimeError(f"{kind}: not every device came online")
        result["watcher_online_s"] = time.monotonic() - t0
        if not lines:
            result["online_s"] = result["watcher_online_s"]
        time.sleep(2)
        # The bridge's own stats (every 10 s): rounds and late ticks over the span.
        stat = lambda name: watcher.values.get("zarvo/bridge/stats/" + name)
        watcher.wait(lambda v: "zarvo/bridge/stats/rounds/late" in v, 12)
        late0 = stat("rounds/late")
        first_round = len(probe.rounds)
        a0 = allocations(bridge.pid, counts) if malloc_count and kind == "ours" else None
        c0, w0 = cpu_seconds(bridge.pid), time.monotonic()
        time.sleep(span)
        c1, w1 = cpu_seconds(bridge.pid), time.monotonic()
        a1 = allocations(bridge.pid, counts) if a0 is not None else None
        result["cpu_pct"] = 100.0 * (c1 - c0) / (w1 - w0)
        result["rounds_per_s"] = float(stat("rounds/per_second") or "nan")
        rounds = result["rounds_per_s"] * (w1 - w0)
        result["us_per_round"] = 1e6 * (c1 - c0) / rounds if rounds > 0 else float("nan")
        counted = a0 is not None and a1 is not None and rounds > 0
        # Every allocation of the span, and apart the copies and packets
        # libmosquitto makes of what is published (not the bridge's own).
        result["allocs_per_round"] = (a1[0] - a0[0]) / rounds if counted else float("nan")
        result["mosquitto_allocs_per_round"] = (a1[1] - a0[1]) / rounds if counted else float("nan")
        result["late"] = (int(stat("rounds/late")) - int(late0)) if late0 is not None and stat("rounds/late") else -1
        result["round_p99_ms"] = float(stat("round_ms/p99") or "nan")
        result["floods"] = flooder.connections if flooder else 0
        # The probe device's rounds in the span (the first after the
        # connect, which waits for no place, came long before).
        result["lateness_ms"] = lateness_ms(probe.rounds[first_round:], "probe", interval)
        result["rss_mib"] = status_kib(bridge.pid, "VmRSS") / 1024.0
        result["hwm_mib"] = status_kib(bridge.pid, "VmHWM") / 1024.0

        # A change at the probe device until the subscriber has it (the
        # poll phase is random: a change lands anywhere in the interval).
        lat = []
        for i in range(samples):
            time.sleep(random.uniform(0, interval / 1000.0))
            probe.inputs ^= 1
            want = "ON" if probe.inputs & 1 else "OFF"
            t = time.monotonic()
            if watcher.wait(lambda v: v.get("zarvo/probe/input/0") == want, interval / 1000.0 * 3 + 5):
                lat.append((time.monotonic() - t) * 1000.0)
        result["change_ms"] = lat

        # /set until the probe device reads the switch line.
        sets = []
        for i in range(samples):
            on = not (probe.outputs & 1)
            with probe.cond:
                seen = len(probe.switches)
            t = time.monotonic()
            watcher.client.publish("zarvo/probe/output/0/set", "ON" if on else "OFF")
            with probe.cond:
                probe.cond.wait_for(lambda: len(probe.switches) > seen, 5)
                if len(probe.switches) > seen:
                    sets.append((probe.switches[seen] - t) * 1000.0)
            want = "ON" if on else "OFF"
            watcher.wait(lambda v: v.get("zarvo/probe/output/0") == want, 5)
            time.sleep(random.uniform(0.01, 0.05))
        result["set_ms"] = sets

        # The broker killed and started again (it keeps nothing): until a
        # new subscriber has every topic again.
        watcher.stop()
        broker.kill()
        time.sleep(2)
        broker.start()
        t = time.monotonic()
        again = Watcher(broker.port, all_topics(n))
        ok = again.wait(lambda v: not again.missing and v.get("zarvo/d0/availability") == "online", 30)
        result["republish_s"] = time.monotonic() - t if ok else float("nan")
        again.stop()
    finally:
        if watcher:
            try:
                watcher.stop()
            except Exception:
                pass
        if bridge:
            stop_bridge(bridge)
        if fleet:
            fleet.stop()
        broker.kill()
    return result


def measure_floor(floor, sim, n, interval, span, pipelined=False, mode=None):
    """CPU of the least program that polls the same way (bridge_floor.c):
    one request at a time, a round's three in one write, or (mode "grid",
    the real floor) on the bridge's own grid, or "burst", all in one place.
    With a mode: (CPU %, CPU us per round)."""
    fleet = Fleets(sim, n, "s3cret")
    extra = [mode] if mode else (["pipelined"] if pipelined else [])
    proc = subprocess.Popen([floor, fleet.bases, str(n), str(interval), "s3cret"] + extra, stdout=subprocess.PIPE,
                            text=True)
    done = [0]

    def follow():
        for line in proc.stdout:
            if line.startswith("rounds "):
                done[0] = int(line.split()[1])
    try:
        proc.stdout.readline()
        threading.Thread(target=follow, daemon=True).start()
        time.sleep(3)
        c0, w0, r0 = cpu_seconds(proc.pid), time.monotonic(), done[0]
        time.sleep(span)
        c1, w1, r1 = cpu_seconds(proc.pid), time.monotonic(), done[0]
        cpu = 100.0 * (c1 - c0) / (w1 - w0)
        if not mode:
            return cpu
        return cpu, (1e6 * (c1 - c0) / (r1 - r0) if r1 > r0 else float("nan"))
    finally:
        proc.kill()
        proc.wait()
        fleet.stop()


def floors(args, n, interval):
    """The real floor and its burst twin: CPU %, us per round, and the
    loopback wake-up charge (grid - burst, in % of a core)."""
    nan = float("nan")
    if not args.floor:
        return nan, nan, nan, nan
    grid, grid_us = measure_floor(args.floor, args.sim, n, interval, args.span, mode="grid")
    burst, _ = measure_floor(args.floor, args.sim, n, interval, args.span, mode="burst")
    share = 100.0 * (grid - burst) / grid if grid > 0 else nan
    print(f"{n}x{interval} real floor (bridge_floor.c grid): CPU {grid:.2f} %, {grid_us:.2f} us a round; "
          f"all in one place: {burst:.2f} %; loopback wake-ups charged to the sender: {grid - burst:.2f} % "
          f"of a core ({share:.0f} % of the floor)", flush=True)
    return grid, grid_us, burst, grid - burst


def measure_saturation(bridge, sim, n, interval, limit=60):
    """A fleet that asks more than one thread gives: seconds from the start
    until the first device is online, and until the "falling behind" line."""
    work = tempfile.mkdtemp(prefix="zarvo-bench-saturate-")
    pwfile = os.path.join(work, "device.pw")
    with open(pwfile, "w") as f:
        f.write("s3cret\n")
    os.chmod(pwfile, 0o600)
    broker = Broker(work)
    try:
        fleet = Fleets(sim, n, "s3cret")
    except Exception:
        broker.kill()  # it would outlive the run
        raise
    probe = Probe()
    config = write_config(work, broker.port, fleet, n, interval, pwfile, probe)
    logpath = os.path.join(work, "bridge.log")
    log = open(logpath, "w")
    t0 = time.monotonic()
    proc = subprocess.Popen([bridge, "--config", config], stderr=log, stdout=log)
    online = warned = float("nan")
    try:
        while time.monotonic() - t0 < limit:
            time.sleep(0.2)
            text = open(logpath).read()
            if online != online and "): online" in text:
                online = time.monotonic() - t0
            if "falling behind" in text:
                warned = time.monotonic() - t0
                break
        c = cpu_seconds(proc.pid)
        return online, warned, 100.0 * c / (time.monotonic() - t0)
    finally:
        proc.kill()
        proc.wait()
        fleet.stop()
        broker.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--py-bridge", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--floor", help="zarvo-bench-bridge-floor, for the CPU floor")
    ap.add_argument("--scenario", action="append", help="DEVICESxINTERVAL_MS (default 1000x1000 and 100x100)")
    ap.add_argument("--span", type=float, default=20.0, help="seconds of CPU measurement")
    ap.add_argument("--samples", type=int, default=30)
    ap.add_argument("--big", action="store_true", help="10,000 x 1 s, ours and the floors only")
    ap.add_argument("--flood", action="store_true", help="1,000 x 1 s with and without one flooding device")
    ap.add_argument("--saturate", help="DEVICESxINTERVAL_MS that one thread cannot keep up with")
    ap.add_argument("--malloc-count", help="libzarvo-bench-malloc-count.so, preloaded to count allocations")
    args = ap.parse_args()
    rows = []
    if args.big or args.flood or args.saturate:
        extra(args, rows)
        for r in rows:
            print("ROW\t" + "\t".join(r), flush=True)
        return
    scenarios = args.scenario or ["1000x1000", "100x100"]
    for sc in scenarios:
        n, interval = (int(x) for x in sc.split("x"))
        ours = measure("ours", [args.bridge], args.sim, n, interval, args.span, args.samples,
                       malloc_count=args.malloc_count)
        py = measure("python", ["/usr/bin/python3", args.py_bridge], args.sim, n, interval, args.span, args.samples)
        floor = measure_floor(args.floor, args.sim, n, interval, args.span) if args.floor else float("nan")
        piped = (measure_floor(args.floor, args.sim, n, interval, args.span, True)
                 if args.floor else float("nan"))
        print(f"{sc} floor (bridge_floor.c, polling only): CPU {floor:.2f} % serial, {piped:.2f} % pipelined",
              flush=True)
        grid, grid_us, burst, wake = floors(args, n, interval)
        rows += real_floor_rows(ours, f"{n} devices x {interval} ms", grid, grid_us, wake)
        for r in (ours, py):
            print(f"{sc} {r['kind']}: online after {r['online_s']:.1f} s, CPU {r['cpu_pct']:.2f} %, "
                  f"RSS {r['rss_mib']:.1f} MiB (peak {r['hwm_mib']:.1f}), change p50/p99 "
                  f"{pct(r['change_ms'], 50):.1f}/{pct(r['change_ms'], 99):.1f} ms ({len(r['change_ms'])}), "
                  f"/set p50/p99 {pct(r['set_ms'], 50):.2f}/{pct(r['set_ms'], 99):.2f} ms ({len(r['set_ms'])}), "
                  f"republished in {r['republish_s']:.2f} s", flush=True)
        label = f"{n} devices x {interval} ms"
        ratio = ours["cpu_pct"] / py["cpu_pct"] if py["cpu_pct"] > 0 else float("nan")
        most = 0.1 if n >= 1000 else 0.15
        cpu_goal = f"<= {most} x python" + (", <= 3 % of a core" if n >= 1000 else "")
        cpu_ok = ratio <= most and (n < 1000 or ours["cpu_pct"] <= 3.0)
        rows.append((f"bridge CPU, {label}", f"{ours['cpu_pct']:.2f}", "% of a core",
                     f"python {py['cpu_pct']:.2f}; floor {floor:.2f} serial, {piped:.2f} pipelined",
                     f"{ratio:.3f}", cpu_goal, "met" if cpu_ok else "MISSED"))
        over = ours["cpu_pct"] / piped if piped > 0 else float("nan")
        rows.append((f"bridge CPU / pipelined floor, {label}", f"{over:.2f}", "x", f"floor {piped:.2f} %",
                     f"{over:.2f}", "<= 1.3", "met" if over <= 1.3 else "MISSED"))
        print(f"{sc} ours: {ours['rounds_per_s']:.1f} rounds/s by its stats, {ours['late']} late in the span, "
              f"round p99 {ours['round_p99_ms']:.1f} ms", flush=True)
        rss_goal = "<= 30 MiB" if n >= 1000 else "-"
        rows.append((f"bridge RSS, {label}", f"{ours['rss_mib']:.1f}", "MiB", f"python {py['rss_mib']:.1f}",
                     f"{ours['rss_mib'] / py['rss_mib']:.2f}", rss_goal,
                     ("met" if ours["rss_mib"] <= 30 else "MISSED") if n >= 1000 else "info"))
        p99 = pct(ours["change_ms"], 99)
        rows.append((f"change -> subscriber p99, {label}", f"{p99:.1f}", "ms",
                     f"python {pct(py['change_ms'], 99):.1f}", "-", f"<= {interval + 20} ms",
                     "met" if p99 <= interval + 20 else "MISSED"))
        p99 = pct(ours["set_ms"], 99)
        rows.append((f"/set -> switch line p99, {label}", f"{p99:.2f}", "ms",
                     f"python {pct(py['set_ms'], 99):.2f}", "-", "<= 5 ms", "met" if p99 <= 5 else "MISSED"))
        rep = ours["republish_s"]
        rows.append((f"all state republished after broker return, {label}", f"{rep:.2f}", "s",
                     f"python {py['republish_s']:.2f}", "-", "<= 2 s", "met" if rep <= 2 else "MISSED"))
    for r in rows:
        print("ROW\t" + "\t".join(r), flush=True)


def real_floor_rows(ours, label, grid, grid_us, wake):
    """CPU a round against the real floor, the CPU net of the loopback
    wake-ups, the allocations a round; each also printed."""
    per = ours["us_per_round"] / grid_us if grid_us > 0 else float("nan")
    net = ours["cpu_pct"] - wake
    allocs = ours.get("allocs_per_round", float("nan"))
    theirs = ours.get("mosquitto_allocs_per_round", float("nan"))
    own = allocs - theirs
    print(f"{label} ours: {ours['us_per_round']:.2f} us CPU a round ({per:.2f} x the real floor's "
          f"{grid_us:.2f}), CPU {ours['cpu_pct']:.2f} % gross, {net:.2f} % net of {wake:.2f} % loopback "
          f"wake-ups, {allocs:.4f} allocations a round ({own:.4f} the bridge's own, {theirs:.4f} libmosquitto's), "
          f"online after {ours['online_s']:.1f} s by its log "
          f"({ours.get('watcher_online_s', float('nan')):.1f} s for a subscriber)", flush=True)
    return [(f"bridge CPU a round / real floor, {label}", f"{per:.2f}", "x",
             f"{ours['us_per_round']:.2f} us vs {grid_us:.2f} us", f"{per:.2f}", "<= 1.3",
             "met" if per <= 1.3 else "MISSED"),
            (f"bridge CPU net of loopback wake-ups, {label}", f"{net:.2f}", "% of a core",
             f"gross {ours['cpu_pct']:.2f}, wake-ups {wake:.2f}", "-", "-", "info"),
            (f"allocations a round in steady state, libmosquitto's included, {label}", f"{allocs:.4f}", "per round",
             f"malloc_count.c; {theirs:.4f} libmosquitto's", "-", "0", "met" if allocs < 0.01 else "MISSED"),
            (f"allocations a round in steady state, the bridge's own, {label}", f"{own:.4f}", "per round",
             "malloc_count.c, libmosquitto's left out", "-", "0", "met" if own < 0.01 else "MISSED")]


def extra(args, rows):
    if args.big:
        n, interval = 10000, 1000
        ours = measure("ours", [args.bridge], args.sim, n, interval, args.span, args.samples,
                       malloc_count=args.malloc_count)
        floor = measure_floor(args.floor, args.sim, n, interval, args.span) if args.floor else float("nan")
        piped = measure_floor(args.floor, args.sim, n, interval, args.span, True) if args.floor else float("nan")
        label = "10000 devices x 1000 ms"
        grid, grid_us, burst, wake = floors(args, n, interval)
        late = ours["lateness_ms"]
        print(f"{label}: round start after its place p50/p99 {pct(late, 50):.2f}/{pct(late, 99):.2f} ms "
              f"({len(late)} rounds of the probe device)", flush=True)
        rows.append((f"round start lateness p99 (the probe device), {label}", f"{pct(late, 99):.2f}", "ms",
                     f"{len(late)} rounds", "-", "<= 10 ms", "met" if pct(late, 99) <= 10 else "MISSED"))
        rows += real_floor_rows(ours, label, grid, grid_us, wake)
        want = (n + 1) * 1000.0 / interval
        print(f"{label}: online after {ours['online_s']:.1f} s, CPU {ours['cpu_pct']:.2f} % (floor {floor:.2f} serial, "
              f"{piped:.2f} pipelined), RSS {ours['rss_mib']:.1f} MiB (peak {ours['hwm_mib']:.1f}), "
              f"{ours['rounds_per_s']:.1f} rounds/s of {want:.0f}, {ours['late']} late, round p99 "
              f"{ours['round_p99_ms']:.1f} ms, change p50/p99 {pct(ours['change_ms'], 50):.1f}/"
              f"{pct(ours['change_ms'], 99):.1f} ms, /set p50/p99 {pct(ours['set_ms'], 50):.2f}/"
              f"{pct(ours['set_ms'], 99):.2f} ms, republished in {ours['republish_s']:.2f} s", flush=True)
        rows.append((f"bridge CPU, {label}", f"{ours['cpu_pct']:.2f}", "% of a core",
                     f"floor {floor:.2f} serial, {piped:.2f} pipelined", f"{ours['cpu_pct'] / piped:.2f}",
                     "<= 25 % of a core", "met" if ours["cpu_pct"] <= 25 else "MISSED"))
        rows.append((f"bridge RSS, {label}", f"{ours['rss_mib']:.1f}", "MiB", "-", "-", "<= 40 MiB",
                     "met" if ours["rss_mib"] <= 40 else "MISSED"))
        p99 = pct(ours["set_ms"], 99)
        rows.append((f"/set -> switch line p99, {label}", f"{p99:.2f}", "ms", "-", "-", "<= 5 ms",
                     "met" if p99 <= 5 else "MISSED"))
        p99 = pct(ours["change_ms"], 99)
        rows.append((f"change -> subscriber p99, {label}", f"{p99:.1f}", "ms", "-", "-", f"<= {interval + 20} ms",
                     "met" if p99 <= interval + 20 else "MISSED"))
        off = abs(ours["rounds_per_s"] - want) / want
        rows.append((f"rounds/s (the bridge's stats), {label}", f"{ours['rounds_per_s']:.1f}", "rounds/s",
                     f"{want:.0f} asked; {ours['late']} late in {args.span:.0f} s", f"{1 - off:.4f}",
                     "every device at its rate (+-1 %)", "met" if off <= 0.01 and ours["late"] == 0 else "MISSED"))
    if args.flood:
        n, interval = 1000, 1000
        calm = measure("ours", [args.bridge], args.sim, n, interval, args.span, 5)
        flooded = measure("ours", [args.bridge], args.sim, n, interval, args.span, 5, flood=True)
        ratio = flooded["cpu_pct"] / calm["cpu_pct"]
        print(f"flood: CPU {flooded['cpu_pct']:.2f} % with one flooding device among 1000 "
              f"({flooded['floods']} connections of it), {calm['cpu_pct']:.2f} % without", flush=True)
        rows.append(("bridge CPU, one flooding device among 1000 x 1000 ms", f"{flooded['cpu_pct']:.2f}",
                     "% of a core", f"without it {calm['cpu_pct']:.2f}", f"{ratio:.2f}", "<= 1.5 x",
                     "met" if ratio <= 1.5 else "MISSED"))
    if args.saturate:
        n, interval = (int(x) for x in args.saturate.split("x"))
        online, warned, cpu = measure_saturation(args.bridge, args.sim, n, interval)
        print(f"saturation {args.saturate}: first device online after {online:.1f} s, \"falling behind\" after "
              f"{warned:.1f} s, CPU {cpu:.1f} %", flush=True)
        rows.append((f"\"falling behind\" after the first device is online, {n} x {interval} ms",
                     f"{warned - online:.1f}", "s", f"CPU {cpu:.1f} %", "-", "<= 15 s",
                     "met" if warned - online <= 15 else "MISSED"))


if __name__ == "__main__":
    main()
