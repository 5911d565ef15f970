-- Shared by the peer suites: Debian's Python running mail_peer.py in a
-- scratch directory with a time bound, files in and out, Lua results back.
local S = {}

local function q(s) return "'" .. s:gsub("'", "'\\''") .. "'" end
S.q = q

local function exit_code(a, _, c)
  if type(a) == "number" then return a >= 256 and math.floor(a / 256) or a end
  return c
end

-- Debian's own interpreter sees Debian's packages (aiosmtpd); another
-- python3 earlier on PATH may not.
local function find_python()
  local f = io.open("/usr/bin/python3", "rb")
  if f then f:close() return "/usr/bin/python3" end
  return "python3"
end
S.python = os.getenv("MORVMIME_PYTHON") or find_python()

function S.slurp(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

function S.spit(path, s)
  local f = assert(io.open(path, "wb"))
  f:write(s)
  f:close()
end

function S.scratch()
  local dir = os.tmpname()
  os.remove(dir)
  assert(exit_code(os.execute("mkdir " .. q(dir))) == 0, "mkdir " .. dir)
  return dir
end

function S.remove(dir) os.execute("rm -rf " .. q(dir)) end

-- Runs mail_peer.py with the words given, at most `seconds` long; raises
-- with Python's error output when it fails.
function S.peer(seconds, ...)
  local words = {}
  for i = 1, select("#", ...) do words[i] = q((select(i, ...))) end
  local err = os.tmpname()
  local cmd = string.format("timeout %d %s tests/peers/mail_peer.py %s 2>%s", seconds,
    q(S.python), table.concat(words, " "), q(err))
  local status = exit_code(os.execute(cmd))
  local text = S.slurp(err)
  os.remove(err)
  if status ~= 0 then error("mail_peer.py " .. table.concat(words, " ") .. " exited " .. tostring(status) .. ":\n" .. text, 2) end
end

-- Runs the morvmime tool on this host (with the build CTest names first on
-- package.cpath) with the words given; raises with its error output unless
-- it exits 0.
function S.morvmime(...)
  local host = os.getenv("MORVMIME_LUA")
    or (type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+"))
  local cpath = os.getenv("MORVMIME_CPATH")
  local words = { q(host) }
  if cpath then words[#words + 1] = "-e " .. q("package.cpath = " .. string.format("%q", cpath) .. " .. ';' .. package.cpath") end
  words[#words + 1] = "bin/morvmime"
  for i = 1, select("#", ...) do words[#words + 1] = q((select(i, ...))) end
  local err = os.tmpname()
  local status = exit_code(os.execute(table.concat(words, " ") .. " 2>" .. q(err)))
  local text = S.slurp(err)
  os.remove(err)
  if status ~= 0 then error("morvmime exited " .. tostring(status) .. ": " .. text, 2) end
end

-- The table a Lua chunk written by mail_peer.py returns.
function S.result(path)
  local chunk = assert((loadstring or load)(S.slurp(path), "=" .. path))
  return chunk()
end

-- A seed for the random cases: MORVMIME_SEED repeats a run; failures name it.
function S.seed()
  local seed = tonumber(os.getenv("MORVMIME_SEED") or "") or os.time()
  math.randomseed(seed)
  return seed
end

-- A short printable picture of bytes for failure messages.
function S.show(s)
  if s == nil then return "nil" end
  local shown = s:sub(1, 60):gsub("[^\32-\126]", function(c) return string.format("\\%03d", c:byte()) end)
  return string.format("%d bytes %q%s", #s, shown, #s > 60 and "..." or "")
end

-- The first position where two strings differ, for failure messages.
function S.diff(a, b)
  if a == b then return "equal" end
  if type(a) ~= "string" or type(b) ~= "string" then return tostring(a) .. " vs " .. tostring(b) end
  local i = 1
  while i <= #a and a:byte(i) == b:byte(i) do i = i + 1 end
  return string.format("differ at byte %d of %d/%d: %s vs %s", i, #a, #b,
    S.show(a:sub(i, i + 20)), S.show(b:sub(i, i + 20)))
end

return S
