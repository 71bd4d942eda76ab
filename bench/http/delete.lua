-- Run with one connection per thread (-t N -c N): each thread is one client with a world of its
-- own. BENCH_MODE=cycle alternates PUT (creates the world, 1 KiB) and DELETE of that world;
-- BENCH_MODE=put PUTs 1 KiB to a new world per request, the creating half of the cycle alone.
local write_token = os.getenv("BENCH_WRITE_TOKEN") or "bench-write-token"
local approve_token = os.getenv("BENCH_APPROVE_TOKEN") or "bench-approve-token"
local mode = os.getenv("BENCH_MODE") or "cycle"
local body = string.rep("q", 1024)

local threads = {}
local next_id = 1

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

function init(args)
  n = 0
  created = 0
  deleted = 0
  other = 0
  other_codes = ""
  want_put = true
end

local function put(path)
  return wrk.format("PUT", path, {
    ["Authorization"] = "Bearer " .. write_token,
    ["Content-Type"] = "application/octet-stream",
  }, body)
end

function request()
  n = n + 1
  if mode == "put" then
    return put("/bench/put-" .. id .. "-" .. n)
  end
  local path = "/bench/del-" .. id
  if want_put then return put(path) end
  return wrk.format("DELETE", path, { ["Authorization"] = "Bearer " .. approve_token })
end

-- The next request follows the last answer, not the count of calls: wrk may call request() once
-- more than it sends.
function response(status, headers, body)
  want_put = status ~= 201 and status ~= 200
  if status == 201 then
    created = created + 1
  elseif status == 204 then
    deleted = deleted + 1
  else
    other = other + 1
    if #other_codes < 64 then other_codes = other_codes .. " " .. status end
  end
end

function done(summary, latency, requests)
  local c, d, o, codes = 0, 0, 0, ""
  for _, t in ipairs(threads) do
    c = c + t:get("created")
    d = d + t:get("deleted")
    o = o + t:get("other")
    codes = codes .. t:get("other_codes")
  end
  io.write(string.format("created(201): %d  deleted(204): %d  other: %d (%s )\n", c, d, o, codes))
  io.write(string.format("socket errors: connect %d read %d write %d timeout %d\n",
    summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.timeout))
end
