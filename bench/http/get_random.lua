-- GET of one of BENCH_WORLDS worlds bench/m<i> (as many_worlds.py seeds them), drawn at random
-- per request.
local worlds = tonumber(os.getenv("BENCH_WORLDS") or "10000")

function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 100000)
end

function request()
  return wrk.format("GET", "/bench/m" .. (math.random(1, worlds) - 1))
end

function done(summary, latency, requests)
  io.write(string.format("non-2xx: %d  socket errors: connect %d read %d write %d timeout %d\n",
    summary.errors.status, summary.errors.connect, summary.errors.read, summary.errors.write,
    summary.errors.timeout))
end
