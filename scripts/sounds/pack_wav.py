#!/usr/bin/env python3
"""Wraps raw little-endian PCM into the RIFF/WAVE layouts of the notification sounds.

join and leave: "fmt " of 18 bytes (extension size 0), then "data".
chat: "JUNK", "bext", a 40-byte "fmt ", two metadata chunks, "data", three metadata chunks.
"""
import struct
import sys


def chunk(tag: bytes, body: bytes) -> bytes:
    assert len(tag) == 4
    padded = body + (b"\0" if len(body) % 2 else b"")
    return tag + struct.pack("<I", len(body)) + padded


def fmt_body(channels: int, rate: int, bits: int, extra: int) -> bytes:
    align = channels * bits // 8
    body = struct.pack("<HHIIHH", 1, channels, rate, rate * align, align, bits)
    return body + struct.pack("<H", 0) + b"\0" * extra


def fixed(text: str, size: int) -> bytes:
    data = text.encode("ascii")[:size]
    return data + b"\0" * (size - len(data))


def bext_body() -> bytes:
    body = (fixed("tavrune chat notification", 256) + fixed("tavrune", 32) +
            fixed("tavrune-sounds-chat", 32) + fixed("2026-01-01", 10) +
            fixed("00:00:00", 8) + struct.pack("<Q", 0) + struct.pack("<H", 1) +
            b"\0" * 64 + b"\0" * 190)
    assert len(body) == 602
    return body


def riff(chunks: list) -> bytes:
    inner = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(inner)) + inner


def main() -> None:
    kind, raw_path, out_path = sys.argv[1:4]
    pcm = open(raw_path, "rb").read()
    if kind in ("join", "leave"):
        data = riff([chunk(b"fmt ", fmt_body(2, 44100, 16, 0)), chunk(b"data", pcm)])
    elif kind == "chat":
        xml = fixed("<tavrune><sound>chat</sound></tavrune>", 214)
        data = riff([
            chunk(b"JUNK", b"\0" * 92),
            chunk(b"bext", bext_body()),
            chunk(b"fmt ", fmt_body(1, 48000, 24, 22)),
            chunk(b"tmpo", fixed("120", 16)),
            chunk(b"iXML", xml),
            chunk(b"data", pcm),
            chunk(b"lvl1", b"\0" * 92),
            chunk(b"umid", b"\0" * 24),
            chunk(b"prv1", b"\0" * 528),
        ])
    else:
        raise SystemExit(f"unknown sound {kind}")
    with open(out_path, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
