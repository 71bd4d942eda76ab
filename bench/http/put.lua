-- PUT of a 1 KiB body to one of 64 worlds, the world chosen at random per request.
-- BENCH_PREFIX ("/bench/w") and BENCH_BODY_BYTES (1024) change the worlds and the body.
local token = os.getenv("BENCH_WRITE_TOKEN") or "bench-write-token"
local worlds = tonumber(os.getenv("BENCH_WORLDS") or "64")
local prefix = os.getenv("BENCH_PREFIX") or "/bench/w"
local body = string.rep("q", tonumber(os.getenv("BENCH_BODY_BYTES") or "1024"))

function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 100000)
end

function request()
  local path = prefix .. math.random(1, worlds)
  return wrk.format("PUT", path, {
    ["Authorization"] = "Bearer " .. token,
    ["Content-Type"] = "application/octet-stream",
  }, body)
end

function done(summary, latency, requests)
  local non2xx = summary.errors.status
  io.write(string.format("requests: %d  non-2xx: %d  socket errors: connect %d read %d write %d "
    .. "timeout %d\n", summary.requests, non2xx, summary.errors.connect, summary.errors.read, summary.errors.write,
    summary.errors.timeout))
end
