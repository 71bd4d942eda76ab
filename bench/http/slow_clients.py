#!/usr/bin/env python3
"""Many slow clients on 127.0.0.1: each sends a request header announcing a body
(Content-Length), then trickles that body one byte at a time, and records when the server
answered it and when the server closed it. Bounded in time: every connection still open after
--seconds is closed by this script.

Prints one progress line a second (connections open, answered, closed by the server) and, at the
end, a summary line beginning "slow:".

  slow_clients.py --port P [--count 5000] [--mode get|put] [--token T] [--interval 20]
                  [--seconds 60] [--length 100000] [--keep-open]

--mode get sends "GET /home/a"; --mode put sends "PUT /home/s<i>" with the write token.
"""
import argparse
import asyncio
import collections
import sys
import time


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Stats:
    def __init__(self):
        self.connected = 0
        self.connect_failed = 0
        self.open = 0
        self.statuses = collections.Counter()
        self.answer_after = []  # seconds from the header sent to the status line
        self.closed_after = []  # seconds from the header sent to the server's close
        self.bytes_sent = []  # body bytes sent before the server closed
        self.held_to_end = 0
        self.write_failed = 0  # the server had closed the socket (reset) when a byte was sent


async def one(i, args, stats, deadline, connect_gate):
    async with connect_gate:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", args.port), timeout=30)
        except (OSError, asyncio.TimeoutError):
            stats.connect_failed += 1
            return
    stats.connected += 1
    stats.open += 1
    if args.mode == "get":
        head = "GET /home/a HTTP/1.1\r\n"
        auth = ""
    else:
        head = f"PUT /home/s{i} HTTP/1.1\r\n"
        auth = f"Authorization: Bearer {args.token}\r\nContent-Type: application/octet-stream\r\n"
    header = (head + "Host: 127.0.0.1\r\n" + auth +
              f"Content-Length: {args.length}\r\n\r\n").encode()
    sent_at = time.monotonic()
    sent = 0
    closed = asyncio.Event()

    async def read_side():
        first = True
        buffer = b""
        try:
            while True:
                data = await reader.read(4096)
                if not data:
                    break
                if first:
                    buffer += data
                    if b"\r\n" in buffer:
                        first = False
                        parts = buffer.split(b" ", 2)
                        stats.statuses[parts[1].decode() if len(parts) > 1 else "?"] += 1
                        stats.answer_after.append(time.monotonic() - sent_at)
        except OSError:
            pass
        if first and buffer == b"":
            stats.statuses["closed unanswered"] += 1
        stats.closed_after.append(time.monotonic() - sent_at)
        stats.bytes_sent.append(sent)
        closed.set()

    try:
        writer.write(header)
        await writer.drain()
    except OSError:
        pass
    reading = asyncio.create_task(read_side())
    while args.keep_open or not closed.is_set():
        wait = min(args.interval, deadline - time.monotonic())
        if wait <= 0:
            break
        if args.keep_open:
            await asyncio.sleep(wait)
        else:
            try:
                await asyncio.wait_for(closed.wait(), timeout=wait)
                break
            except asyncio.TimeoutError:
                pass
        if time.monotonic() >= deadline or sent >= args.length:
            break
        try:
            writer.write(b"q")
            await writer.drain()
            sent += 1
        except OSError:
            stats.write_failed += 1
            await closed.wait()
            break
    if not closed.is_set():
        stats.held_to_end += 1
        reading.cancel()
    stats.open -= 1
    writer.close()


async def report(stats, started, deadline):
    while time.monotonic() < deadline:
        await asyncio.sleep(1)
        print(f"t={time.monotonic() - started:5.1f}s open={stats.open} connected={stats.connected} "
              f"answered={sum(n for s, n in stats.statuses.items() if s.isdigit())} "
              f"closed_by_server={len(stats.closed_after)} connect_failed={stats.connect_failed}",
              flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--mode", choices=("get", "put"), default="get")
    parser.add_argument("--token", default="bench-write-token")
    parser.add_argument("--interval", type=float, default=20)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--length", type=int, default=100000)
    parser.add_argument("--keep-open", action="store_true",
                        help="go on sending after the server's answer or end of stream, until the "
                        "server resets the connection or --seconds pass")
    args = parser.parse_args()
    started = time.monotonic()
    deadline = started + args.seconds
    stats = Stats()
    gate = asyncio.Semaphore(256)  # connects in flight, so the listen backlog is not overrun
    reporter = asyncio.create_task(report(stats, started, deadline))
    await asyncio.gather(*(one(i, args, stats, deadline, gate) for i in range(args.count)))
    reporter.cancel()
    closed = stats.closed_after
    print(f"slow: mode={args.mode} count={args.count} connected={stats.connected} "
          f"connect_failed={stats.connect_failed} answers={dict(stats.statuses)} "
          f"closed_by_server={len(closed)} held_to_end={stats.held_to_end} "
          f"write_failed={stats.write_failed} "
          f"answer_after p50/max={percentile(stats.answer_after, 0.5):.2f}/"
          f"{max(stats.answer_after, default=float('nan')):.2f}s "
          f"closed_after min/p50/p99/max={min(closed, default=float('nan')):.2f}/"
          f"{percentile(closed, 0.5):.2f}/{percentile(closed, 0.99):.2f}/"
          f"{max(closed, default=float('nan')):.2f}s "
          f"body bytes sent before close max={max(stats.bytes_sent, default=0)}", flush=True)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
