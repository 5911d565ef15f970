-- Shell words and whole files for the layer's suites that run commands and
-- look at what they wrote.
local files = {}

-- s as one shell word.
function files.q(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- Whether cmd exited 0, whichever way the host's os.execute reports it.
function files.run(cmd)
  local a, _, c = os.execute(cmd)
  if type(a) == "number" then return a == 0 end
  return a == true and c == 0
end

function files.slurp(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

function files.spit(path, s)
  local f = assert(io.open(path, "wb"))
  f:write(s)
  f:close()
end

-- A new empty directory of its own.
function files.tempdir()
  local name = os.tmpname()
  os.remove(name)
  assert(files.run("mkdir " .. files.q(name)))
  return name
end

return files
