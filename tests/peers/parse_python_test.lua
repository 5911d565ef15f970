-- Differential test of morvmime.parse against Python's email (policy
-- default): random messages Python writes, messages our compose writes and
-- the broken corpus are parsed by both; trees, content types, file names,
-- charsets, preambles, epilogues, decoded bodies and defects must agree.
local parse = require "morvmime.parse"

local S = dofile("tests/peers/peer_support.lua")
local q, read, load_file = S.q, S.slurp, S.result

local here = "tests/peers"
local peer = here .. "/parse_python.py"
local corpus_dir = "tests/layer/corpus"

-- parse_python.py with its words, at most `seconds` long.
local function run_peer(seconds, words)
  local cmd = string.format("timeout %d %s %s %s", seconds, q(S.python), q(peer), words)
  local a, _, c = os.execute(cmd)
  if type(a) == "number" then return a == 0 end
  return a == true and c == 0
end

local function write(path, s) S.spit(path, s) end

-- Our defect names and the class Python's email records for the same thing.
-- A multipart left without parts also breaks Python's invariant that its
-- payload is a list.
local python_name = {
  no_start_boundary = { "StartBoundaryNotFoundDefect", "MultipartInvariantViolationDefect" },
  no_boundary = { "NoBoundaryInMultipartDefect", "MultipartInvariantViolationDefect" },
  no_close_boundary = "CloseBoundaryNotFoundDefect",
  multipart_encoding = "InvalidMultipartContentTransferEncodingDefect",
  header_no_colon = "MissingHeaderBodySeparatorDefect",
  header_no_name = "InvalidHeaderDefect",
  first_continuation = "FirstHeaderLineIsContinuationDefect",
  misplaced_from = "MisplacedEnvelopeHeaderDefect",
  base64_padding = "InvalidBase64PaddingDefect",
  base64_length = "InvalidBase64LengthDefect",
  base64_chars = "InvalidBase64CharactersDefect",
  base64_boundary = "InvalidBase64CharactersDefect",
}

-- Python keeps these on header objects or has no such finding.
local not_in_python = {
  header_8bit = true, unknown_encoding = true, invalid_type = true,
  header_too_long = true, headers_too_long = true, depth_limit = true, part_limit = true,
}

local function defect_set(list, map)
  local seen, out = {}, {}
  local function add(name)
    if not seen[name] then seen[name] = true; out[#out + 1] = name end
  end
  for _, d in ipairs(list) do
    if not map then
      add(d)
    elseif not not_in_python[d.name] then
      local py = python_name[d.name] or d.name
      if type(py) == "table" then
        for _, n in ipairs(py) do add(n) end
      else
        add(py)
      end
    end
  end
  table.sort(out)
  return table.concat(out, ",")
end

local function show(s)
  if s == nil then return "nil" end
  if #s > 120 then s = s:sub(1, 120) .. "..." end
  return (string.format("%q", s):gsub("\\\n", "\\n"))
end

-- The first disagreement between our tree and Python's, or nil.
local function disagreement(root, expect)
  local ours = parse.walk(root)
  if #ours ~= #expect then
    local a, b = {}, {}
    for _, p in ipairs(ours) do a[#a + 1] = p.path .. " " .. p.type end
    for _, e in ipairs(expect) do b[#b + 1] = e.path .. " " .. e.type end
    return "parts: ours " .. table.concat(a, ", ") .. "; python " .. table.concat(b, ", ")
  end
  for i, e in ipairs(expect) do
    local p = ours[i]
    local charset = p.params.charset and p.params.charset:lower():gsub("^%s+", ""):gsub("%s+$", "")
    local checks = {
      { "path", p.path, e.path }, { "type", p.type, e.type },
      { "filename", p.filename, e.filename }, { "charset", charset, e.charset },
      { "defects", defect_set(p.defects, true), defect_set(e.defects) },
    }
    if e.body then
      checks[#checks + 1] = { "body", p.body, e.body }
    elseif #p.children == 0 then
      checks[#checks + 1] = { "leaf", "leaf", "container" }
    end
    if p.maintype == "multipart" and #p.children > 0 then
      checks[#checks + 1] = { "preamble", p.preamble or "", e.preamble or "" }
      checks[#checks + 1] = { "epilogue", p.epilogue or "", e.epilogue or "" }
    end
    if i == 1 and e.subject then
      local _, text = p:get("subject")
      checks[#checks + 1] = { "subject", text, e.subject }
    end
    for _, c in ipairs(checks) do
      if c[2] ~= c[3] then
        return p.path .. " " .. c[1] .. ": ours " .. show(c[2]) .. ", python " .. show(c[3])
      end
    end
  end
  return nil
end

-- The tree of a message fed in random pieces, 0 to 300 bytes.
local function parse_split(data, seed)
  math.randomseed(seed)
  local p = parse.tree{ nested = true }
  local pos = 1
  while pos <= #data do
    local n = math.random(0, 300)
    p:update(data:sub(pos, pos + n - 1))
    pos = pos + n
  end
  return p:finish()
end

local function check_dir(dir, names)
  local failures = {}
  for k, name in ipairs(names) do
    local path = dir .. "/" .. name
    local data = read(path)
    local expect = load_file(path .. ".lua")
    local why = disagreement(parse.string(data, { nested = true }), expect)
      or disagreement(parse_split(data, k), expect)
    if why then failures[#failures + 1] = name .. ": " .. why end
  end
  return failures
end

local function list(dir, suffix)
  local names = {}
  local p = io.popen("ls " .. q(dir))
  for line in p:lines() do
    if line:sub(-#suffix) == suffix then names[#names + 1] = line end
  end
  p:close()
  table.sort(names)
  return names
end

describe("parse against Python's email", function()

  it("agrees on random messages Python writes (LF and CRLF)", function()
    local dir = S.scratch()
    finally(function() S.remove(dir) end)
    local count = tonumber(os.getenv("MORVMIME_PARSE_COUNT") or "") or 150
    local seed = tonumber(os.getenv("MORVMIME_PARSE_SEED") or "") or 11
    assert(run_peer(300, "gen " .. q(dir) .. " " .. count .. " " .. seed), "the Python peer failed")
    local names = list(dir, ".eml")
    assert.are.equal(count, #names)
    assert.are.same({}, check_dir(dir, names))
  end)

  it("agrees on messages our compose writes, and gives back their attachments", function()
    local morvmime = require "morvmime"
    local dir = S.scratch()
    finally(function() S.remove(dir) end)
    math.randomseed(tonumber(os.getenv("MORVMIME_SEED") or "") or 8)
    local pieces = { "hello", "From me", ".", "..", "\r", "\n", "\r\n", "\0", "caf\195\169",
      " ", "\t", "=", "--", ("x"):rep(200), "\255\254" }
    local function text()
      local t = {}
      for i = 1, math.random(0, 40) do t[i] = pieces[math.random(#pieces)] end
      return table.concat(t)
    end
    local function bytes(n)
      local t = {}
      for i = 1, n do t[i] = string.char(math.random(0, 255)) end
      return table.concat(t)
    end
    local names = { "report.pdf", "na\195\175ve r\195\169sum\195\169.txt", "\230\151\165\230\156\172.doc",
      ("long name "):rep(12) .. ".bin", "a;b=c.txt" }
    local sent, files = {}, {}
    for i = 1, 40 do
      local msg = { from = "ann@example.org", to = { "bob@example.org" },
        subject = "caf\195\169 " .. i, attachments = {} }
      if math.random() < 0.8 then msg.text = text() end
      if math.random() < 0.4 then msg.html = "<p>" .. text() .. "</p>" end
      for k = 1, math.random(0, 3) do
        local size = ({ 0, 1, 2, 3, 57, 1000, math.random(0, 70000) })[math.random(7)]
        msg.attachments[k] = { filename = names[math.random(#names)] .. k, data = bytes(size) }
      end
      if not msg.text and not msg.html and #msg.attachments == 0 then msg.text = "" end
      local name = string.format("c%03d.eml", i)
      write(dir .. "/" .. name, morvmime.compose_string(msg))
      sent[name], files[#files + 1] = msg, name
    end
    local args = {}
    for _, name in ipairs(files) do args[#args + 1] = q(dir .. "/" .. name) end
    assert(run_peer(120, "parse " .. table.concat(args, " ")), "the Python peer failed")
    assert.are.same({}, check_dir(dir, files))
    for _, name in ipairs(files) do
      local got = {}
      for _, p in ipairs(parse.walk(parse.string(read(dir .. "/" .. name)))) do
        if p.filename then got[#got + 1] = { filename = p.filename, data = p.body } end
      end
      local want = {}
      for k, a in ipairs(sent[name].attachments) do want[k] = { filename = a.filename, data = a.data } end
      assert.are.same(want, got, name)
    end
  end)

  it("agrees on the broken corpus", function()
    local dir = S.scratch()
    finally(function() S.remove(dir) end)
    local names = list(corpus_dir, ".eml")
    assert.is_true(#names > 0)
    local args = {}
    for _, name in ipairs(names) do
      write(dir .. "/" .. name, read(corpus_dir .. "/" .. name))
      args[#args + 1] = q(dir .. "/" .. name)
    end
    assert(run_peer(120, "parse " .. table.concat(args, " ")), "the Python peer failed")
    local failures = check_dir(dir, names)
    -- where the two differ on purpose, python_differs.lua says how and why
    local known = load_file(corpus_dir .. "/python_differs.lua")
    local unexpected = {}
    for _, f in ipairs(failures) do
      local k = known[f:match("^([^:]+)")]
      if not (k and f:find(k.shows, 1, true)) then unexpected[#unexpected + 1] = f end
    end
    assert.are.same({}, unexpected)
  end)
end)
