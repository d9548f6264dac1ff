-- wrk script: every request asks for one random 1 MiB-aligned range of the file.
-- FILE_SIZE (bytes) comes from the environment; the seed is fixed so both servers
-- see the same sequence.
local chunk = 1048576
local size = tonumber(os.getenv("FILE_SIZE"))
local count = math.floor(size / chunk)
local seeded = false

request = function()
  if not seeded then
    math.randomseed(12345)
    seeded = true
  end
  local first = math.random(0, count - 1) * chunk
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + chunk - 1) })
end
