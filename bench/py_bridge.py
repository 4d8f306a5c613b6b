#!/usr/bin/python3
"""The bridge a user would write: Python asyncio streams and paho-mqtt.

The comparison for zarvo-bridge in scripts/bench.sh: the same config file
(bridge.toml, read with tomllib), the same topics (retained, on change only),
availability with a last will, /set confirmed by read-back, commands refused
while a device is offline, retained commands ignored. No discovery, no TLS.
    /usr/bin/python3 bench/py_bridge.py --config FILE
"""

import argparse
import asyncio
import resource
import signal
import sys
import tomllib

import paho.mqtt.client as mqtt

REQUESTS = {
    "outputs": "GET /output?PW={pw}&",
    "inputs": "GET /input?PW={pw}&",
    "counters": "GET /counter?PW={pw}&",
}
TIMEOUT_S = 5.0


def log(text):
    print("py-bridge: " + text, file=sys.stderr, flush=True)


class Device:
    def __init__(self, bridge, conf):
        self.bridge = bridge
        self.id = conf["id"]
        self.host = conf["host"]
        self.port = conf.get("port", 80)
        self.interval = conf.get("interval_ms", 1000) / 1000.0
        self.password = ""
        if "password_file" in conf:
            with open(conf["password_file"]) as f:
                self.password = f.readline().rstrip("\r\n")
        self.commands = asyncio.Queue()
        self.online = False
        self.reader = self.writer = None
        self.buffer = b""

    def topic(self, sub):
        return f"{self.bridge.base}/{self.id}/{sub}"

    async def ask(self, line):
        # Drop what came before the request, send it, read one reply.
        self.buffer = b""
        self.writer.write(line.encode("latin-1"))
        await self.writer.drain()
        while True:
            for i, b in enumerate(self.buffer):
                if b in (0, 10, 13):
                    reply, self.buffer = self.buffer[:i], self.buffer[i + 1:]
                    if reply:
                        return reply.decode("latin-1")
                    break
            else:
                chunk = await asyncio.wait_for(self.reader.read(4096), TIMEOUT_S)
                if not chunk:
                    raise ConnectionError("closed by the device")
                self.buffer += chunk
                continue

    async def read(self, what):
        expected = {"outputs": "output;", "inputs": "input;", "counters": "counter;"}[what]
        while True:
            reply = await self.ask(REQUESTS[what].format(pw=self.password))
            if reply.startswith(expected):
                return reply[len(expected):]

    def publish(self, sub, value):
        self.bridge.set(self.topic(sub), value)

    async def round(self):
        bits = int(await self.read("outputs"))
        self.publish("output/0", "ON" if bits & 1 else "OFF")
        self.publish("output/1", "ON" if bits & 2 else "OFF")
        bits = int(await self.read("inputs"))
        self.publish("input/0", "ON" if bits & 1 else "OFF")
        self.publish("input/1", "ON" if bits & 2 else "OFF")
        c0, c1 = (await self.read("counters")).split(";")[:2]
        self.publish("counter/0", str(int(c0)))
        self.publish("counter/1", str(int(c1)))

    async def command(self, kind, channel, on):
        if kind == "set":
            state = "ON" if on else "OFF"
            await self.ask(f"GET /outputaccess{channel}?PW={self.password}&State={state}&")
            bits = int(await self.read("outputs"))
            self.publish("output/0", "ON" if bits & 1 else "OFF")
            self.publish("output/1", "ON" if bits & 2 else "OFF")
        else:
            line = f"GET /counterclear{channel}?PW={self.password}&" if kind == "clear" else \
                f"GET /counterclear?PW={self.password}&"
            await self.ask(line)
            c0, c1 = (await self.read("counters")).split(";")[:2]
            self.publish("counter/0", str(int(c0)))
            self.publish("counter/1", str(int(c1)))

    def set_online(self, on):
        if on != self.online:
            self.online = on
            self.publish("availability", "online" if on else "offline")

    async def run(self):
        self.publish("availability", "offline")
        loop = asyncio.get_running_loop()
        while True:
            try:
                self.reader, self.writer = await asyncio.wait_for(
                    asyncio.open_connection(self.host, self.port), 15)
                next_round = loop.time()
                while True:
                    await self.round()
                    self.set_online(True)
                    next_round += self.interval
                    while True:
                        wait = next_round - loop.time()
                        if wait <= 0:
                            break
                        try:
                            kind, channel, on = await asyncio.wait_for(self.commands.get(), wait)
                        except asyncio.TimeoutError:
                            break
                        await self.command(kind, channel, on)
            except (OSError, ConnectionError, asyncio.TimeoutError, ValueError) as e:
                self.set_online(False)
                log(f"device {self.id}: offline: {e or type(e).__name__}")
                while not self.commands.empty():
                    self.commands.get_nowait()
                if self.writer:
                    self.writer.close()
                await asyncio.sleep(1)


class Bridge:
    def __init__(self, conf):
        broker = conf.get("broker", {})
        self.base = conf.get("topics", {}).get("base", "zarvo")
        self.store = {}
        self.connected = False
        self.loop = asyncio.get_running_loop()
        self.client = mqtt.Client(client_id=broker.get("client_id", ""), clean_session=True)
        self.client.will_set(f"{self.base}/bridge/status", "offline", qos=1, retain=True)
        self.client.on_connect = self.on_connect
        self.client.on_disconnect = self.on_disconnect
        self.client.on_message = self.on_message
        self.client.reconnect_delay_set(1, 1)
        self.devices = {d["id"]: Device(self, d) for d in conf.get("device", [])}
        self.set(f"{self.base}/bridge/status", "online")
        self.client.connect_async(broker.get("host", "localhost"), broker.get("port", 1883),
                                  broker.get("keepalive_s", 30))
        self.client.loop_start()  # paho's own thread

    # Called on the asyncio thread; paho's publish is thread-safe.
    def set(self, topic, value):
        if self.store.get(topic) == value:
            return
        self.store[topic] = value
        if self.connected:
            self.client.publish(topic, value, qos=0, retain=True)

    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            log(f"broker refused: {rc}")
            return
        self.connected = True
        for t in ("+/output/+/set", "+/counter/+/clear", "+/counters/clear"):
            client.subscribe(f"{self.base}/{t}")
        self.loop.call_soon_threadsafe(self.republish)

    def republish(self):
        for topic, value in sorted(self.store.items(), key=lambda kv: not kv[0].endswith("status")):
            self.client.publish(topic, value, qos=0, retain=True)

    def on_disconnect(self, client, userdata, rc):
        self.connected = False

    def on_message(self, client, userdata, message):
        self.loop.call_soon_threadsafe(self.command, message.topic, message.payload, message.retain)

    def command(self, topic, payload, retained):
        if retained:
            log(f"ignored: retained message on {topic}")
            return
        parts = topic[len(self.base) + 1:].split("/")
        device = self.devices.get(parts[0])
        if device is None or not device.online:
            log(f"refused: {topic}: offline or unknown")
            return
        if len(parts) == 4 and parts[1] == "output" and parts[3] == "set":
            value = payload.decode("latin-1").upper()
            if value not in ("ON", "OFF"):
                log(f"refused: {topic}: payload")
                return
            device.commands.put_nowait(("set", int(parts[2]), value == "ON"))
        elif len(parts) == 4 and parts[1] == "counter":
            device.commands.put_nowait(("clear", int(parts[2]), False))
        elif len(parts) == 3:
            device.commands.put_nowait(("clearboth", 0, False))

    async def stop(self):
        for d in self.devices.values():
            self.client.publish(d.topic("availability"), "offline", qos=0, retain=True)
        self.client.publish(f"{self.base}/bridge/status", "offline", qos=1, retain=True).wait_for_publish(2)
        self.client.disconnect()
        self.client.loop_stop()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    with open(args.config, "rb") as f:
        conf = tomllib.load(f)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    bridge = Bridge(conf)
    tasks = [asyncio.create_task(d.run()) for d in bridge.devices.values()]
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    for t in tasks:
        t.cancel()
    await bridge.stop()


if __name__ == "__main__":
    asyncio.run(main())
