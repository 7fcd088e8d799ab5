# A misbehaving NTP server for the client's bad-reply tests: one UDP port per behaviour on
# 127.0.0.1, starting at the port given as the first argument. Runs until killed.
import os
import select
import socket
import struct
import sys
import time

NTP_DELTA = 2208988800


def ntp_now():
    t = time.time()
    sec = int(t)
    return ((sec + NTP_DELTA) << 32) | int((t - sec) * (1 << 32))


def reply(kind, req):
    origin = req[40:48]
    now = ntp_now()
    first, stratum, refid, rx, tx = 0x24, 2, b"\x7f\x00\x00\x01", now, now
    if kind == "mode5":
        first = 0x25
    elif kind == "mismatch":
        origin = bytes(b ^ 0xFF for b in origin)
    elif kind == "tx0":
        tx = 0
    elif kind == "backwards":
        tx = rx - (1 << 30)
    elif kind == "rate":
        stratum, refid = 0, b"RATE"
    elif kind == "li3":
        first = 0xE4
    elif kind == "stratum16":
        stratum = 16
    pkt = struct.pack("!BBbbII4sQ8sQQ", first, stratum, 3, -20, 0, 0, refid, now, origin, rx, tx)
    if kind == "short40":
        pkt = pkt[:40]
    return pkt


KINDS = ["good", "mode5", "mismatch", "tx0", "backwards", "rate", "li3", "stratum16", "short40"]


def main():
    base = int(sys.argv[1])
    socks = {}
    for i, kind in enumerate(KINDS):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", base + i))
        socks[s] = kind
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select(list(socks), [], [])
        for s in ready:
            req, addr = s.recvfrom(512)
            if len(req) >= 48:
                s.sendto(reply(socks[s], req), addr)


main()
