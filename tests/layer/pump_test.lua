-- The helper's pump (morvmime_sys.pump), Base64 and quoted-printable, and
-- the tool's commands and compose bodies that go through it: byte for byte
-- what the layer's streams write, and what python3's binascii writes or
-- reads, for inputs of many sizes (around the pump's blocks of 192 KiB and
-- 64 KiB and its step of 1 MiB), line widths, line ends, kinds of junk and
-- escapes at the blocks' edges; the same commands from a copy of bin/ and
-- lua/ without the helper, which stream in Lua; and their failures.
local stream = require "morvmime.stream"
local cli = require "morvmime.cli"
local files = require "tests.layer.files"
local q, run, slurp, spit = files.q, files.run, files.slurp, files.spit

local posix = package.config:sub(1, 1) == "/"
local ok_sys, sys = pcall(require, "morvmime_sys")
if not ok_sys then sys = nil end

local host = os.getenv("MORVMIME_LUA")
  or (type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+"))
local build = type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+")
local cpath = os.getenv("MORVMIME_CPATH") or ("build/" .. build .. "/?.so")

local BLOCK = 3 * 65536 -- the pump's input block for Base64
local QBLOCK = 65536    -- and for quoted-printable
local STEP = 1048576    -- what the tool asks of one step

local scratch = files.tempdir()

local unpack = table.unpack or unpack

-- n bytes of a generator of our own, the same in every run and host.
local function bytes(n, seed)
  local x = seed
  local parts, chunk = {}, {}
  for i = 1, n do
    x = (x * 1103515245 + 12345) % 2147483648
    chunk[#chunk + 1] = math.floor(x / 65536) % 256
    if #chunk == 4096 or i == n then
      parts[#parts + 1] = string.char(unpack(chunk))
      chunk = {}
    end
  end
  return table.concat(parts)
end

-- Runs the pump over the file at path into a new file; returns its bytes.
-- most: the step's size, to cut the input where the tool would not.
-- binary: qp's third argument.
local function pumped(kind, width, data, most, binary)
  local inp, out = scratch .. "/pump.in", scratch .. "/pump.out"
  spit(inp, data)
  local fin, fout = assert(io.open(inp, "rb")), assert(io.open(out, "wb"))
  local p = sys.pump(kind, width, binary)
  local steps = 0
  while true do
    local n, reason, side = p:step(fin, fout, most)
    assert(n, tostring(reason) .. " " .. tostring(side))
    if n == 0 then break end
    steps = steps + 1
  end
  assert.is_true(p:finish(fout))
  fin:close()
  fout:close()
  return slurp(out), steps
end

local SIZES = { 0, 1, 2, 3, 4, 5, 56, 57, 58, 76, 77, 1000,
  BLOCK - 2, BLOCK - 1, BLOCK, BLOCK + 1, BLOCK + 2, 2 * BLOCK - 1, 2 * BLOCK + 4, STEP + 1 }
local WIDTHS = { 0, 1, 2, 3, 4, 5, 76, 77, 1000, 2147483647 }

-- The characters that python3's binascii writes for data, cut into lines
-- of width as base64_encoder does, are checked by one python3 run over
-- the files named in a list: pairs of input and output, with the width.
local function python_check(cases)
  local list = scratch .. "/cases.txt"
  local lines = {}
  for _, c in ipairs(cases) do lines[#lines + 1] = c.kind .. " " .. c.width .. " " .. c.input .. " " .. c.output end
  spit(list, table.concat(lines, "\n") .. "\n")
  local script = scratch .. "/check.py"
  spit(script, [[
import binascii, sys
bad = []
for line in open(sys.argv[1]):
    kind, width, src, dst = line.split()
    width = int(width)
    data, got = open(src, 'rb').read(), open(dst, 'rb').read()
    if kind == 'b64':
        text = binascii.b2a_base64(data, newline=False)
        if width > 0 and text:
            text = b''.join(text[i:i + width] + b'\r\n' for i in range(0, len(text), width))
        if text != got:
            bad.append(line.strip())
    else:
        if binascii.a2b_base64(data) != got:
            bad.append(line.strip())
print('\n'.join(bad) if bad else 'ok')
]])
  local p = io.popen("python3 " .. q(script) .. " " .. q(list))
  local said = p:read("*a")
  p:close()
  return said
end

describe("sys.pump", function()
  if not (posix and sys) then
    it("is for hosts where the helper is built", function() pending("no morvmime_sys here") end)
    return
  end

  it("encodes as base64_encoder does, every size by every width, and as python3's binascii", function()
    local peer = {}
    for i, n in ipairs(SIZES) do
      local data = bytes(n, i)
      local src = scratch .. "/in" .. i
      spit(src, data)
      for _, w in ipairs(WIDTHS) do
        -- the big inputs at the widths that differ in kind only
        if n < BLOCK or w == 0 or w == 76 or w == 77 then
          local got = pumped("b64", w, data)
          assert.is_true(got == stream.base64_encode(data, { width = w }), n .. " bytes at width " .. w)
          if w <= 1000 then
            local dst = scratch .. "/out" .. i .. "-" .. w
            spit(dst, got)
            peer[#peer + 1] = { kind = "b64", width = w, input = src, output = dst }
          end
        end
      end
    end
    assert.are.equal("ok\n", python_check(peer))
  end)

  it("decodes as base64_decoder does, lines of every width, and as python3's binascii", function()
    local peer = {}
    for i, n in ipairs(SIZES) do
      local data = bytes(n, 100 + i)
      for _, w in ipairs { 0, 4, 76, 77, 1000 } do
        local text = stream.base64_encode(data, { width = w })
        local got = pumped("unb64", nil, text)
        assert.is_true(got == data, n .. " bytes at width " .. w)
        if w == 76 then
          local src, dst = scratch .. "/text" .. i, scratch .. "/back" .. i
          spit(src, text)
          spit(dst, got)
          peer[#peer + 1] = { kind = "unb64", width = 0, input = src, output = dst }
        end
      end
    end
    assert.are.equal("ok\n", python_check(peer))
  end)

  -- Junk between the characters: bytes outside the alphabet are skipped
  -- wherever they stand (binascii skips them too, where no "=" is
  -- involved); "=" counts as a digit 0 and ends a group's bytes early,
  -- which only unb64 defines: the streams are the reference there.
  local junk_kinds = {
    { "LF lines", function(t) return (t:gsub("\r\n", "\n")) end, true },
    { "CR CR LF and spaces", function(t) return (t:gsub("\r\n", " \r\r\n")) end, true },
    { "NUL, 8-bit bytes and punctuation every few characters",
      function(t) return (t:gsub("(....)", "%1\0\200!-*")) end, true },
    { "a line end after every character", function(t) return (t:gsub("(.)", "%1\r\n")) end, true },
    { "= after every third character", function(t) return (t:gsub("(...)", "%1=")) end, false },
    { "= at line starts", function(t) return (t:gsub("\r\n", "\r\n=")) end, false },
    { "a partial group at the end", function(t) return t .. "QUJ" end, false },
    { "only junk", function() return string.rep("\r\n!@#$%^&*()", 30000) end, true },
  }
  it("skips junk as base64_decoder does, in every size around the block", function()
    local peer = {}
    for k, j in ipairs(junk_kinds) do
      for i, n in ipairs { 0, 1, 5, 57, BLOCK - 1, BLOCK + 1, 2 * BLOCK + 3 } do
        local text = j[2](stream.base64_encode(bytes(n, k * 10 + i)))
        -- small steps too, so that the pump's carry meets every junk
        for _, most in ipairs { 1, STEP } do
          local got = pumped("unb64", nil, text, most)
          assert.is_true(got == stream.base64_decode(text), j[1] .. ", " .. n .. " bytes, steps of " .. most)
        end
        if j[3] then
          local src, dst = scratch .. "/junk" .. k .. "-" .. i, scratch .. "/unjunk" .. k .. "-" .. i
          spit(src, text)
          spit(dst, stream.base64_decode(text))
          peer[#peer + 1] = { kind = "unb64", width = 0, input = src, output = dst }
        end
      end
    end
    assert.are.equal("ok\n", python_check(peer))
  end)

  it("reports each step's bytes, at least as many as asked but at the end, then refuses more", function()
    for _, most in ipairs { 1, 1000, BLOCK, STEP } do
      local data = bytes(3 * BLOCK + 5, 9)
      spit(scratch .. "/pump.in", data)
      local f = assert(io.open(scratch .. "/pump.in", "rb"))
      local sink = assert(io.open(scratch .. "/pump.out", "wb"))
      local p = sys.pump("b64", 76)
      local counts, total = {}, 0
      while true do
        local n = assert(p:step(f, sink, most))
        counts[#counts + 1] = n
        total = total + n
        if n == 0 then break end
      end
      for i = 1, #counts - 2 do assert.is_true(counts[i] >= most, "step " .. i .. " of " .. most) end
      assert.are.equal(#data, total)
      assert.are.equal(0, p:step(f, sink, most))
      assert.is_true(p:finish(sink))
      assert.has_error(function() p:finish(sink) end, "finish: pump already finished")
      assert.has_error(function() p:step(f, sink) end, "step: pump already finished")
      f:close()
      sink:close()
      assert.is_true(slurp(scratch .. "/pump.out") == stream.base64_encode(data))
    end
  end)

  it("writes to a file of sys.create, after what was written to it before", function()
    local data = bytes(BLOCK + 7, 3)
    local f = assert(sys.create(scratch))
    assert.is_true(f:write("head\r\n"))
    spit(scratch .. "/pump.in", data)
    local fin = assert(io.open(scratch .. "/pump.in", "rb"))
    local p = sys.pump("b64", 76)
    while p:step(fin, f) ~= 0 do end
    assert.is_true(p:finish(f))
    assert.is_true(f:write("tail"))
    fin:close()
    assert.is_true(f:commit(scratch .. "/created"))
    assert.is_true(slurp(scratch .. "/created") == "head\r\n" .. stream.base64_encode(data) .. "tail")
  end)

  for _, c in ipairs {
    { "an unknown kind", function() return sys.pump("uu") end, "bad argument #1" },
    { "a negative width", function() return sys.pump("b64", -1) end, "width out of range" },
    { "a qp width below 4", function() return sys.pump("qp", 3) end, "width out of range" },
    { "a qp width past a C int", function() return sys.pump("qp", 2 ^ 31) end, "width out of range" },
    { "a qp binary flag that is no boolean", function() return sys.pump("qp", 76, 1) end, "bad argument #3" },
    { "a closed input to qp", function()
      local f = assert(io.open(scratch .. "/pump.in", "rb"))
      f:close()
      return sys.pump("qp"):step(f, io.stdout)
    end, "an open io file expected" },
    { "an output to unqp that is no file", function()
      local f = assert(io.open(scratch .. "/pump.in", "rb"))
      return sys.pump("unqp"):step(f, "out")
    end, "an open io file or a file of sys.create expected" },
    { "a closed input", function()
      local f = assert(io.open(scratch .. "/pump.in", "rb"))
      f:close()
      return sys.pump("b64"):step(f, io.stdout)
    end, "an open io file expected" },
    { "an output that is no file", function()
      local f = assert(io.open(scratch .. "/pump.in", "rb"))
      return sys.pump("b64"):step(f, {})
    end, "an open io file or a file of sys.create expected" },
  } do
    it("raises for " .. c[1], function()
      local ok, err = pcall(c[2])
      assert.is_false(ok)
      assert.matches(c[3], tostring(err), 1, true)
    end)
  end

  for _, kind in ipairs { "b64", "qp", "unqp" } do
    it(kind .. " fails with the read side for input it cannot read, with the write side for a full device", function()
      local dir = assert(io.open(scratch, "rb")) -- a directory opens and fails on read
      local n, reason, side = sys.pump(kind):step(dir, io.stdout)
      dir:close()
      assert.is_nil(n)
      assert.are.equal("read", side)
      assert.is_string(reason)
      local full = io.open("/dev/full", "wb")
      if not full then return pending("no /dev/full") end
      spit(scratch .. "/pump.in", bytes(BLOCK, 1))
      local fin = assert(io.open(scratch .. "/pump.in", "rb"))
      n, reason, side = sys.pump(kind):step(fin, full)
      fin:close()
      full:close()
      assert.are.same({ nil, "write" }, { n, side })
      assert.matches("space", reason)
    end)
  end
end)

-- Text for the quoted-printable pump: n bytes of pieces that the generator
-- picks from a kind's table, the same in every run and host.
local function text(n, seed, pieces)
  local x = seed
  local parts, len = {}, 0
  while len < n do
    x = (x * 1103515245 + 12345) % 2147483648
    local piece = pieces[math.floor(x / 65536) % #pieces + 1]
    parts[#parts + 1] = piece
    len = len + #piece
  end
  return table.concat(parts):sub(1, n)
end

local words = { "the ", "quick ", "brown ", "fox ", "jumps ", "over ", "a ", "lazy ", "dog, ", "and ", "then ",
  "mail. ", "Hello ", "world ", "text ", "that ", "lines ", "wraps ", "at ", "seventy-six ", "columns ", "so " }
local function with(extra)
  local t = { unpack(words) }
  for _, e in ipairs(extra) do t[#t + 1] = e end
  return t
end
local TEXT_KINDS = {
  { "mostly plain, LF lines", with { "\n", "\n", "caf\195\169 " } },
  { "CRLF lines", with { "\r\n", "\r\n" } },
  { "CR lines", with { "\r", "\r" } },
  { "mixed line ends", with { "\n", "\r\n", "\r", "\n\r", "\r\r\n", "\n\n" } },
  { "trailing blanks before line ends", with { " \n", "\t\n", " \r\n", "\t\r\n", " \t \n", "  \r", " " } },
  { "escape-dense", { "=", "\t", " ", "\r", "\n", "\r\n", "\0", "\127", "\200", "\255", "=3D", "=\r\n", "==", "a", "~" } },
  { "8-bit words", with { "\195\169t\195\169 ", "na\195\175ve ", "\226\130\172 ", "\n" } },
  { "long lines", with { "x", "y", "\n" } },
}
local QSIZES = { 0, 1, 2, 3, 4, 75, 76, 77, QBLOCK - 2, QBLOCK - 1, QBLOCK, QBLOCK + 1, QBLOCK + 2,
  2 * QBLOCK + 3, STEP + 3 }
local QWIDTHS = { 4, 5, 76, 1000 }

-- Lines of exactly width - 1, width and width + 1 bytes, with an "=", a
-- blank or an 8-bit byte at the end of some: where qpwrp breaks or not.
local function edge_lines(width, seed)
  local lines, x = {}, seed
  for _ = 1, 300 do
    x = (x * 1103515245 + 12345) % 2147483648
    local len = width - 1 + math.floor(x / 65536) % 3
    local last = ({ "", "=", " ", "\t", "\200", "" })[math.floor(x / 4096) % 6 + 1]
    local body = string.rep("w", len - #last) .. last
    lines[#lines + 1] = body .. ((x % 2 == 0) and "\n" or "\r\n")
  end
  return table.concat(lines)
end

-- CRLF text (which eol leaves as it is, so qp's blocks are the reads) with
-- special bytes spliced in at the first five block edges, one offset each
-- from 3 before to 1 after.
local function at_edges(special, seed)
  local t = text(5 * QBLOCK + 100, seed, with { "\r\n" })
  for k = 1, 5 do
    local at = k * QBLOCK + (k - 4) -- the offset of the splice's first byte, 0-based
    t = t:sub(1, at) .. special .. t:sub(at + #special + 1)
  end
  return t
end
local EDGE_SPECIALS = { " \r\n", "\t\r\n", "=", "\r", " ", "\r\n", "  ", "=\r\n", "\200" }
local DECODE_SPECIALS = { "=\r\n", "=41", "=4", "=\r", "=", "\r", "\r\n", "=4g", "\n" }

-- python3's binascii as the peer of the quoted-printable pumps, over files
-- named in a list: "unqp" lines check a2b_qp(output) == expected, "qp"
-- lines write b2a_qp(input, istext=False) to output, for our decoder.
local function python_qp(cases)
  local list = scratch .. "/qpcases.txt"
  local lines = {}
  for _, c in ipairs(cases) do lines[#lines + 1] = c[1] .. " " .. c[2] .. " " .. c[3] end
  spit(list, table.concat(lines, "\n") .. "\n")
  local script = scratch .. "/qpcheck.py"
  spit(script, [[
import binascii, sys
bad = []
for line in open(sys.argv[1]):
    kind, a, b = line.split()
    if kind == 'unqp':
        if binascii.a2b_qp(open(a, 'rb').read()) != open(b, 'rb').read():
            bad.append(line.strip())
    else:
        open(b, 'wb').write(binascii.b2a_qp(open(a, 'rb').read(), istext=False))
print('\n'.join(bad) if bad else 'ok')
]])
  local p = io.popen("python3 " .. q(script) .. " " .. q(list))
  local said = p:read("*a")
  p:close()
  return said
end

-- Plain text in 32-byte windows, which the text-mode pump writes in one
-- pass while the stages would only add CR before LF and soft breaks, with
-- what makes it stop or hand over at every offset of a window: lines of
-- width - 2 to width + 1, blanks before LF, CR, CRLF and the window's end,
-- "=" and 8-bit bytes, CRLF mixed in, lone CRs after runs of LFs of every
-- length (whose pairs eol must count), short and empty lines.
local function window_cases(width)
  local plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&'()*+,-./:;<>?@[]^_`{|}~"
  local function run(n, from) -- n plain bytes, starting at from in the alphabet
    local t, have = {}, 0
    while have < n do
      local k = math.min(#plain - from + 1, n - have)
      t[#t + 1] = plain:sub(from, from + k - 1)
      have, from = have + k, 1
    end
    return table.concat(t)
  end
  local lines_at_width, every_offset = {}, {}
  for len = width - 2, width + 1 do
    for shift = 0, 40 do lines_at_width[#lines_at_width + 1] = run(shift, 1) .. "\n" .. run(len, shift + 1) .. "\n" end
  end
  for off = 0, 65 do
    for _, special in ipairs { " \n", "\t\n", " \r\n", "\t\r\n", " \r", " ", "\t", "  \n", "=", "\200", "\127", "\0",
      "\r", "\r\n", "\n\r", "\n\n\r", "\n", "\n\n", "\n\n\n" } do
      every_offset[#every_offset + 1] = run(off, off % 7 + 1) .. special .. run(70, 3)
    end
  end
  local lf_runs = {}
  for k = 1, 70 do
    for _, after in ipairs { "\r", "\rx", "\r\n", "y" } do
      lf_runs[#lf_runs + 1] = run(k % 40, 5) .. string.rep("\n", k) .. after .. run(50, 9)
    end
  end
  local short = {}
  for k = 0, 5 do short[#short + 1] = run(k, 11) .. "\n" end
  local long = { run(20 * width + 7, 2), run(3 * width, 4) .. "\n" }
  return {
    { "lines of width - 2 to width + 1", table.concat(lines_at_width) },
    { "specials at every offset of a window", table.concat(every_offset) },
    { "runs of LFs before CR", table.concat(lf_runs) },
    { "short and empty lines", string.rep(table.concat(short) .. "\n\n", 40) },
    { "lines longer than the width", table.concat(long) },
    { "LF and CRLF lines, mixed", text(QBLOCK + 5000, width, { run(40, 1) .. "\n", run(70, 2) .. "\r\n", run(7, 3) .. "\n",
      run(33, 4) .. " ", run(31, 5) .. "\n\n" }) },
    { "plain text across blocks, an 8-bit byte now and then", text(3 * QBLOCK + 77, width + 1, with {
      "\n", "\n", "tab\tin ", "\n", "\n", "\n", "\n", "\n", "\n", "\n", "\n", "\n", "\n", "\n", "\n", "\n", "\n", "caf\195\169 " }) },
  }
end
local FAST_WIDTHS = { 32, 33, 34, 40, 76, 1000 }

describe("sys.pump for quoted-printable", function()
  if not (posix and sys) then
    it("is for hosts where the helper is built", function() pending("no morvmime_sys here") end)
    return
  end

  it("encodes as qp_encoder does, every kind of text by size, width and mode; binascii decodes it back", function()
    local peer, n_case = {}, 0
    for k, kind in ipairs(TEXT_KINDS) do
      for i, n in ipairs(QSIZES) do
        local data = text(n, k * 100 + i, kind[2])
        local src = scratch .. "/q" .. k .. "-" .. i
        spit(src, data)
        local crlf = stream.eol_normalize(data)
        for _, w in ipairs(QWIDTHS) do
          -- the big inputs at the widths that differ in kind only
          if n < 2 * QBLOCK or w == 4 or w == 76 then
            for _, binary in ipairs { false, true } do
              local what = kind[1] .. ", " .. n .. " bytes, width " .. w .. (binary and ", binary" or "")
              local got = pumped("qp", w, data, nil, binary)
              assert.is_true(got == stream.qp_encode(data, { width = w, binary = binary }), what)
              -- one block a step: the pump's held bytes meet each edge
              if n > QBLOCK and n < 2 * QBLOCK then
                assert.is_true(pumped("qp", w, data, 1, binary) == got, what .. ", steps of 1")
              end
              local back = pumped("unqp", nil, got)
              assert.is_true(back == (binary and data or crlf), what .. ": decoded back")
              if w == 76 or w == 4 or n < QBLOCK then
                n_case = n_case + 1
                local out, want = scratch .. "/qo" .. n_case, scratch .. "/qw" .. n_case
                spit(out, got)
                spit(want, binary and data or crlf)
                peer[#peer + 1] = { "unqp", out, want }
              end
            end
          end
        end
      end
    end
    assert.are.equal("ok\n", python_qp(peer))
  end)

  it("breaks lines of width - 1, width and width + 1 as qp_encoder does", function()
    for _, w in ipairs(QWIDTHS) do
      local data = edge_lines(w, w)
      for _, binary in ipairs { false, true } do
        assert.is_true(pumped("qp", w, data, nil, binary) == stream.qp_encode(data, { width = w, binary = binary }),
          "width " .. w .. (binary and ", binary" or ""))
      end
    end
  end)

  it("writes plain text in one pass where the stages would, at each edge of a window, line and block", function()
    local peer, n_case = {}, 0
    for _, w in ipairs(FAST_WIDTHS) do
      for _, c in ipairs(window_cases(w)) do
        local data = c[2]
        local want = stream.qp_encode(data, { width = w })
        for _, most in ipairs { 1, STEP } do
          local what = c[1] .. ", width " .. w .. ", steps of " .. most
          assert.is_true(pumped("qp", w, data, most) == want, what)
        end
        -- the same text from a few bytes in, its specials at other offsets of the windows
        for _, cut in ipairs { 1, 7, 31 } do
          local shifted = data:sub(cut + 1)
          assert.is_true(pumped("qp", w, shifted) == stream.qp_encode(shifted, { width = w }),
            c[1] .. ", width " .. w .. ", from byte " .. cut)
        end
        n_case = n_case + 1
        local out, back = scratch .. "/fo" .. n_case, scratch .. "/fw" .. n_case
        spit(out, want)
        spit(back, stream.eol_normalize(data))
        peer[#peer + 1] = { "unqp", out, back }
      end
    end
    assert.are.equal("ok\n", python_qp(peer))
  end)

  it("holds blanks, CRs and escapes at the blocks' edges as the steps hold them", function()
    for s_i, special in ipairs(EDGE_SPECIALS) do
      local data = at_edges(special, s_i)
      for _, most in ipairs { 1, STEP } do
        for _, binary in ipairs { false, true } do
          local what = string.format("%q at the edges, steps of %d%s", special, most, binary and ", binary" or "")
          assert.is_true(pumped("qp", 76, data, most, binary) == stream.qp_encode(data, { binary = binary }), what)
        end
      end
    end
    for s_i, special in ipairs(DECODE_SPECIALS) do
      local data = at_edges(special, 50 + s_i)
      for _, most in ipairs { 1, STEP } do
        assert.is_true(pumped("unqp", nil, data, most) == stream.qp_decode(data),
          string.format("%q at the edges, decoded in steps of %d", special, most))
      end
    end
  end)

  it("decodes as qp_decoder does, text of every kind, and what binascii encodes back to its bytes", function()
    local peer, made = {}, {}
    for k, kind in ipairs(TEXT_KINDS) do
      for i, n in ipairs(QSIZES) do
        local data = text(n, 900 + k * 100 + i, kind[2])
        -- as it stands (raw bytes unqp drops, broken escapes it keeps) and
        -- as quoted-printable with LF lines, as stored mail often has
        for _, t in ipairs { data, (stream.qp_encode(data):gsub("\r\n", "\n")) } do
          for _, most in ipairs { 1, STEP } do
            if most == STEP or (n > QBLOCK and n < 2 * QBLOCK) then
              assert.is_true(pumped("unqp", nil, t, most) == stream.qp_decode(t),
                kind[1] .. ", " .. n .. " bytes, steps of " .. most)
            end
          end
        end
        if n <= 2 * QBLOCK + 3 then
          local src, enc = scratch .. "/pb" .. k .. "-" .. i, scratch .. "/pe" .. k .. "-" .. i
          spit(src, data)
          peer[#peer + 1] = { "qp", src, enc }
          made[#made + 1] = { src, enc, data }
        end
      end
    end
    assert.are.equal("ok\n", python_qp(peer))
    for _, m in ipairs(made) do
      assert.is_true(pumped("unqp", nil, slurp(m[2])) == m[3], m[1] .. ": binascii's encoding decoded")
    end
  end)

  it("writes nothing for empty input, and what an open line or held bytes need at the end", function()
    for _, c in ipairs {
      { "qp", "", false }, { "qp", "", true }, { "unqp", "" },
      { "qp", "a", false }, { "qp", "a ", false }, { "qp", "a\r", true }, { "qp", "a\t", false },
      { "unqp", "=" }, { "unqp", "a=4" }, { "unqp", "a\r" },
    } do
      local data = c[2]
      local want = c[1] == "qp" and stream.qp_encode(data, { binary = c[3] }) or stream.qp_decode(data)
      assert.is_true(pumped(c[1], nil, data, nil, c[3]) == want, string.format("%s of %q", c[1], data))
    end
  end)
end)

describe("ctx.pump_native", function()
  for _, c in ipairs {
    { { "b64", 76 }, "a=b \n", stream.base64_encode },
    { { "unb64" }, "YT1iIAo=\r\n", stream.base64_decode },
    { { "qp", 76, false }, "a=b \n", stream.qp_encode },
    { { "qp", 4, true }, "a=b \n", function(d) return stream.qp_encode(d, { width = 4, binary = true }) end },
    { { "unqp" }, "a=3Db=20\n", stream.qp_decode },
  } do
    it("runs " .. c[1][1] .. " where the helper and both handles are there, and does nothing otherwise", function()
      spit(scratch .. "/ctx.in", c[2])
      local ctx = cli.new_ctx { stdout = { write = function() return true end } }
      local reader = ctx.input(scratch .. "/ctx.in")
      local writer = ctx.output(scratch .. "/ctx.out")
      assert.are.equal(posix and sys ~= nil, ctx.pump_native(reader, writer, c[1], true))
      if posix and sys then assert.are.equal(c[3](c[2]), slurp(scratch .. "/ctx.out")) end
      -- standard output swapped for a table has no handle: the caller streams
      local reader2 = ctx.input(scratch .. "/ctx.in")
      assert.is_false(ctx.pump_native(reader2, ctx.output(nil), c[1], true))
      reader2.close()
    end)
  end
end)

-- The tool as users run it, with the helper (the build's directory) and
-- without it (a copy of bin/ and lua/, package.cpath naming a directory
-- that holds the C module alone).
local with_helper = q(host) .. " -e " .. q("package.cpath = " .. string.format("%q", cpath) .. " .. ';' .. package.cpath")
  .. " bin/morvmime"
local copy, lone = scratch .. "/copy", scratch .. "/lone"
assert(run("mkdir " .. q(copy) .. " " .. q(lone) .. " && cp -R bin lua " .. q(copy)))
local module_file = cpath:gsub("%?", "morvostrandmime")
assert(run("cp " .. q(module_file) .. " " .. q(lone .. "/morvostrandmime.so")))
local without_helper = q(host) .. " -e " .. q("package.cpath = " .. string.format("%q", lone .. "/?.so"))
  .. " " .. q(copy .. "/bin/morvmime")

-- `tool args` with standard input from a file (or a pipe of it): status,
-- stdout, stderr.
local function tool(command, args, input, pipe, stdout)
  local words = {}
  for i, a in ipairs(args) do words[i] = q(a) end
  local out, err = stdout or scratch .. "/stdout", scratch .. "/stderr"
  local cmd = string.format("%s %s %s %s >%s 2>%s",
    pipe and ("cat " .. q(input) .. " |") or "", command, table.concat(words, " "),
    (input and not pipe) and ("<" .. q(input)) or "", q(out), q(err))
  local a, _, c = os.execute(cmd)
  local status = type(a) == "number" and (a >= 256 and math.floor(a / 256) or a) or c
  return status, stdout and "" or slurp(out), slurp(err)
end

local routes = { { "with the helper", with_helper }, { "without it", without_helper } }

describe("the tool's base64 and qp commands", function()
  local inputs = {}
  for i, n in ipairs { 0, 58, BLOCK + 1, STEP + 2 } do
    local path = scratch .. "/data" .. i
    local data = bytes(n, 50 + i)
    spit(path, data)
    inputs[i] = { path = path, data = data, n = n }
  end
  -- and mail text, for quoted-printable's common case
  local mail = text(STEP + 5, 61, TEXT_KINDS[1][2])
  spit(scratch .. "/mail", mail)
  inputs[#inputs + 1] = { path = scratch .. "/mail", data = mail, n = #mail }
  local cases = {
    { { "encode", "base64" }, function(d) return stream.base64_encode(d) end },
    { { "encode", "base64", "-w", "0" }, function(d) return stream.base64_encode(d, { width = 0 }) end },
    { { "encode", "base64", "-w", "5" }, function(d) return stream.base64_encode(d, { width = 5 }) end },
    { { "encode", "base64", "--width=77" }, function(d) return stream.base64_encode(d, { width = 77 }) end },
    { { "decode", "base64" }, function(d) return d end, function(d) return stream.base64_encode(d) end },
    { { "decode", "base64" }, function(d) return stream.base64_decode(stream.base64_encode(d, { width = 64 }):gsub("\r\n", "=\n")) end,
      function(d) return (stream.base64_encode(d, { width = 64 }):gsub("\r\n", "=\n")) end },
    { { "encode", "qp" }, function(d) return stream.qp_encode(d) end },
    { { "encode", "qp", "-w", "4" }, function(d) return stream.qp_encode(d, { width = 4 }) end },
    { { "encode", "qp", "--binary" }, function(d) return stream.qp_encode(d, { binary = true }) end },
    { { "encode", "qp", "-b", "--width=1000" }, function(d) return stream.qp_encode(d, { width = 1000, binary = true }) end },
    { { "decode", "qp" }, function(d) return d end, function(d) return stream.qp_encode(d, { binary = true }) end },
    { { "decode", "qp" }, function(d) return stream.qp_decode(d) end },
  }
  for _, route in ipairs(routes) do
    for k, c in ipairs(cases) do
      local name = table.concat(c[1], " ") .. " (" .. k .. ") " .. route[1]
      it(name .. ": FILE, standard input from a file and a pipe, -o FILE", function()
        for _, input in ipairs(inputs) do
          local src, want = input.path, c[2](input.data)
          if c[3] then
            src = input.path .. ".text"
            spit(src, c[3](input.data))
          end
          local args = { unpack(c[1]) }
          args[#args + 1] = "-q"
          local what = name .. ", " .. input.n .. " bytes"
          local fileargs = { unpack(args) }
          fileargs[#fileargs + 1] = src
          local status, out, err = tool(route[2], fileargs)
          assert.are.same({ 0, "" }, { status, err }, what)
          assert.is_true(out == want, what .. " from FILE")
          status, out = tool(route[2], args, src)
          assert.is_true(status == 0 and out == want, what .. " from standard input")
          status, out = tool(route[2], args, src, true)
          assert.is_true(status == 0 and out == want, what .. " from a pipe")
          local target = scratch .. "/target"
          local oargs = { unpack(args) }
          oargs[#oargs + 1] = "-o"
          oargs[#oargs + 1] = target
          oargs[#oargs + 1] = src
          status, out, err = tool(route[2], oargs)
          assert.are.same({ 0, "", "" }, { status, out, err }, what)
          assert.is_true(slurp(target) == want, what .. " to -o FILE")
        end
      end)
    end
  end

  -- The files in the scratch directory that are temporary outputs.
  local function leftovers(dir)
    local p = io.popen("ls -A " .. q(dir))
    local names = {}
    for name in p:lines() do if name:find("^%.morvmime%-") then names[#names + 1] = name end end
    p:close()
    return names
  end

  for _, route in ipairs(routes) do
    for _, args in ipairs { { "encode", "base64" }, { "decode", "base64" }, { "encode", "qp" }, { "encode", "qp", "-b" },
      { "decode", "qp" } } do
      local name = table.concat(args, " ") .. " " .. route[1]
      it(name .. ": input it cannot read fails, and -o FILE is left as it was", function()
        local dir = files.tempdir()
        local target = dir .. "/target"
        spit(target, "before")
        local oargs = { unpack(args) }
        oargs[#oargs + 1] = "-o"
        oargs[#oargs + 1] = target
        -- standard input from a directory: it opens, and the first read fails
        local status, out, err = tool(route[2], oargs, dir)
        assert.are.same({ 1, "" }, { status, out })
        assert.matches("^morvmime: %-: [^\n]+\n$", err)
        assert.are.equal("before", slurp(target))
        assert.are.same({}, leftovers(dir))
        local margs = { unpack(oargs) }
        margs[#margs + 1] = dir .. "/missing"
        status, out, err = tool(route[2], margs)
        assert.are.same({ 1, "" }, { status, out })
        assert.matches("missing: ", err, 1, true)
        assert.are.equal("before", slurp(target))
        assert.are.same({}, leftovers(dir))
        run("rm -rf " .. q(dir))
      end)

      it(name .. ": a full device fails with its reason, large output or small", function()
        if not io.open("/dev/full", "wb") then return pending("no /dev/full") end
        for _, input in ipairs { inputs[2], inputs[4] } do
          local src = input.path
          if args[1] == "decode" then
            src = input.path .. "." .. args[2]
            spit(src, args[2] == "qp" and stream.qp_encode(input.data) or stream.base64_encode(input.data))
          end
          local fargs = { unpack(args) }
          fargs[#fargs + 1] = src
          local status, _, err = tool(route[2], fargs, nil, false, "/dev/full")
          assert.are.equal(1, status)
          assert.matches("^morvmime: %-: No space left on device\n$", err)
        end
      end)
    end
  end
end)

describe("compose with an attachment", function()
  local data = bytes(2 * BLOCK + 11, 77)
  local att = scratch .. "/blob.bin"
  spit(att, data)
  local body = scratch .. "/body.txt"
  spit(body, "Hello,\nthe blob is attached.\n")
  local base = { "compose", "--from=a@example.org", "--to=b@example.org", "--date=Mon, 1 Jan 2024 00:00:00 +0000",
    "--message-id=<m@example.org>", "--text", body }

  -- The body of the part Python's email finds for the attachment, decoded,
  -- must be the file's bytes; the Base64 text must be base64_encode's.
  local function check(message, what, filename)
    local enc = stream.base64_encode(data)
    local from = message:find("Content-Transfer-Encoding: base64\r\n\r\n", 1, true)
    assert.is_truthy(from, what)
    local text = message:sub(message:find("\r\n\r\n", from, true) + 4)
    assert.is_true(text:sub(1, #enc) == enc and text:sub(#enc + 1, #enc + 4) == "\r\n--", what .. ": the Base64 body")
    local path = scratch .. "/composed.eml"
    spit(path, message)
    local p = io.popen("python3 -c " .. q([[
import email, email.policy, sys
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
parts = [p for p in m.walk() if p.get_content_disposition() == 'attachment']
assert len(parts) == 1 and parts[0].get_filename() == sys.argv[3], parts
assert parts[0].get_content() == open(sys.argv[2], 'rb').read()
print('ok')
]]) .. " " .. q(path) .. " " .. q(att) .. " " .. q(filename))
    local said = p:read("*a")
    p:close()
    assert.are.equal("ok\n", said, what)
  end

  for _, route in ipairs(routes) do
    it("writes the same body " .. route[1] .. ": to -o FILE, standard output, and from standard input", function()
      local args = { unpack(base) }
      args[#args + 1] = "--attach=" .. att
      local target = scratch .. "/msg.eml"
      local oargs = { unpack(args) }
      oargs[#oargs + 1] = "-o"
      oargs[#oargs + 1] = target
      local status, out, err = tool(route[2], oargs)
      assert.are.same({ 0, "", "" }, { status, out, err })
      check(slurp(target), "-o FILE", "blob.bin")
      status, out, err = tool(route[2], args)
      assert.are.same({ 0, "" }, { status, err })
      check(out, "standard output", "blob.bin")
      -- "-" attaches standard input, a pipe here, without a name
      local pargs = { unpack(base) }
      pargs[#pargs + 1] = "--attach=-"
      status, out, err = tool(route[2], pargs, att, true)
      assert.are.same({ 0, "" }, { status, err })
      local enc = stream.base64_encode(data)
      assert.is_truthy(out:find("\r\n\r\n" .. enc .. "\r\n--", 1, true))
      -- SMTP data goes through its encoder, the same text (no line of
      -- Base64 starts with ".")
      local sargs = { unpack(args) }
      sargs[#sargs + 1] = "--smtp"
      status, out, err = tool(route[2], sargs)
      assert.are.same({ 0, "" }, { status, err })
      check(out, "--smtp", "blob.bin")
      assert.are.equal(".\r\n", out:sub(-3))
    end)

    it("fails on a full device " .. route[1], function()
      if not io.open("/dev/full", "wb") then return pending("no /dev/full") end
      local args = { unpack(base) }
      args[#args + 1] = "--attach=" .. att
      local status, _, err = tool(route[2], args, nil, false, "/dev/full")
      assert.are.equal(1, status)
      assert.matches("No space left on device\n$", err)
    end)
  end
end)

teardown(function() run("rm -rf " .. q(scratch)) end)
