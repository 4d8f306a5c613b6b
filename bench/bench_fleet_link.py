#!/usr/bin/python3
"""One fleet over two Mosquittos joined by Mosquitto's own bridging, as
docs/fleet.md sets it up: what the link costs.

Broker B, and broker A with the link to B; N simulated devices in one
device list, shard 1/2 on A and shard 2/2 on B. From a client on A: /set
round trips (publish to the read-back state seen on A) for devices of the
shard on A and of the shard on B, and the messages that crossed the link
(counted in B's log: PUBLISH from and to the link's client) at start, per
command, and while nothing changes.
    bench_fleet_link.py --bridge PATH --sim PATH [--devices 1000] [--commands 100]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_bridge import Fleets, Watcher, free_port, pct, wait_port  # noqa: E402

import paho.mqtt.client as mqtt  # noqa: E402

LINK = "fleet-link"
NODELAY = "set_tcp_nodelay true\n" if os.environ.get("NODELAY") else ""


def broker(work, name, extra=""):
    port = free_port()
    conf = os.path.join(work, name + ".conf")
    log = os.path.join(work, name + ".log")
    with open(conf, "w") as f:
        f.write(f"user root\npersistence false\nlistener {port} 127.0.0.1\nallow_anonymous true\n"
                f"max_queued_messages 100000\nlog_dest file {log}\nlog_type all\n{NODELAY}{extra}")
    proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
    if not wait_port(port):
        raise RuntimeError("mosquitto did not start")
    return proc, port, log


def crossed(log):
    """PUBLISH packets over the link, A to B and B to A, from B's log."""
    a_to_b = b_to_a = 0
    with open(log, errors="replace") as f:
        for line in f:
            if f"Received PUBLISH from {LINK} " in line:
                a_to_b += 1
            elif f"Sending PUBLISH to {LINK} " in line:
                b_to_a += 1
    return a_to_b, b_to_a


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--devices", type=int, default=1000)
    ap.add_argument("--commands", type=int, default=100)
    args = ap.parse_args()
    n = args.devices
    procs = []
    with tempfile.TemporaryDirectory() as work:
        try:
            pb, port_b, log_b = broker(work, "b")
            procs.append(pb)
            pa, port_a, _ = broker(work, "a", f"connection fleet-b\naddress 127.0.0.1:{port_b}\n"
                                   f"topic zarvo/# both 0\ntopic homeassistant/# both 0\ncleansession true\n"
                                   f"restart_timeout 1\nremote_clientid {LINK}\n")
            procs.append(pa)
            fleet = Fleets(args.sim, n, "pw")
            pwfile = os.path.join(work, "pw")
            with open(pwfile, "w") as f:
                f.write("pw\n")
            os.chmod(pwfile, 0o600)
            devices = "".join(f'[[device]]\nid = "d{k}"\nhost = "127.0.0.1"\nport = {fleet.ports[k]}\n'
                              f'password_file = "{pwfile}"\ninterval_ms = 1000\n' for k in range(n))
            watcher = Watcher(port_a)
            time.sleep(1)
            before = crossed(log_b)
            logs = {}
            for k, port in ((1, port_a), (2, port_b)):
                path = os.path.join(work, f"site{k}.toml")
                with open(path, "w") as f:
                    f.write(f'[broker]\nhost = "127.0.0.1"\nport = {port}\nclient_id = "fleet"\n{devices}')
                logs[k] = os.path.join(work, f"shard{k}.log")
                procs.append(subprocess.Popen([args.bridge, "--config", path, "--shard", f"{k}/2"],
                                              stderr=open(logs[k], "w")))
            online = lambda v: all(v.get(f"zarvo/d{k}/availability") == "online" for k in range(n))  # noqa: E731
            if not watcher.wait(online, 120):
                print("not every device came online", file=sys.stderr)
                return 1
            time.sleep(2)
            started = crossed(log_b)
            mine = {1: [], 2: []}
            for k in (1, 2):
                with open(logs[k]) as f:
                    for line in f:
                        if line.startswith("zarvo-bridge: device d") and line.rstrip().endswith(": online"):
                            mine[k].append(line.split()[2])
            client = mqtt.Client(client_id=f"bench-link-{os.getpid()}", clean_session=True)
            client.connect("127.0.0.1", port_a, 30)
            client.loop_start()
            rtt = {1: [], 2: []}
            state = {}
            t0 = crossed(log_b)
            for i in range(args.commands):
                for k in (1, 2):
                    device = mine[k][i % len(mine[k])]
                    topic = f"zarvo/{device}/output/0"
                    value = "OFF" if watcher.values.get(topic) == "ON" else "ON"
                    start = time.monotonic()
                    client.publish(topic + "/set", value, qos=0)
                    if not watcher.wait(lambda v: v.get(topic) == value, 10):
                        print(f"no read-back for {topic}", file=sys.stderr)
                        return 1
                    rtt[k].append((time.monotonic() - start) * 1000)
                    state[topic] = value
            time.sleep(1)
            t1 = crossed(log_b)
            time.sleep(10.5)
            t2 = crossed(log_b)
            client.loop_stop()
            watcher.stop()
            cmds = 2 * args.commands
            print(f"{n} devices, {len(mine[1])} on shard 1 (broker A), {len(mine[2])} on shard 2 (broker B)")
            print(f"/set from a client on A, ms: shard on A p50 {pct(rtt[1], 50):.1f} p99 {pct(rtt[1], 99):.1f}; "
                  f"shard on B p50 {pct(rtt[2], 50):.1f} p99 {pct(rtt[2], 99):.1f} "
                  f"(added by the link: p50 {pct(rtt[2], 50) - pct(rtt[1], 50):+.1f})")
            print(f"across the link at start (A->B, B->A): {started[0] - before[0]}, {started[1] - before[1]}")
            print(f"across the link for {cmds} commands: {t1[0] - t0[0]}, {t1[1] - t0[1]} "
                  f"({(t1[0] - t0[0] + t1[1] - t0[1]) / cmds:.2f} per command)")
            print(f"across the link in 10.5 s with nothing changing: {t2[0] - t1[0]}, {t2[1] - t1[1]}")
            print(f"ROW fleet-link {n} set_ms_local_p50={pct(rtt[1], 50):.1f} set_ms_far_p50={pct(rtt[2], 50):.1f} "
                  f"start_msgs={started[0] - before[0] + started[1] - before[1]}")
        finally:
            for p in reversed(procs):
                p.terminate()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
            if "fleet" in locals():
                fleet.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
