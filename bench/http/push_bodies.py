#!/usr/bin/env python3
"""PUTs of one large body on many connections at once to 127.0.0.1, each client sending its
whole body whatever the server answers meanwhile (curl stops sending once an answer arrives; a
client that wants to fill the server's memory would not). Prints one line per upload: status
(or "none") and the body bytes the server took before the answer or the connection's end.

  push_bodies.py --port P --count N --bytes B [--token T] [--prefix /home/m] [--seconds 300]
"""
import argparse
import asyncio
import collections
import sys

CHUNK = 256 * 1024


async def one(i, args, chunk, results):
    status = "none"
    sent = 0
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
    except OSError:
        results.append(("connect-failed", 0))
        return
    auth = f"Authorization: Bearer {args.token}\r\n" if args.token else ""
    header = (f"PUT {args.prefix}{i} HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}"
              f"Content-Type: application/octet-stream\r\nContent-Length: {args.bytes}\r\n\r\n")

    async def read_status():
        nonlocal status
        line = await reader.readline()
        if line:
            parts = line.split(b" ", 2)
            status = parts[1].decode() if len(parts) > 1 else "?"

    reading = asyncio.create_task(read_status())
    try:
        writer.write(header.encode())
        while sent < args.bytes:
            piece = chunk[:min(CHUNK, args.bytes - sent)]
            writer.write(piece)
            await writer.drain()
            sent += len(piece)
    except OSError:
        pass
    try:
        await asyncio.wait_for(reading, timeout=args.seconds)
    except (asyncio.TimeoutError, OSError):
        pass
    writer.close()
    results.append((status, sent))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--bytes", type=int, required=True)
    parser.add_argument("--token", default="")
    parser.add_argument("--prefix", default="/home/m")
    parser.add_argument("--seconds", type=float, default=300)
    args = parser.parse_args()
    chunk = bytes(range(256)) * (CHUNK // 256)
    results = []
    await asyncio.wait_for(
        asyncio.gather(*(one(i + 1, args, chunk, results) for i in range(args.count))),
        timeout=args.seconds + 30)
    for status, sent in results:
        print(status, sent)
    counts = collections.Counter(status for status, _ in results)
    sent = sorted(s for _, s in results)
    print(f"push: {dict(counts)} body bytes sent min/median/max "
          f"{sent[0]}/{sent[len(sent) // 2]}/{sent[-1]}", file=sys.stderr)


if __name__ == "__main__":
    asyncio.run(main())
