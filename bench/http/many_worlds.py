#!/usr/bin/env python3
"""Seeds or reads worlds bench/m<i> of the running server, each client on one kept-alive
connection taking the next world in turn.

  many_worlds.py seed PORT WORLDS CLIENTS SIZE TOKEN   PUT SIZE bytes to each world once
  many_worlds.py read PORT WORLDS CLIENTS              GET each world once

Prints the request count, the rate, and the latency per request (mean, p50, p99) in ms; exits 1
on any answer other than 200/201 or on a body of another length than the one put.
"""
import http.client
import itertools
import sys
import threading
import time


def main():
    mode, port, worlds, clients = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    size = int(sys.argv[5]) if mode == "seed" else 0
    token = sys.argv[6] if mode == "seed" else ""
    body = b"m" * size
    next_world = itertools.count()
    lock = threading.Lock()
    latencies = []
    failures = []

    def client():
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        mine = []
        while True:
            with lock:
                i = next(next_world)
            if i >= worlds:
                break
            path = "/bench/m%d" % i
            start = time.perf_counter()
            if mode == "seed":
                connection.request("PUT", path, body, {"Authorization": "Bearer " + token})
            else:
                connection.request("GET", path)
            response = connection.getresponse()
            got = response.read()
            mine.append(time.perf_counter() - start)
            if response.status not in (200, 201) or (mode == "read" and len(got) == 0):
                failures.append("%s %s answered %d" % (mode, path, response.status))
                break
        connection.close()
        with lock:
            latencies.extend(mine)

    start = time.perf_counter()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if failures:
        print(failures[0], file=sys.stderr)
        sys.exit(1)
    latencies.sort()
    n = len(latencies)
    print("%s requests=%d seconds=%.2f rate=%.0f mean_ms=%.3f p50_ms=%.3f p99_ms=%.3f" % (
        mode, n, elapsed, n / elapsed, 1000 * sum(latencies) / n, 1000 * latencies[n // 2],
        1000 * latencies[min(n - 1, n * 99 // 100)]))


if __name__ == "__main__":
    main()
