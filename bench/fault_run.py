#!/usr/bin/python3
"""A long fault run of zarvo-bridge: N devices served here, the bridge, a
Mosquitto of our own on loopback, and faults at random for a while:
devices that reset their connection, flood with replies nobody asked for,
stall past the reply timeout, close; commands at random; the broker killed
and started again. It checks that no value a device did not answer was
published: every counter a device answers is a number it never answered
before (device K's answers are K * 10^9 + a count), flood replies carry
numbers of their own range, and every counter published must be one the
device sent in answer to a read of it.
    fault_run.py --bridge PATH [--devices 1000] [--minutes 10]
"""

import argparse
import asyncio
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_bridge as bb  # noqa: E402

FLOOD_BASE = 9 * 10**15


class Device:
    def __init__(self, k):
        self.k = k
        self.serial = 0
        self.outputs = 0
        self.answered = {0: set(), 1: set()}  # counter values sent in answers to reads
        self.mode = "ok"  # ok, stall, flood
        self.writers = []
        self.server = None
        self.port = 0

    def next_counter(self):
        self.serial += 1
        return self.k * 10**9 + self.serial


class Fleet:
    def __init__(self, n):
        self.devices = [Device(k) for k in range(n)]
        self.loop = asyncio.new_event_loop()
        self.counts = {"requests": 0, "floods": 0, "resets": 0, "closes": 0, "stalls": 0}
        self.ready = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()
        self.ready.wait(30)

    def run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self.start())
        self.ready.set()
        self.loop.run_forever()

    async def start(self):
        for d in self.devices:
            d.server = await asyncio.start_server(lambda r, w, d=d: self.talk(d, r, w), "127.0.0.1", 0,
                                                  reuse_address=True)
            d.port = d.server.sockets[0].getsockname()[1]

    async def talk(self, d, reader, writer):
        d.writers.append(writer)
        buf = b""
        try:
            while True:
                data = await reader.read(4096)
                if not data:
                    return
                lines, buf = bb.split_requests(buf + data)
                for line in lines:
                    self.counts["requests"] += 1
                    if d.mode == "stall":
                        continue  # never answered: past the reply timeout
                    writer.write(self.answer(d, line) + b"\0")
                    if d.mode == "flood":
                        self.counts["floods"] += 1
                        # A kind of reply the bridge never asks for (it reads both
                        # counters at once): unasked whenever it comes. A reply of an
                        # asked kind that comes while its request is open is, on the
                        # wire, that request's answer.
                        writer.write((b"counter1;%d\0" % (FLOOD_BASE + d.k)) * 200)
                await writer.drain()
        except (ConnectionError, OSError):
            return
        finally:
            if writer in d.writers:
                d.writers.remove(writer)

    def answer(self, d, line):
        if line.startswith(b"GET /outputaccess"):
            bit = 2 if line.startswith(b"GET /outputaccess1") else 1
            d.outputs = (d.outputs | bit) if b"State=ON" in line else (d.outputs & ~bit)
            return b"output;%d" % d.outputs
        if line.startswith(b"GET /output?"):
            return b"output;%d" % d.outputs
        if line.startswith(b"GET /input?"):
            return b"input;0"
        if line.startswith(b"GET /counterclear"):
            return b"counter;0;0"
        if line.startswith(b"GET /counter?"):
            a, b = d.next_counter(), d.next_counter()
            d.answered[0].add(a)
            d.answered[1].add(b)
            return b"counter;%d;%d" % (a, b)
        return b"counter;0;0"

    def fault(self, kind, d):
        def go():
            if kind == "close":
                self.counts["closes"] += 1
                for w in list(d.writers):
                    w.close()
            elif kind == "reset":
                self.counts["resets"] += 1
                for w in list(d.writers):
                    sock = w.get_extra_info("socket")
                    if sock is not None:
                        import socket
                        import struct
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    w.close()
            elif kind in ("stall", "flood"):
                if kind == "stall":
                    self.counts["stalls"] += 1
                d.mode = kind
                self.loop.call_later(random.uniform(2, 6), lambda: setattr(d, "mode", "ok"))
        self.loop.call_soon_threadsafe(go)


class Recorder:
    """Every message on zarvo/#, across broker restarts."""

    def __init__(self, port):
        import paho.mqtt.client as mqtt
        self.messages = 0
        self.bad = []
        self.published_counters = 0
        self.check = None
        self.client = mqtt.Client(client_id=f"fault-{os.getpid()}", clean_session=True)
        self.client.on_message = self.on_message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("zarvo/#")
        self.client.reconnect_delay_set(0.2, 1)
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        self.messages += 1
        if self.check:
            self.check(message.topic, message.payload.decode("latin-1"), self)

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--devices", type=int, default=1000)
    ap.add_argument("--minutes", type=float, default=10)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="zarvo-fault-run-")
    broker = bb.Broker(work)
    bridge = recorder = None
    fleet = Fleet(args.devices)
    devices = {f"f{d.k}": d for d in fleet.devices}

    def check(topic, payload, rec):
        parts = topic.split("/")
        if len(parts) == 4 and parts[2] == "counter" and parts[1] in devices and payload:
            rec.published_counters += 1
            d = devices[parts[1]]
            value = int(payload)
            if value not in d.answered[int(parts[3])]:
                rec.bad.append((topic, payload))

    counts = {"commands": 0, "broker_restarts": 0}
    try:
        path = os.path.join(work, "bridge.toml")
        with open(path, "w") as f:
            f.write(f'[broker]\nhost = "127.0.0.1"\nport = {broker.port}\nclient_id = "fault-bridge"\n'
                    '[homeassistant]\ndiscovery = false\n')
            for d in fleet.devices:
                f.write(f'[[device]]\nid = "f{d.k}"\nhost = "127.0.0.1"\nport = {d.port}\ninterval_ms = 1000\n')
        log = open(os.path.join(work, "bridge.log"), "w")
        bridge = subprocess.Popen([args.bridge, "--config", path], stderr=log, stdout=log)
        recorder = Recorder(broker.port)
        recorder.check = check
        end = time.monotonic() + args.minutes * 60
        next_broker = time.monotonic() + random.uniform(40, 80)
        while time.monotonic() < end:
            if bridge.poll() is not None:
                raise RuntimeError(f"the bridge exited with {bridge.returncode}")
            time.sleep(0.05)
            kind = random.choices(["none", "close", "reset", "stall", "flood", "command"],
                                  [60, 2, 2, 2, 1, 33])[0]
            d = random.choice(fleet.devices)
            if kind == "command":
                counts["commands"] += 1
                topic, payload = random.choice([(f"zarvo/f{d.k}/output/0/set", "ON"),
                                                (f"zarvo/f{d.k}/output/1/set", "OFF"),
                                                (f"zarvo/f{d.k}/counter/0/clear", ""),
                                                (f"zarvo/f{d.k}/counters/clear", "")])
                recorder.client.publish(topic, payload)
            elif kind != "none":
                fleet.fault(kind, d)
            if time.monotonic() >= next_broker:
                counts["broker_restarts"] += 1
                broker.kill()
                time.sleep(random.uniform(1, 4))
                broker.start()
                next_broker = time.monotonic() + random.uniform(40, 80)
        time.sleep(5)
    finally:
        if recorder:
            recorder.stop()
        if bridge:
            bb.stop_bridge(bridge)
        broker.kill()
    print(f"devices {args.devices}, {args.minutes:.1f} min; faults: {fleet.counts}; {counts}; "
          f"messages seen {recorder.messages}, counter values published {recorder.published_counters}, "
          f"not answered by the device: {len(recorder.bad)}")
    for topic, payload in recorder.bad[:20]:
        print(f"  NOT ANSWERED: {topic} = {payload}")
    return 1 if recorder.bad else 0


if __name__ == "__main__":
    sys.exit(main())
