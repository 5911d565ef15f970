-- Parsing throughput of morvmime.parse: parse plus decode of every body.
--
--   lua5.4 bench/parse.lua gen DIR        writes DIR/big.eml (100 MiB: a text
--                                         part, a Base64 and a quoted-printable
--                                         attachment) and DIR/mbox (10,000 small
--                                         messages, each after a "From " line)
--   lua5.4 bench/parse.lua big FILE       parses FILE read in 64 KiB chunks
--   lua5.4 bench/parse.lua mbox FILE      parses each message of the mailbox
--
-- big and mbox print one line: CPU seconds (os.clock), decoded bytes, parts,
-- and the peak resident memory in KiB (VmHWM of /proc/self/status).
-- bench/parse.sh runs them on every host and Python's email on the same files.
local here = (arg and arg[0] or ""):match("^(.*)[/\\][^/\\]*$") or "."
package.path = here .. "/../lua/?.lua;" .. package.path
if not package.cpath:find("morvostrandmime", 1, true) then
  local host = type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+")
  package.cpath = here .. "/../build/" .. host .. "/?.so;" .. package.cpath
end
local morvmime = require "morvmime"
local parse = require "morvmime.parse"

local CHUNK = 65536

local function hwm()
  local f = io.open("/proc/self/status", "rb")
  if not f then return 0 end
  local s = f:read("*a")
  f:close()
  return tonumber(s:match("VmHWM:%s*(%d+)")) or 0
end

-- A block of n pseudo-random bytes (a fixed LCG, so every host writes the
-- same files); the big parts are rotations of it.
local function random_block(n, alphabet)
  local t, x = {}, 12345
  local chars = {}
  for i = 0, 255 do chars[i] = string.char(i) end
  for i = 1, n do
    x = (x * 1103515245 + 12345) % 2147483648
    local b = math.floor(x / 65536) % 256
    t[i] = alphabet and alphabet[b % #alphabet + 1] or chars[b]
  end
  return table.concat(t)
end

local function text_block(n)
  local words = { "the", "message", "caf\233", "na\239ve", "=", "parser", "mail", "body", "line",
    "\228\246\252", "header", "boundary", "stream", "a", "of", "to" }
  local t, len, x, col = {}, 0, 7, 0
  while len < n do
    x = (x * 1103515245 + 12345) % 2147483648
    local w = words[math.floor(x / 65536) % #words + 1]
    if col + #w > 70 then
      t[#t + 1] = "\r\n"; len, col = len + 2, 0
    else
      t[#t + 1] = w .. " "; len, col = len + #w + 1, col + #w + 1
    end
  end
  return table.concat(t):sub(1, n)
end

local function rotations(block, count, f, s)
  for i = 1, count do
    local k = (i * 7919) % #block + 1
    f:write(s:update(block:sub(k) .. block:sub(1, k - 1)))
  end
  f:write(s:finish())
end

local function gen(dir)
  local f = assert(io.open(dir .. "/big.eml", "wb"))
  local text = text_block(100000)
  f:write(table.concat({
    "From: bench@example.org", "To: you@example.org", "Subject: =?utf-8?q?a_big_message_=C3=A9?=",
    "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"=_bench_boundary\"", "",
    "--=_bench_boundary", "Content-Type: text/plain; charset=utf-8", "", text,
    "--=_bench_boundary", "Content-Type: application/octet-stream",
    "Content-Transfer-Encoding: base64", "Content-Disposition: attachment; filename=\"data.bin\"", "", "" }, "\r\n"))
  local block = random_block(1048576)
  rotations(block, 49, f, morvmime.base64_encoder())
  f:write(table.concat({ "--=_bench_boundary", "Content-Type: text/plain; charset=iso-8859-1",
    "Content-Transfer-Encoding: quoted-printable", "Content-Disposition: attachment; filename=\"text.txt\"", "", "" }, "\r\n"))
  rotations(text_block(1048576), 27, f, morvmime.qp_encoder())
  f:write("\r\n--=_bench_boundary--\r\n")
  f:close()

  f = assert(io.open(dir .. "/mbox", "wb"))
  local small = random_block(4096)
  for i = 1, 10000 do
    local k = (i * 131) % 3000 + 1
    f:write("From bench@example.org Tue Dec 22 00:00:00 2026\n", table.concat({
      "From: Ann <ann@example.org>", "To: bob@example.org",
      "Subject: =?utf-8?q?message_" .. i .. "_caf=C3=A9?=", "Date: Tue, 22 Dec 2026 00:00:00 +0000",
      "Message-ID: <" .. i .. "@example.org>", "MIME-Version: 1.0",
      "Content-Type: multipart/mixed; boundary=\"b" .. i .. "\"", "",
      "--b" .. i, "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable", "",
      morvmime.qp_encode(text:sub(k, k + 400)),
      "--b" .. i, "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9-" .. i .. ".bin", "",
      morvmime.base64_encode(small:sub(k, k + 900)),
      "--b" .. i .. "--", "" }, "\n"))
  end
  f:close()
end

local function counting()
  local bytes, parts = 0, 0
  return {
    on_body = function(_, data) bytes = bytes + #data end,
    on_part = function() parts = parts + 1 end,
  }, function() return bytes, parts end
end

local function big(path)
  local opts, totals = counting()
  local f = assert(io.open(path, "rb"))
  local t = os.clock()
  local p = parse.parser(opts)
  while true do
    local chunk = f:read(CHUNK)
    if not chunk then break end
    p:update(chunk)
  end
  p:finish()
  local dt = os.clock() - t
  f:close()
  local bytes, parts = totals()
  print(string.format("%.3f %d %d %d", dt, bytes, parts, hwm()))
end

local function mbox(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  local opts, totals = counting()
  local t = os.clock()
  -- each message begins after its "From " line
  local pos, n = 1, #data
  while pos <= n do
    local line_end = data:find("\n", pos, true) or n
    local next_from = data:find("\nFrom ", line_end, true)
    local stop = next_from or n
    local p = parse.parser(opts)
    p:update(data:sub(line_end + 1, stop))
    p:finish()
    pos = stop + 1
  end
  local dt = os.clock() - t
  local bytes, parts = totals()
  print(string.format("%.3f %d %d %d", dt, bytes, parts, hwm()))
end

local mode, target = arg[1], arg[2]
if mode == "gen" and target then gen(target)
elseif mode == "big" and target then big(target)
elseif mode == "mbox" and target then mbox(target)
else
  io.stderr:write("usage: parse.lua gen DIR | big FILE | mbox FILE\n")
  os.exit(2)
end
