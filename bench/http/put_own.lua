-- PUT of a 1 KiB body, each wrk thread to a world of its own: run with as many threads as
-- connections (-t64 -c64), and thread i writes /bench/w<i> on every request.
local token = os.getenv("BENCH_WRITE_TOKEN") or "bench-write-token"
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("world", threads)
end

function init(args)
  wrk.method = "PUT"
  wrk.path = "/bench/w" .. world
  wrk.headers["Authorization"] = "Bearer " .. token
  wrk.headers["Content-Type"] = "application/octet-stream"
  wrk.body = string.rep("q", 1024)
end

function done(summary, latency, requests)
  io.write(string.format("requests: %d  non-2xx: %d  socket errors: connect %d read %d write %d "
    .. "timeout %d\n", summary.requests, summary.errors.status, summary.errors.connect,
    summary.errors.read, summary.errors.write, summary.errors.timeout))
end
