#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/):
a few small valid inputs each, in the record format of fuzz_common.h.
Run from anywhere; it rewrites the seed_* files only."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
KEY_TABLE = bytes.fromhex("5510baa23ce57787e0c8bd221d69f441a82e23e4a24f1c590e58ad6e4e602c57")
DELTA = 0xCB7592F3
M = 0xFFFFFFFF
# A fixed send time keeps the seeds the same from one run of this script to the next.
NOW = 1767225600

MSG = dict(PROBE=0x1000, PROBE_REPLY=0x1001, SERVER_LIST_REQUEST=0x1002, SERVER_LIST=0x1003, NAT_PROBE=0x1004,
           REGISTER=0x1007, REGISTER_REPLY=0x1008, KEEPALIVE=0x1009, KEEPALIVE_REPLY=0x1010, LINK_REQUEST=0x1013,
           LINK_ANSWER=0x1015, PEER_PROBE=0x2000, PEER_PROBE_REPLY=0x2001, PEER_KEEPALIVE=0x2002,
           PEER_KEEPALIVE_ECHO=0x2003, PEER_CLOSE=0x2004)
FRAME = dict(PROBE=0x2005, PROBE_REPLY=0x2006, DATA=0x2007, POLL=0x2008, ACK=0x2009, DATAGRAM=0x2010)
TUN = dict(AUTH_REQUEST=0x1010, AUTH_REPLY=0x1011, FRAME=0x1012, READY=0x1013, ROUTES=0x1014)


def encode(buf, key):
    k0, k1, k2, k3 = struct.unpack(">4I", key[:16])
    buf = bytearray(buf) + bytes(-len(buf) % 8)
    for off in range(0, len(buf), 8):
        v0, v1 = struct.unpack(">2I", buf[off:off + 8])
        s = 0
        for _ in range(8):
            s = (s + DELTA) & M
            v0 = (v0 + ((((v1 << 4) & M) + k0) ^ (v1 + s) ^ ((v1 >> 5) + k1))) & M
            v1 = (v1 + ((((v0 << 4) & M) + k2) ^ (v0 + s) ^ ((v0 >> 5) + k3))) & M
        buf[off:off + 8] = struct.pack(">2I", v0, v1)
    return bytes(buf)


def control(msg_type, text=None, seq=1):
    head = bytearray(struct.pack(">BBHIII", 0x56, 1, msg_type, NOW, 0, seq))
    payload = b"" if text is None else encode(text.encode() + b"\0", bytes(head[:16]))
    return bytes(head) + struct.pack(">HH", len(payload), 0) + payload


def record(flags, msg_type, body):
    if isinstance(body, str):
        body = body.encode()
    return struct.pack(">BHH", flags, msg_type, len(body)) + body


def text(flags, name, body):
    return record(flags, MSG[name], body)


def frame(flags, name, body):
    return record(flags | 1, FRAME[name], body)


def tun_message(msg_type, plain, key):
    body = encode(plain, KEY_TABLE[key - 1:]) if 1 <= key <= 17 and plain else plain + bytes(-len(plain) % 8)
    return struct.pack(">4H", msg_type, key, len(plain), len(body)) + body


def data_frame(seq, payload, final=1, interval=1, tag=0):
    return bytes(8) + struct.pack(">IBBBB", seq, final, 0, interval, tag) + payload


SEEDS = {
    "control": [
        control(MSG["PROBE"]),
        control(MSG["PROBE_REPLY"], "127.0.0.1:4000"),
        control(MSG["KEEPALIVE_REPLY"], "1|30|0"),
        control(MSG["LINK_ANSWER"], "1|7"),
    ],
    "server": [
        b"\x00" + text(0, "SERVER_LIST", "127.0.0.1|127.0.0.2,::1") + text(0, "PROBE_REPLY", "127.0.0.1:4000")
        + text(0x10, "PROBE_REPLY", "127.0.0.1:4001"),
        b"\x01" + text(0, "REGISTER_REPLY", "1|8|300|0-0|0|0|0") + text(0, "KEEPALIVE_REPLY", "1|30|200"),
        b"\x10" + text(0, "LINK_ANSWER", "1|1")
        + text(0, "LINK_REQUEST", "me|1|peer|9|130|1|10.0.0.2|5000|127.0.0.1:5000|127.0.0.1:5001|")
        + text(0, "LINK_REQUEST", "me|0|other|4|130|1|10.0.0.3|5001|127.0.0.1:6000||"),
        b"\x0c" + text(0x20, "PROBE_REPLY", "::1-4000") + record(1, 0, control(MSG["LINK_ANSWER"], "0|1")),
    ],
    "peer": [
        b"\x00" + text(0, "PEER_PROBE", "me|7|peer|9|1|2|127.0.0.1|5000")
        + text(0x10, "PEER_PROBE_REPLY", "me|7|peer|9|1|%d|0|2|127.0.0.1|0" % NOW),
        b"\x01" + text(0, "PEER_KEEPALIVE", "40|10|1") + text(0, "PEER_KEEPALIVE_ECHO", "")
        + text(0x20, "PEER_KEEPALIVE", "40|10|1") + text(0, "PEER_CLOSE", ""),
        b"\x09" + text(0x20, "PEER_PROBE_REPLY", "me|7|peer|9|12|%d|0|4|127.0.0.1|5000" % NOW)
        + text(0, "LINK_ANSWER", "1|7")
        + text(0, "LINK_REQUEST", "me|7|peer|9|130|1|10.0.0.2|5000|127.0.0.1:5000||"),
    ],
    "frames": [
        b"\x01\x10\x3f" + frame(0, "DATA", data_frame(1, b"hello")) + frame(0x40, "DATA", data_frame(2, b"world"))
        + frame(0, "ACK", bytes(4) + struct.pack(">HHII", 40, 0, 1, 0)),
        b"\x01\x20\x7f" + frame(0, "ACK", bytes(4) + struct.pack(">HHII", 40, 1, 3, 0) + struct.pack(">I", 2))
        + frame(0, "POLL", bytes(4) + struct.pack(">III", 3, 1, 0) + bytes(4))
        + frame(0, "DATA", data_frame(3, b"x" * 100, final=0)) + frame(0xc0, "DATA", data_frame(1, b"y" * 40)),
        b"\x01\x00\x00" + frame(0, "PROBE", bytes(16) + bytes(100))
        + frame(0, "PROBE_REPLY", bytes(4) + struct.pack(">H", 1200) + bytes(10))
        + frame(0, "DATAGRAM", bytes(8) + b"frame payload"),
    ],
    "service": [
        text(0, "SERVER_LIST_REQUEST", "1") + record(8, MSG["PROBE"], b"")
        + text(0, "NAT_PROBE", "127.0.0.9|8888|1"),
        text(0, "REGISTER", "gw1") + text(0, "KEEPALIVE", "gw1|130|1|2|0|0")
        + text(0x40, "KEEPALIVE", "cli|130|1|2|0|1")
        + text(0x50, "LINK_REQUEST", "gw1|0|cli|3|130|1|10.0.0.2|5000||")
        + text(0x10, "LINK_REQUEST", "cli|3|gw1|8|130|1|10.0.0.9|6000||"),
        text(0, "REGISTER", "a") + text(0x10, "REGISTER", "b") + text(0x20, "REGISTER", "c")
        + text(0x30, "REGISTER", "d") + text(0x40, "REGISTER", "e") + text(0x10, "REGISTER", "a"),
    ],
    "tunnel": [
        b"\x00" + tun_message(TUN["ROUTES"], b"10.0.0.0|255.0.0.0\n192.168.1.0|255.255.255.0\n", 3),
        b"\x01" + tun_message(TUN["AUTH_REPLY"], struct.pack(">ii", 1, 1400) + b"10.99.0.10".ljust(16, b"\0")
                              + b"255.255.255.0".ljust(16, b"\0") + bytes(48) + bytes(6), 5)
        + tun_message(TUN["READY"], b"", 0) + tun_message(TUN["FRAME"], bytes(60), 17),
        b"\x02" + b"10.1.0.0|255.255.0.0\n172.16.0.0|255.240.0.0\n",
    ],
    "gateway": [
        b"10.99.0.10-10.99.0.250\nalice\nbob\ncarol",
        b"10.0.0.0/24\nalice:$y$j9T$abc$def\n#comment\nbob:x\r\n",
        b"192.168.0.0/30\n" + b"".join(bytes([op, port]) + mac for op, port, mac in [
            (0, 1, b"\x02\x00\x00\x00\x00\x01"), (1, 0, b"\x02\x00\x00\x00\x00\x01"),
            (0, 2, b"\x02\x00\x00\x00\x00\x02"), (3, 200, bytes(6)), (1, 0, b"\x02\x00\x00\x00\x00\x02"),
            (2, 1, bytes(6)), (1, 0, b"\xff" * 6)]),
    ],
    "device_list": [
        "GW-0001|alice|secret|Office\nGW-0002|bob|pw|Home\n\0".encode("utf-16-le"),
        "GW-0003|carol|x\nbroken line\nGW-0004|dave|y|caf\u00e9 \U0001f600\n".encode("utf-16-le"),
    ],
}

for target, seeds in SEEDS.items():
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        if f.startswith("seed_"):
            os.remove(os.path.join(d, f))
    for i, s in enumerate(seeds):
        with open(os.path.join(d, "seed_%d" % (i + 1)), "wb") as out:
            out.write(s)
    print(target, len(seeds))
