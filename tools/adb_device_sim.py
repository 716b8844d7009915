#!/usr/bin/env python3
"""A simulated phone for the real adb server to connect to (adb connect 127.0.0.1:PORT).

It speaks the device side of the ADB transport protocol over TCP: it answers the server's
CNXN with its own, which puts the device in the "device" state, and then serves streams
(OPEN, OKAY, WRTE, CLSE) for the services the PC client uses:
  tcp:4081 (any tcp:N)  relayed to 127.0.0.1:RELAY_PORT when --relay is given
  shell:COMMAND         the command is recorded; answers with a line of output
  jdwp                  answers with one list of process ids and stays open
Every other service is refused with CLSE.

The simulator reports to a control connection that the test (or demo) listens on:
  port N                       its transport port, once it listens
  cnxn VERSION MAXDATA BANNER  the server's CNXN (version as 8 hex digits)
  open SERVICE                 every stream the server opens
  shell COMMAND                every shell command
  relay-open / relay-close     the relayed connection's life
It exits when the control connection closes, on "quit", or after --lifetime seconds.
The only control command is "quit".
"""

import argparse
import selectors
import socket
import struct
import sys
import time

A_SYNC = 0x434E5953
A_CNXN = 0x4E584E43
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
A_AUTH = 0x48545541

DEVICE_VERSION = 0x01000001
DEVICE_MAXDATA = 256 * 1024
BANNER = (b"device::ro.product.name=tethersim;ro.product.model=TetherSim;"
          b"ro.product.device=tethersim;features=cmd\0")
HEADER = struct.Struct("<6I")


def packet(command, arg0, arg1, payload=b""):
    checksum = sum(payload) & 0xFFFFFFFF
    return HEADER.pack(command, arg0, arg1, len(payload), checksum,
                       command ^ 0xFFFFFFFF) + payload


class Stream:
    """One open stream: local id (ours) and remote id (the server's)."""

    def __init__(self, transport, local_id, remote_id, service):
        self.transport = transport
        self.local_id = local_id
        self.remote_id = remote_id
        self.service = service
        self.queue = []          # payloads waiting for the server's OKAY
        self.waiting = False     # one WRTE is unacknowledged
        self.close_after = False  # close once the queue is drained
        self.relay = None
        self.closed = False

    def write(self, data):
        limit = min(self.transport.maxdata, DEVICE_MAXDATA)
        for i in range(0, len(data), limit):
            self.queue.append(data[i:i + limit])
        self.pump()

    def pump(self):
        if self.closed:
            return
        if not self.waiting and self.queue:
            self.transport.send(packet(A_WRTE, self.local_id, self.remote_id, self.queue.pop(0)))
            self.waiting = True
        elif not self.waiting and self.close_after:
            self.close()

    def acknowledged(self):
        self.waiting = False
        self.pump()

    def finish(self):
        self.close_after = True
        self.pump()

    def close(self, tell_server=True):
        if self.closed:
            return
        self.closed = True
        if tell_server:
            self.transport.send(packet(A_CLSE, self.local_id, self.remote_id))
        if self.relay is not None:
            self.transport.sim.drop_relay(self.relay)
            self.relay = None
            self.transport.sim.report("relay-close")
        self.transport.streams.pop(self.local_id, None)


class Transport:
    """One connection from the adb server."""

    def __init__(self, sim, sock):
        self.sim = sim
        self.sock = sock
        self.inbox = b""
        self.outbox = b""
        self.maxdata = 4096
        self.streams = {}
        self.next_id = 1
        self.online = False

    def send(self, data):
        self.outbox += data
        self.sim.want_write(self)

    def feed(self, data):
        self.inbox += data
        while len(self.inbox) >= HEADER.size:
            command, arg0, arg1, length, _, magic = HEADER.unpack_from(self.inbox)
            if magic != command ^ 0xFFFFFFFF or length > 16 * 1024 * 1024:
                raise ValueError("bad packet header")
            if len(self.inbox) < HEADER.size + length:
                return
            payload = self.inbox[HEADER.size:HEADER.size + length]
            self.inbox = self.inbox[HEADER.size + length:]
            self.handle(command, arg0, arg1, payload)

    def handle(self, command, arg0, arg1, payload):
        if command == A_CNXN:
            self.maxdata = arg1
            banner = payload.rstrip(b"\0").decode("latin-1")
            self.sim.report("cnxn %08x %d %s" % (arg0, arg1, banner))
            self.send(packet(A_CNXN, DEVICE_VERSION, DEVICE_MAXDATA, BANNER))
            self.online = True
        elif command == A_OPEN:
            service = payload.rstrip(b"\0").decode("latin-1")
            self.sim.report("open " + service)
            self.open(arg0, service)
        elif command == A_OKAY:
            stream = self.streams.get(arg1)
            if stream is not None:
                stream.acknowledged()
        elif command == A_WRTE:
            stream = self.streams.get(arg1)
            if stream is None:
                return
            self.send(packet(A_OKAY, stream.local_id, stream.remote_id))
            if stream.relay is not None:
                self.sim.relay_send(stream.relay, payload)
        elif command == A_CLSE:
            stream = self.streams.get(arg1)
            if stream is not None:
                stream.close(tell_server=False)
        # SYNC and AUTH do not come from a server whose device asked for no key.

    def open(self, remote_id, service):
        local_id = self.next_id
        self.next_id += 1
        stream = Stream(self, local_id, remote_id, service)
        if service.startswith("tcp:") and self.sim.relay_port:
            relay = self.sim.open_relay(stream)
            if relay is None:
                self.send(packet(A_CLSE, 0, remote_id))
                return
            self.streams[local_id] = stream
            self.send(packet(A_OKAY, local_id, remote_id))
        elif service.startswith("shell:") or service.startswith("shell,"):
            command = service.split(":", 1)[1]
            self.sim.report("shell " + command)
            self.streams[local_id] = stream
            self.send(packet(A_OKAY, local_id, remote_id))
            stream.write(("tethersim: " + command + "\n").encode("latin-1"))
            stream.finish()
        elif service == "jdwp":
            self.streams[local_id] = stream
            self.send(packet(A_OKAY, local_id, remote_id))
            pids = b"4242\n"
            stream.write(b"%04x" % len(pids) + pids)
        else:
            self.sim.report("refused " + service)
            self.send(packet(A_CLSE, 0, remote_id))

    def close(self):
        for stream in list(self.streams.values()):
            stream.close(tell_server=False)


class Simulator:
    def __init__(self, control_port, relay_port, lifetime):
        self.selector = selectors.DefaultSelector()
        self.relay_port = relay_port
        self.deadline = time.monotonic() + lifetime
        self.control = socket.create_connection(("127.0.0.1", control_port))
        self.control_inbox = b""
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.transports = {}  # socket -> Transport
        self.relays = {}      # socket -> Stream
        self.selector.register(self.control, selectors.EVENT_READ, "control")
        self.selector.register(self.listener, selectors.EVENT_READ, "listener")
        self.report("port %d" % self.listener.getsockname()[1])

    def report(self, line):
        try:
            self.control.sendall((line + "\n").encode("latin-1"))
        except OSError:
            pass

    def want_write(self, transport):
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if transport.outbox else 0)
        self.selector.modify(transport.sock, events, transport)

    def drop_transport(self, transport):
        transport.close()
        self.selector.unregister(transport.sock)
        transport.sock.close()
        del self.transports[transport.sock]

    def open_relay(self, stream):
        try:
            sock = socket.create_connection(("127.0.0.1", self.relay_port), timeout=5)
        except OSError:
            return None
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stream.relay = sock
        self.relays[sock] = stream
        self.selector.register(sock, selectors.EVENT_READ, "relay")
        self.report("relay-open")
        return sock

    def relay_send(self, sock, data):
        sock.setblocking(True)
        try:
            sock.sendall(data)
        except OSError:
            pass
        sock.setblocking(False)

    def drop_relay(self, sock):
        if sock in self.relays:
            self.selector.unregister(sock)
            del self.relays[sock]
            sock.close()

    def on_control(self):
        try:
            data = self.control.recv(4096)
        except OSError:
            return False
        if not data:
            return False
        self.control_inbox += data
        while b"\n" in self.control_inbox:
            line, self.control_inbox = self.control_inbox.split(b"\n", 1)
            line = line.strip()
            if line == b"quit":
                return False
        return True

    def run(self):
        while True:
            left = self.deadline - time.monotonic()
            if left <= 0:
                return
            for key, events in self.selector.select(timeout=min(left, 1.0)):
                tag = key.data
                if tag == "control":
                    if not self.on_control():
                        return
                elif tag == "listener":
                    sock, _ = self.listener.accept()
                    sock.setblocking(False)
                    # Each packet leaves at once, as on a USB link; with Nagle's wait a
                    # reply behind an unacknowledged OKAY would sit out the peer's delayed
                    # acknowledgement.
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    transport = Transport(self, sock)
                    self.transports[sock] = transport
                    self.selector.register(sock, selectors.EVENT_READ, transport)
                elif tag == "relay":
                    stream = self.relays.get(key.fileobj)
                    if stream is None:
                        continue
                    try:
                        data = key.fileobj.recv(65536)
                    except OSError:
                        data = b""
                    if data:
                        stream.write(data)
                    else:
                        self.drop_relay(key.fileobj)
                        stream.relay = None
                        self.report("relay-close")
                        stream.finish()
                else:
                    transport = tag
                    if transport.sock not in self.transports:
                        continue
                    try:
                        if events & selectors.EVENT_WRITE and transport.outbox:
                            sent = transport.sock.send(transport.outbox)
                            transport.outbox = transport.outbox[sent:]
                            self.want_write(transport)
                        if events & selectors.EVENT_READ:
                            data = transport.sock.recv(65536)
                            if not data:
                                raise ConnectionError("closed by the server")
                            transport.feed(data)
                    except (OSError, ValueError):
                        self.drop_transport(transport)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control", type=int, required=True,
                        help="port on 127.0.0.1 where the controlling test listens")
    parser.add_argument("--relay", type=int, default=0,
                        help="port on 127.0.0.1 that tcp: streams are relayed to")
    parser.add_argument("--lifetime", type=float, default=300.0,
                        help="seconds after which the simulator ends by itself")
    args = parser.parse_args()
    # Standard streams may be lost (started from Wine); nothing is written to them.
    try:
        sim = Simulator(args.control, args.relay, args.lifetime)
    except OSError as error:
        sys.stderr.write("adb_device_sim: %s\n" % error)
        return 1
    sim.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
