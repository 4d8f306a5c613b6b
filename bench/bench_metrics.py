#!/usr/bin/python3
"""/metrics of a bridge with a large fleet: how long a scrape takes and how
big it is, what scraping costs the bridge in CPU, and whether its rounds
stay on time while it is scraped back to back.

A fresh Mosquitto on a free loopback port, simulator processes with N
devices, the bridge with [metrics]; once every device is up in /metrics:
SCRAPES scrapes one after another, timed, and the bridge's late rounds
before and after.
    bench_metrics.py --bridge PATH --sim PATH [--devices 10000] [--scrapes 20]
"""

import argparse
import http.client
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_bridge import Broker, Fleets, cpu_seconds, free_port, pct  # noqa: E402


def scrape(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    start = time.monotonic()
    conn.request("GET", "/metrics")
    body = conn.getresponse().read()
    took = time.monotonic() - start
    conn.close()
    return took, body


def sample(body, series):
    for line in body.split(b"\n"):
        if line.startswith(series + b" "):
            return float(line.split(b" ")[1])
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--devices", type=int, default=10000)
    ap.add_argument("--interval", type=int, default=1000)
    ap.add_argument("--scrapes", type=int, default=20)
    args = ap.parse_args()
    n = args.devices
    with tempfile.TemporaryDirectory() as work:
        broker = Broker(work)
        try:
            fleet = Fleets(args.sim, n, "pw")
        except Exception:
            broker.kill()  # it would outlive the run
            raise
        pwfile = os.path.join(work, "pw")
        with open(pwfile, "w") as f:
            f.write("pw\n")
        os.chmod(pwfile, 0o600)
        port = free_port()
        path = os.path.join(work, "bridge.toml")
        with open(path, "w") as f:
            f.write(f'[broker]\nhost = "127.0.0.1"\nport = {broker.port}\nclient_id = "bench-metrics"\n'
                    f'[homeassistant]\ndiscovery = false\n[metrics]\nlisten = "{port}"\n')
            for k in range(n):
                f.write(f'[[device]]\nid = "d{k}"\nhost = "127.0.0.1"\nport = {fleet.ports[k]}\n'
                        f'password_file = "{pwfile}"\ninterval_ms = {args.interval}\n')
        log = open(os.path.join(work, "bridge.log"), "w")
        bridge = subprocess.Popen([args.bridge, "--config", path], stderr=log)
        try:
            end = time.monotonic() + 180
            up = 0
            while time.monotonic() < end:
                try:
                    _, body = scrape(port)
                    up = sum(1 for line in body.split(b"\n")
                             if line.startswith(b"zarvo_device_up{") and line.endswith(b" 1"))
                    if up == n:
                        break
                except OSError:
                    pass
                time.sleep(0.5)
            if up != n:
                print(f"only {up} of {n} devices up", file=sys.stderr)
                return 1
            time.sleep(2 * args.interval / 1000)
            _, body = scrape(port)
            late0 = sample(body, b'zarvo_bridge_late_rounds_total{base="zarvo"}')
            rounds0 = sample(body, b'zarvo_bridge_rounds_total{base="zarvo"}')
            cpu0, t0 = cpu_seconds(bridge.pid), time.monotonic()
            times, size = [], 0
            for _ in range(args.scrapes):
                took, body = scrape(port)
                times.append(took * 1000)
                size = len(body)
            cpu1, t1 = cpu_seconds(bridge.pid), time.monotonic()
            late1 = sample(body, b'zarvo_bridge_late_rounds_total{base="zarvo"}')
            rounds1 = sample(body, b'zarvo_bridge_rounds_total{base="zarvo"}')
            idle0 = cpu_seconds(bridge.pid)
            time.sleep(t1 - t0)
            idle1 = cpu_seconds(bridge.pid)
            lines = sum(1 for line in body.split(b"\n") if line and not line.startswith(b"#"))
            print(f"{n} devices, interval {args.interval} ms: a scrape is {size} bytes, {lines} samples")
            print(f"scrape time ms: p50 {pct(times, 50):.1f}, p99 {pct(times, 99):.1f}, max {max(times):.1f} "
                  f"({args.scrapes} back to back)")
            print(f"bridge CPU while scraped back to back: {100 * (cpu1 - cpu0) / (t1 - t0):.0f} %, "
                  f"while not scraped: {100 * (idle1 - idle0) / (t1 - t0):.0f} %")
            print(f"rounds during the scrapes: {rounds1 - rounds0:.0f}, late ones: {late1 - late0:.0f}")
            print(f"ROW metrics {n} scrape_ms_p50={pct(times, 50):.1f} scrape_ms_max={max(times):.1f} bytes={size} "
                  f"late={late1 - late0:.0f}")
        finally:
            bridge.terminate()
            bridge.wait(30)
            fleet.stop()
            broker.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
