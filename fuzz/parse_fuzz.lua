-- Random messages through morvmime.parse under random chunking: the parser
-- must never raise, must give the same tree for every split, and its tree
-- must hold together (sizes, offsets, paths). Messages come from a small
-- grammar (nested multiparts, message/rfc822, every transfer encoding,
-- folded and broken headers, boundary-like lines, LF and CRLF) and are then
-- mutated (bytes flipped, cut, lines doubled).
--
--   lua5.4 fuzz/parse_fuzz.lua [SECONDS [SEED]]     default 30 s, seed from time
--
-- On a failure it writes the message to parse-fuzz-failure.eml in the
-- current directory, prints the seed and the reason, and exits with 1.
local here = (arg and arg[0] or ""):match("^(.*)[/\\][^/\\]*$") or "."
package.path = here .. "/../lua/?.lua;" .. package.path
if not package.cpath:find("morvostrandmime", 1, true) then
  local host = type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+")
  package.cpath = here .. "/../build/" .. host .. "/?.so;" .. package.cpath
end
local morvmime = require "morvmime"
local parse = require "morvmime.parse"

local seconds = tonumber(arg[1] or "") or 30
local seed = tonumber(arg[2] or "") or os.time()
math.randomseed(seed)
local random = math.random

local function pick(t) return t[random(#t)] end

local function bytes(n)
  local t = {}
  for i = 1, n do t[i] = string.char(random(0, 255)) end
  return table.concat(t)
end

local words = { "hello", "--", "-", "=", "=3D", "=0D=0A", "From ", ".", "\t", " ", "caf\195\169",
  "\255", "AAAA", "Zm9v", "==", "--b1", "--b2--", ";", "\"", "=?utf-8?q?x?=" }

local function text(eol)
  local t = {}
  for i = 1, random(0, 12) do
    local line = {}
    for k = 1, random(0, 8) do line[k] = pick(words) end
    t[i] = table.concat(line)
  end
  return table.concat(t, eol)
end

local headers = {
  function() return "Subject: " .. text(" ") end,
  function() return "X-Folded: a\n\tb\n c" end,
  function() return "Content-Disposition: attachment; filename*0*=utf-8''a%C3; filename*1=\".t\"" end,
  function() return "Content-Disposition: attachment; filename=\"" .. text("") .. "\"" end,
  function() return "no colon here" end,
  function() return ": no name" end,
  function() return " continuation" end,
  function() return "From x@y Tue" end,
  function() return "X-Long: " .. ("x"):rep(random(0, 3000)) end,
}

local counter = 0
local function part(depth, eol)
  local h = {}
  for i = 1, random(0, 3) do h[i] = pick(headers)() end
  local r = random(10)
  if depth < 5 and r <= 3 then
    counter = counter + 1
    local b = pick{ "b" .. counter, "b1", "b", "b" .. counter .. "x" }
    h[#h + 1] = "Content-Type: multipart/" .. pick{ "mixed", "alternative", "digest" } .. "; boundary=\"" .. b .. "\""
    local t = { table.concat(h, eol), "", text(eol) }
    for _ = 1, random(0, 4) do
      t[#t + 1] = "--" .. b .. pick{ "", " ", "--" }
      t[#t + 1] = part(depth + 1, eol)
    end
    if random() < 0.8 then t[#t + 1] = "--" .. b .. "--" end
    t[#t + 1] = text(eol)
    return table.concat(t, eol)
  elseif depth < 5 and r == 4 then
    h[#h + 1] = "Content-Type: message/rfc822"
    return table.concat(h, eol) .. eol .. eol .. part(depth + 1, eol)
  end
  local enc = pick{ "7bit", "8bit", "binary", "base64", "quoted-printable", "x-weird", "BASE64" }
  h[#h + 1] = "Content-Transfer-Encoding: " .. enc
  local body
  if enc:lower() == "base64" then
    body = morvmime.base64_encode(bytes(random(0, 300)))
    if random() < 0.3 then body = body:sub(1, random(0, #body)) end
  elseif enc == "quoted-printable" then
    body = morvmime.qp_encode(bytes(random(0, 200)))
  else
    body = text(eol)
  end
  if eol == "\n" then body = body:gsub("\r\n", "\n") end
  return table.concat(h, eol) .. eol .. eol .. body
end

local function mutate(s)
  for _ = 1, random(0, 3) do
    local k = random(5)
    local i = random(math.max(#s, 1))
    if k == 1 then s = s:sub(1, i - 1) .. string.char(random(0, 255)) .. s:sub(i + 1)
    elseif k == 2 then s = s:sub(1, i)
    elseif k == 3 then s = s:sub(1, i) .. s:sub(i - random(0, 40), i) .. s:sub(i + 1)
    elseif k == 4 then s = s:sub(1, i) .. pick{ "\n--b1\n", "\r\n--b1--\r\n", "\n\n", "--" } .. s:sub(i + 1)
    end
  end
  return s
end

local function signature(root, data)
  local out = {}
  for _, p in ipairs(parse.walk(root)) do
    assert(p.size == #p.body, p.path .. ": size " .. p.size .. " for a body of " .. #p.body)
    assert(p.path == "1" or p.path:match("^1%.[%d.]*%d$"), "path " .. p.path)
    local d = {}
    for _, x in ipairs(p.defects) do
      assert(x.offset >= 0 and x.offset <= #data, p.path .. ": " .. x.name .. " at " .. x.offset)
      d[#d + 1] = x.name .. "@" .. x.offset
    end
    out[#out + 1] = table.concat({ p.path, p.type, tostring(p.filename), p.body,
      tostring(p.preamble), tostring(p.epilogue), table.concat(d, ",") }, "|")
  end
  return table.concat(out, "\n")
end

local function pieces(data, opts)
  local p = parse.tree(opts)
  local pos = 1
  while pos <= #data do
    local n = random(0, pick{ 3, 17, 200, 5000 })
    p:update(data:sub(pos, pos + n - 1))
    pos = pos + n
  end
  return p:finish()
end

local stop, rounds = os.clock() + seconds, 0
while os.clock() < stop do
  rounds = rounds + 1
  local eol = random() < 0.5 and "\n" or "\r\n"
  local data = mutate(part(1, eol))
  local opts = random() < 0.2 and { nested = true, max_depth = random(1, 4), max_parts = random(1, 6),
    max_header = random(1, 200), max_headers = random(1, 400) } or { nested = random() < 0.5 }
  local ok, err = pcall(function()
    local ref = signature(parse.string(data, opts), data)
    for _ = 1, 4 do
      local got = signature(pieces(data, opts), data)
      if got ~= ref then error("a split gives another tree:\n" .. ref .. "\n---\n" .. got, 0) end
    end
  end)
  if not ok then
    local f = io.open("parse-fuzz-failure.eml", "wb")
    if f then f:write(data); f:close() end
    io.stderr:write("seed ", seed, ", round ", rounds, ": ", tostring(err), "\n")
    os.exit(1)
  end
end
print(string.format("%d messages, seed %d: no failure", rounds, seed))
