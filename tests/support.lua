-- Shared helpers for the busted suites. Every suite runs on every host
-- (5.1 to 5.4, LuaJIT), so nothing here may use syntax or library calls
-- that one of them lacks.
local support = {}

local unpack = table.unpack or unpack
support.unpack = unpack

-- Path of the module under test: CTest names it, otherwise the first
-- morvostrandmime.so on package.cpath.
function support.module_path()
  local path = os.getenv("MIME_MODULE")
  if path and path ~= "" then return path end
  for template in package.cpath:gmatch("[^;]+") do
    local candidate = template:gsub("%?", "morvostrandmime")
    local f = io.open(candidate, "rb")
    if f then f:close() return candidate end
  end
  error("morvostrandmime.so not found on package.cpath")
end

-- The entry point itself, as package.loadlib gives it.
function support.opener(path)
  local open, err = package.loadlib(path or support.module_path(), "luaopen_morvostrandmime")
  assert(open, err)
  return open
end

-- Runs fn with the global mime and package.loaded.mime saved, and puts
-- them back afterwards even when fn fails.
function support.preserving_globals(fn)
  local saved_mime, saved_loaded = rawget(_G, "mime"), package.loaded.mime
  local saved_package = rawget(_G, "package")
  local ok, err = pcall(fn)
  rawset(_G, "package", saved_package)
  rawset(_G, "mime", saved_mime)
  package.loaded.mime = saved_loaded
  if not ok then error(err, 0) end
end

-- A fresh mime table from the module at path (the one under test by default).
function support.fresh(path)
  local t
  support.preserving_globals(function()
    rawset(_G, "mime", nil)
    t = support.opener(path)()
  end)
  return t
end

-- The reference build that runs every byte through its per-byte step, or
-- nil when CTest did not name one (or it is the module under test).
function support.plain()
  local path = os.getenv("MIME_PLAIN_MODULE")
  if not path or path == "" or path == support.module_path() then return nil end
  return support.fresh(path)
end

-- Readable rendering of a byte string for failure messages.
function support.show(s)
  if s == nil then return "nil" end
  return '"' .. (s:gsub("[^\32-\126]", function(c) return ("\\%d"):format(c:byte()) end)) .. '"'
end

-- Asserts that got is the byte string (or nil) want, showing both readably.
-- (The assert of the suites is busted's, which a required module must ask for.)
function support.same(label, want, got)
  require("luassert").are.equal(support.show(want), support.show(got), label)
end

-- Its arguments, after checking that there are exactly two: every call of
-- a filter returns two values.
function support.two(...)
  local n = select("#", ...)
  if n ~= 2 then error("expected 2 results, got " .. n, 2) end
  return ...
end

-- A function's results with their count, nils included.
function support.pack(...) return { n = select("#", ...), ... } end

-- Renders packed results so that 76 and 76.0 differ on hosts with integers.
function support.render(r)
  local t = {}
  for i = 1, r.n do
    local v = r[i]
    t[i] = type(v) == "string" and support.show(v) or tostring(v)
  end
  return "(" .. table.concat(t, ", ") .. ")"
end

-- Deterministic pseudo-random numbers, the same on every host.
function support.rng(seed)
  local state = seed % 2147483647
  if state <= 0 then state = state + 2147483646 end
  return function(lo, hi)
    state = (state * 16807) % 2147483647
    return lo + state % (hi - lo + 1)
  end
end

-- A string of n bytes drawn from alphabet (a string), or from all 256 values.
function support.random_bytes(rand, n, alphabet)
  local t = {}
  for i = 1, n do
    if alphabet then
      local k = rand(1, #alphabet)
      t[i] = alphabet:sub(k, k)
    else
      t[i] = string.char(rand(0, 255))
    end
  end
  return table.concat(t)
end

-- Cuts s into pieces of random sizes (empty pieces included).
function support.random_pieces(rand, s, max)
  local pieces, i = {}, 1
  while i <= #s do
    local n = rand(0, max or 8)
    pieces[#pieces + 1] = s:sub(i, i + n - 1)
    i = i + n
  end
  return pieces
end

-- Streams pieces through a codec filter (b64, unb64, qp, unqp) the way a
-- caller does: carry in, next piece, and a final call with the last carry.
function support.stream_codec(f, pieces, ...)
  local out, carry = {}, ""
  for _, piece in ipairs(pieces) do
    local text
    text, carry = f(carry, piece, ...)
    out[#out + 1] = text
  end
  out[#out + 1] = f(carry, nil, ...) or ""
  return table.concat(out)
end

-- Streams pieces through a line filter (wrp, qpwrp, eol, dot) from state;
-- returns the joined output and the state after the last piece.
function support.stream_line(f, state, pieces, ...)
  local out = {}
  for _, piece in ipairs(pieces) do
    local text
    text, state = f(state, piece, ...)
    out[#out + 1] = text
  end
  return table.concat(out), state
end

-- Every way to cut s in two, and in three while s is short (a state that
-- crosses two borders in a row, CR | LF | "." say), empty pieces included.
function support.cuts(s)
  local all = {}
  for i = 0, #s do
    all[#all + 1] = { s:sub(1, i), s:sub(i + 1) }
    if #s <= 12 then
      for j = i, #s do
        all[#all + 1] = { s:sub(1, i), s:sub(i + 1, j), s:sub(j + 1) }
      end
    end
  end
  return all
end

-- Runs fn, which must raise a host argument error, and returns the
-- argument number, the function name the host reports and the reason.
-- Call the filter inside fn as a statement, not `return f(...)`: a tail
-- call loses the name on some hosts.
function support.bad_argument(fn)
  local ok, err = pcall(fn)
  if ok then error("no error raised", 2) end
  local pos, name, reason = tostring(err):match("bad argument #(%d+) to '([^']*)' %((.*)%)")
  if not pos then error("not a host argument error: " .. tostring(err), 2) end
  return tonumber(pos), name, reason
end

-- True when the host named the function fname, bare or as a field
-- (5.3 and 5.4 may say 'mime.wrp' or 'morvostrandmime.wrp').
function support.names(name, fname)
  return name == fname or name:sub(-#fname - 1) == "." .. fname
end

return support
