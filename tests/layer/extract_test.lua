-- morvmime.extract and the parse and extract commands: safe names, hostile
-- file names kept inside the directory, links and existing files left
-- alone, and the tool's lines, JSON and exit statuses.
local extract = require "morvmime.extract"

local files = require "tests.layer.files"
local q, run, slurp, spit = files.q, files.run, files.slurp, files.spit
local tempdir = files.tempdir

-- Every name in a directory, dot files and links included.
local function listing(dir)
  local names = {}
  local p = io.popen("ls -A " .. q(dir))
  for line in p:lines() do names[#names + 1] = line end
  p:close()
  table.sort(names)
  return names
end

-- A message with one base64 attachment per Content-Disposition value.
local function message(dispositions)
  local t = { "Subject: names", "Content-Type: multipart/mixed; boundary=XX", "", "--XX",
    "Content-Type: text/plain", "", "the text" }
  for i, d in ipairs(dispositions) do
    t[#t + 1] = "--XX"
    t[#t + 1] = "Content-Type: application/octet-stream"
    t[#t + 1] = "Content-Transfer-Encoding: base64"
    t[#t + 1] = "Content-Disposition: attachment; " .. d
    t[#t + 1] = ""
    t[#t + 1] = require("morvmime").base64_encode("data " .. i)
  end
  t[#t + 1] = "--XX--"
  t[#t + 1] = ""
  return table.concat(t, "\r\n")
end

describe("safe_name", function()
  local long = ("y"):rep(10000)
  local cases = {
    { "report.pdf", "report.pdf" },
    { "na\195\175ve r\195\169sum\195\169.txt", "na\195\175ve r\195\169sum\195\169.txt" },
    { "../../etc/passwd", "_.._etc_passwd" },
    { "/abs", "_abs" },
    { "a/../../b", "a_.._.._b" },
    { "..\\..\\win.ini", "_.._win.ini" },
    { "C:\\x.txt", "C__x.txt" },
    { "CON", "_CON" }, { "con.txt", "_con.txt" }, { "Lpt9.tar.gz", "_Lpt9.tar.gz" }, { "nul", "_nul" },
    { "COM10", "COM10" }, { "console", "console" },
    { "a\0b", "a_b" }, { "a\r\nb", "a__b" }, { "tab\there", "tab_here" }, { "esc\27[31m", "esc_[31m" },
    { "\226\128\174gpj.exe", "gpj.exe" },                -- U+202E RIGHT-TO-LEFT OVERRIDE
    { "a\194\133b\226\129\166c\239\187\191", "abc" },     -- C1 NEL, U+2066, BOM
    { "l\226\128\168s\226\128\169p", "lsp" },              -- U+2028, U+2029 line and paragraph separators
    { "\255\254x.txt", "__x.txt" }, { "\195(x", "_(x" }, { "\237\160\128s", "___s" },
    { ".bashrc", "bashrc" }, { "-rf", "rf" }, { " .-x", "x" }, { "name. . ", "name" },
    { "..", nil }, { "", nil }, { "   ", nil }, { "\0\1", nil }, { "/", nil },
    { long, ("y"):rep(200) },
    { ("\195\169"):rep(150) .. ".pdf", ("\195\169"):rep(98) .. ".pdf" },   -- cut between characters
    { ("a"):rep(300) .. "." .. ("e"):rep(30), ("a"):rep(200) },             -- no extension that long
  }
  for _, c in ipairs(cases) do
    it(string.format("%q", c[1]:sub(1, 40)), function()
      local got = extract.safe_name(c[1])
      assert.are.equal(c[2], got)
      if got then
        assert.is_true(#got <= 200)
        assert.is_nil(got:find("[/\\%z\1-\31]"))
      end
    end)
  end
end)

-- Long runs of blanks or dots inside a name, at two lengths: the CPU time
-- of safe_name must grow with the length, not its square.
describe("safe_name on long runs", function()
  it("takes time linear in the name's length", function()
    local function cost(n)
      local t0 = os.clock()
      for _ = 1, 5 do
        for _, run in ipairs { " ", ".", " .", "\t" } do
          local got = extract.safe_name("a" .. run:rep(n / #run) .. "b")
          assert.are.equal("a", got:sub(1, 1))
        end
      end
      return os.clock() - t0
    end
    cost(1000) -- warm up
    local small, large = cost(3000), cost(12000)
    assert.is_true(large < 8 * small + 0.01, ("3000 bytes: %.3f s, 12000 bytes: %.3f s"):format(small, large))
  end)
end)

-- File names no message should be able to use against us, and what each becomes.
local hostile = {
  { 'filename="../../etc/passwd"', "_.._etc_passwd" }, { 'filename="/abs"', "_abs" },
  { 'filename="a/../../b"', "a_.._.._b" }, { 'filename="CON"', "_CON" },
  { "filename*=utf-8''a%00b", "a_b" }, { "filename*=utf-8''a%0D%0Ab", "a__b" },
  { "filename*=utf-8''%E2%80%AEgpj.exe", "gpj.exe" },
  { 'filename="' .. ("z"):rep(10000) .. '"', ("z"):rep(200) }, { 'filename=".."', "part-1.10.bin" },
  { 'filename="same.txt"', "same.txt" }, { 'filename="same.txt"', "same-1.txt" },
  { 'filename="SAME.txt"', "SAME-2.txt" }, { "filename*=utf-8''..%2F..%2Fx", "_.._x" },
}
local hostile_names, hostile_written = {}, {}
for i, h in ipairs(hostile) do hostile_names[i], hostile_written[i] = h[1], h[2] end

describe("extract.run", function()
  local parent, dir
  before_each(function()
    parent = tempdir()
    dir = parent .. "/out"
    assert(run("mkdir " .. q(dir)))
  end)
  after_each(function() run("rm -rf " .. q(parent)) end)

  it("keeps hostile names inside the directory", function()
    local entries = extract.run(message(hostile_names), dir)
    local got = {}
    for i, e in ipairs(entries) do
      got[i] = e.name
      assert.are.equal("data " .. i, slurp(dir .. "/" .. e.name))
    end
    assert.are.same(hostile_written, got)
    local want = { (table.unpack or unpack)(hostile_written) }
    table.sort(want)
    assert.are.same(want, listing(dir))
    assert.are.same({ "out" }, listing(parent))
  end)

  -- On POSIX "\" is a character of a name like any other: the directory
  -- "out\" gets the parts, not "out\a.txt" beside it.
  if package.config:sub(1, 1) == "/" then
    it("writes into a directory whose name ends in a backslash", function()
      local odd = parent .. "/out\\"
      assert(run("mkdir " .. q(odd)))
      local entries = extract.run(message{ 'filename="a.txt"' }, odd)
      assert.are.same({ "a.txt" }, { entries[1].name })
      assert.are.same({ "a.txt" }, listing(odd))
      assert.are.equal("data 1", slurp(odd .. "/a.txt"))
      assert.are.same({ "out", "out\\" }, listing(parent))
    end)
  end

  it("never writes through a link or over a file unless forced", function()
    -- a dangling link and an existing file hold two of the names
    assert(run("ln -s " .. q(parent .. "/outside.txt") .. " " .. q(dir .. "/link.txt")))
    spit(dir .. "/old.txt", "keep me")
    local msg = message{ 'filename="link.txt"', 'filename="old.txt"' }
    local entries = extract.run(msg, dir)
    assert.are.same({ "link-1.txt", "old-1.txt" }, { entries[1].name, entries[2].name })
    assert.are.equal("keep me", slurp(dir .. "/old.txt"))
    assert.is_nil(io.open(parent .. "/outside.txt", "rb"))
    -- forced: the entries are replaced, the link itself rather than its target
    entries = extract.run(msg, dir, { force = true })
    assert.are.same({ "link.txt", "old.txt" }, { entries[1].name, entries[2].name })
    assert.are.equal("data 2", slurp(dir .. "/old.txt"))
    assert.are.equal("data 1", slurp(dir .. "/link.txt"))
    assert.is_nil(io.open(parent .. "/outside.txt", "rb"))
    assert.is_false(run("test -L " .. q(dir .. "/link.txt")))
    assert.are.same({ "out" }, listing(parent))
  end)

  it("writes every leaf with all, named by path and type", function()
    local msg = message{ 'filename="a.bin"' }
    local entries = extract.run(msg, dir, { all = true })
    assert.are.same({ "part-1.1.txt", "a.bin" }, { entries[1].name, entries[2].name })
    assert.are.equal("the text", slurp(dir .. "/part-1.1.txt"))
    assert.are.same({ "a.bin", "part-1.1.txt" }, listing(dir))
    -- a forwarded message: its own leaves when parsed as a message, else as a whole
    local fwd = table.concat({ "Content-Type: multipart/mixed; boundary=f", "", "--f", "", "text",
      "--f", "Content-Type: message/rfc822", "", "Subject: in", "", "inner", "--f--", "" }, "\n")
    local names = {}
    for _, e in ipairs(extract.run(fwd, dir, { all = true, nested = true })) do names[#names + 1] = e.name end
    for _, e in ipairs(extract.run(fwd, dir, { all = true })) do names[#names + 1] = e.name end
    assert.are.same({ "part-1.1-1.txt", "part-1.2.1.txt", "part-1.1-2.txt", "part-1.2.eml" }, names)
    assert.are.equal("inner", slurp(dir .. "/part-1.2.1.txt"))
    assert.are.equal("Subject: in\n\ninner", slurp(dir .. "/part-1.2.eml"))
  end)

  it("streams a large attachment from a source", function()
    local data = {}
    for i = 1, 3000 do data[i] = string.char(i % 256):rep(997) end
    data = table.concat(data)
    local msg = message{ 'filename="big.bin"' }:gsub("ZGF0YSAx", require("morvmime").base64_encode(data))
    local pos = 1
    local entries = extract.run(function()
      if pos > #msg then return nil end
      local chunk = msg:sub(pos, pos + 4095)
      pos = pos + 4096
      return chunk
    end, dir)
    assert.are.equal("big.bin", entries[1].name)
    assert.are.equal(data, slurp(dir .. "/big.bin"))
    -- no temporary file is left
    assert.are.same({ "big.bin" }, listing(dir))
  end)

  it("leaves no temporary file when the input fails midway", function()
    local msg = message{ 'filename="cut.bin"' }
    local pos = 1
    local ok, err = pcall(extract.run, function()
      if pos > #msg - 20 then error("read failed", 0) end
      local chunk = msg:sub(pos, pos + 9)
      pos = pos + 10
      return chunk
    end, dir)
    assert.are.same({ false, "read failed" }, { ok, err })
    assert.are.same({}, listing(dir))
  end)

  -- The CPU time of extracting n parts that all carry one name, at two
  -- sizes in this process: numbering from 1 for each part grows with the
  -- square of n, the next free number kept per name with n.
  it("numbers many parts of one name in time linear in their count", function()
    local function named(n)
      local t = { "Content-Type: multipart/mixed; boundary=XX", "" }
      for _ = 1, n do
        t[#t + 1] = '--XX\r\nContent-Disposition: attachment; filename="a.txt"\r\n\r\nx'
      end
      t[#t + 1] = "--XX--\r\n"
      return table.concat(t, "\r\n")
    end
    local function cost(n)
      local msg = named(n)
      local sub = dir .. "/" .. n
      assert(run("mkdir " .. q(sub)))
      local t0 = os.clock()
      local entries = extract.run(msg, sub)
      local spent = os.clock() - t0
      assert.are.equal(n, #entries)
      assert.are.same({ "a.txt", "a-1.txt", "a-" .. (n - 1) .. ".txt" },
        { entries[1].name, entries[2].name, entries[n].name })
      return spent
    end
    cost(50) -- warm up
    local small, large = cost(400), cost(1600)
    assert.is_true(large < 8 * small, ("400 parts: %.3f s, 1600 parts: %.3f s"):format(small, large))
  end)

  it("rejects bad arguments", function()
    assert.has_error(function() extract.run(5, dir) end,
      "run: input must be a string or a source function, got number")
    assert.has_error(function() extract.run("", nil) end, "run: dir must be a directory path, got nil")
    assert.has_error(function() extract.safe_name(nil) end, "safe_name: argument 1 must be a string, got nil")
  end)
end)

-- The tool as users run it: this host's interpreter on bin/morvmime.
local host = os.getenv("MORVMIME_LUA")
  or (type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+"))
local cpath = os.getenv("MORVMIME_CPATH")
local tool = q(host) .. " "
  .. (cpath and ("-e " .. q("package.cpath = " .. string.format("%q", cpath) .. " .. ';' .. package.cpath")) or "")
  .. " bin/morvmime"

-- stdout, stderr and the exit status of a tool command line; prefix comes
-- before the tool's words (a command that runs it).
local function tool_run(args, scratch, prefix)
  local out, err = scratch .. "/stdout", scratch .. "/stderr"
  local ok = run((prefix or "") .. tool .. " " .. args .. " </dev/null >" .. q(out) .. " 2>" .. q(err))
  return ok, slurp(out), slurp(err)
end

describe("the parse and extract commands", function()
  local scratch, dir, msgfile
  before_each(function()
    scratch = tempdir()
    dir = scratch .. "/out"
    assert(run("mkdir " .. q(dir)))
    msgfile = scratch .. "/m.eml"
    spit(msgfile, message{ "filename*=utf-8''a%09b.txt", 'filename="x.bin"' }
      .. "--XX\r\n\r\nstray part after the end\r\n")
  end)
  after_each(function() run("rm -rf " .. q(scratch)) end)

  it("prints one tab-separated line per part", function()
    local ok, out, err = tool_run("parse " .. q(msgfile), scratch)
    assert.is_true(ok, err)
    assert.are.equal(table.concat({
      "1\tmultipart/mixed\t0\t-\t-",
      "1.1\ttext/plain\t8\t-\t-",
      "1.2\tapplication/octet-stream\t6\ta\\x09b.txt\t-",
      "1.3\tapplication/octet-stream\t6\tx.bin\t-",
      "" }, "\n"), out)
    assert.are.equal("", err)
  end)

  it("prints JSON that Python reads", function()
    local ok, out = tool_run("parse --json " .. q(msgfile), scratch)
    assert.is_true(ok)
    spit(scratch .. "/j", out)
    local py = io.open("/usr/bin/python3", "rb") and "/usr/bin/python3" or "python3"
    local check = "import json,sys; d=json.load(open(sys.argv[1])); "
      .. "print(len(d['parts']), d['parts'][2]['filename'] == 'a\\tb.txt', d['parts'][3]['size'])"
    local p = io.popen(q(py) .. " -c " .. q(check) .. " " .. q(scratch .. "/j"))
    local line = p:read("*l")
    p:close()
    assert.are.equal("4 True 6", line)
  end)

  it("extracts and prints the names written", function()
    local ok, out, err = tool_run("extract " .. q(msgfile) .. " -d " .. q(dir), scratch)
    assert.is_true(ok, err)
    assert.are.equal(table.concat({
      "1\tmultipart/mixed\t0\t-\t-\t-",
      "1.1\ttext/plain\t8\t-\t-\t-",
      "1.2\tapplication/octet-stream\t6\ta\\x09b.txt\t-\ta_b.txt",
      "1.3\tapplication/octet-stream\t6\tx.bin\t-\tx.bin",
      "" }, "\n"), out)
    assert.are.same({ "a_b.txt", "x.bin" }, listing(dir))
    assert.are.equal("data 2", slurp(dir .. "/x.bin"))
    -- again: numbered, nothing replaced; with --force: replaced
    ok, out = tool_run("extract --all -d " .. q(dir) .. " " .. q(msgfile), scratch)
    assert.is_true(ok)
    assert.are.same({ "a_b-1.txt", "a_b.txt", "part-1.1.txt", "x-1.bin", "x.bin" }, listing(dir))
    ok = tool_run("extract -f -d " .. q(dir) .. " " .. q(msgfile), scratch)
    assert.is_true(ok)
    assert.are.equal(5, #listing(dir))
  end)

  -- A name as the parser gives it, its column in parse and extract, its
  -- JSON string, and the name written.
  local shown_names = {
    { "\155csi.txt", "\\x9Bcsi.txt", "\\ufffdcsi.txt", "_csi.txt" },        -- raw C1 byte (CSI)
    { "c1\194\155.txt", "c1\\u009B.txt", "c1\\u009b.txt", "c1.txt" },        -- U+009B
    { "\226\128\174fdp.exe", "\\u202Efdp.exe", "\\u202efdp.exe", "fdp.exe" }, -- RIGHT-TO-LEFT OVERRIDE
    { "a\226\129\166b\226\128\142c\216\156d", "a\\u2066b\\u200Ec\\u061Cd", "a\\u2066b\\u200ec\\u061cd", "abcd" },
    { "zw\226\128\139j\226\129\160\239\187\191", "zw\\u200Bj\\u2060\\uFEFF", "zw\\u200bj\\u2060\\ufeff", "zwj" },
    { "l\226\128\168s", "l\\u2028s", "l\\u2028s", "ls" },                   -- LINE SEPARATOR
    { "esc\27[2J\127", "esc\\x1B[2J\\x7F", "esc\\u001b[2J\\u007f", "esc_[2J_" },
    { "caf\195\169 \233t\233", "caf\195\169 \233t\233", "caf\195\169 \\ufffdt\\ufffd", "caf\195\169 _t_" },
  }

  it("escape controls and invisible characters of names in lines and JSON", function()
    local t = { "Content-Type: multipart/mixed; boundary=XX", "" }
    for _, c in ipairs(shown_names) do
      t[#t + 1] = '--XX\r\nContent-Disposition: attachment; filename="' .. c[1] .. '"\r\n\r\nx'
    end
    t[#t + 1] = "--XX--\r\n"
    spit(msgfile, table.concat(t, "\r\n"))
    local ok, out, err = tool_run("extract -d " .. q(dir) .. " " .. q(msgfile), scratch)
    assert.is_true(ok, err)
    local lines = {}
    for line in out:gmatch("([^\n]*)\n") do lines[#lines + 1] = line end
    assert.are.equal(#shown_names + 1, #lines, out)
    for i, c in ipairs(shown_names) do
      local cols = {}
      for col in (lines[i + 1] .. "\t"):gmatch("([^\t]*)\t") do cols[#cols + 1] = col end
      assert.are.same({ c[2], c[4] }, { cols[4], cols[6] })
    end
    local json
    ok, json = tool_run("parse --json " .. q(msgfile), scratch)
    assert.is_true(ok)
    for _, c in ipairs(shown_names) do
      assert.truthy(json:find('"filename":"' .. c[3] .. '"', 1, true), c[3])
    end
    -- nothing a terminal acts on is left, in either form
    for _, text in ipairs { out, json } do
      assert.is_nil(text:find("[%z\1-\8\11-\31\127\128-\159]"))
      assert.is_nil(text:find("\194[\128-\159]"))
      assert.is_nil(text:find("\226\128[\139-\143\168-\174]"))
    end
  end)

  it("extracts hostile names inside the directory", function()
    spit(msgfile, message(hostile_names))
    local ok, out, err = tool_run("extract -d " .. q(dir) .. " " .. q(msgfile), scratch)
    assert.is_true(ok, err)
    local want = { (table.unpack or unpack)(hostile_written) }
    table.sort(want)
    assert.are.same(want, listing(dir))
    assert.are.same({ "m.eml", "out", "stderr", "stdout" }, listing(scratch))
    -- every line names what it wrote, and no line is broken by a name
    local lines = 0
    for line in out:gmatch("[^\n]*\n") do
      lines = lines + 1
      local cols = select(2, line:gsub("\t", "\t"))
      assert.are.equal(5, cols, line)
    end
    assert.are.equal(#hostile + 2, lines)
  end)

  it("names the file or the directory it cannot write, status 1", function()
    -- forced over a name that a directory holds
    assert(run("mkdir " .. q(dir .. "/x.bin")))
    local ok, out, err = tool_run("extract -f -d " .. q(dir) .. " " .. q(msgfile), scratch)
    assert.are.same({ false, "", "morvmime: " .. dir .. "/x.bin: Is a directory\n" }, { ok, out, err })
    assert.are.same({ "a_b.txt", "x.bin" }, listing(dir))
    assert(run("rmdir " .. q(dir .. "/x.bin") .. " && rm " .. q(dir .. "/a_b.txt")))
    -- a directory it may not write in: as another user when run as root
    assert(run("chmod 755 " .. q(scratch) .. " && chmod 555 " .. q(dir)))
    local as = ""
    if run("test \"$(id -u)\" = 0") then
      as = "setpriv --reuid=65534 --regid=65534 --clear-groups "
      if not run(as .. tool .. " --version >/dev/null 2>&1") then
        return pending("needs setpriv, and a checkout another user can read, to drop root")
      end
    end
    ok, out, err = tool_run("extract -d " .. q(dir) .. " " .. q(msgfile), scratch, as)
    assert.are.same({ false, "", "morvmime: " .. dir .. ": Permission denied\n" }, { ok, out, err })
    assert.are.same({}, listing(dir))
  end)

  -- How much the heap the tool keeps grows while it reads n parts with
  -- 20 KB of headers each: standard input is a generator that measures,
  -- after a full collection, every 16 reads. Kept parts would hold every
  -- header; the rows of the report hold only what they show.
  local function kept_while_reading(command, n)
    local pad = "X-Pad: " .. ("p"):rep(20000) .. "\r\n"
    local part = "--XX\r\n" .. pad .. 'Content-Disposition: attachment; filename="a.txt"\r\n\r\nx\r\n'
    local head, tail = "Content-Type: multipart/mixed; boundary=XX\r\n\r\n", "--XX--\r\n"
    local i, reads, low, high, buffer = 0, 0, math.huge, 0, head
    local stdin = {
      seek = function() return nil, "Illegal seek" end,
      read = function(_, size)
        while #buffer < size and i <= n do
          i = i + 1
          buffer = buffer .. (i <= n and part or tail)
        end
        if buffer == "" then return nil end
        local chunk = buffer:sub(1, size)
        buffer = buffer:sub(size + 1)
        reads = reads + 1
        if reads % 16 == 0 then
          collectgarbage()
          local kb = collectgarbage("count")
          low, high = math.min(low, kb), math.max(high, kb)
        end
        return chunk
      end,
    }
    local sink = { write = function(self) return self end, flush = function(self) return self end }
    local args = { command, "-q" }
    if command == "extract" then
      local sub = dir .. "/" .. n
      assert(run("mkdir " .. q(sub)))
      args[#args + 1], args[#args + 2] = "-d", sub
    end
    local status = require("morvmime.cli").main(args, { stdin = stdin, stdout = sink, stderr = sink,
      getenv = function() return nil end })
    assert.are.equal(0, status)
    return (high - low) * 1024
  end

  for _, command in ipairs { "parse", "extract" } do
    it(command .. " keeps memory that does not grow with the headers of earlier parts", function()
      local small, large = kept_while_reading(command, 200), kept_while_reading(command, 800)
      -- 600 more parts bring 12 MB more headers
      assert.is_true(large - small < 3e6, ("200 parts: %d bytes, 800 parts: %d bytes"):format(small, large))
    end)
  end

  it("reports usage errors with 2 and failures with 1", function()
    local cases = {
      { "extract " .. q(msgfile), 2, "morvmime: extract needs -d DIR\n" },
      { "parse --max-depth=0 " .. q(msgfile), 2, "morvmime: option --max-depth needs a positive whole number, got '0'\n" },
      { "parse a b", 2, "morvmime: unexpected operand 'b'\n" },
      { "parse " .. q(scratch .. "/none"), 1, "morvmime: " .. scratch .. "/none: No such file or directory\n" },
      { "extract -d " .. q(scratch .. "/none") .. " " .. q(msgfile), 1,
        "morvmime: " .. scratch .. "/none: No such file or directory\n" },
      { "extract -d " .. q(scratch .. "/no: dir") .. " " .. q(msgfile), 1,
        "morvmime: " .. scratch .. "/no: dir: No such file or directory\n" },
      { "extract -d " .. q(msgfile) .. " " .. q(msgfile), 1, "morvmime: " .. msgfile .. ": Not a directory\n" },
    }
    for _, c in ipairs(cases) do
      local status = tool .. " " .. c[1] .. " </dev/null >/dev/null 2>" .. q(scratch .. "/e") .. "; echo $?"
      local p = io.popen(status)
      local code = tonumber(p:read("*l"))
      p:close()
      assert.are.equal(c[2], code, c[1])
      assert.are.equal(c[3], (slurp(scratch .. "/e"):gsub("Try 'morvmime [%w ]*%-%-help'%.\n", "")), c[1])
    end
    -- parse needs no existing directory and keeps the tree of broken input
    local ok, out = tool_run("parse -", scratch)
    assert.is_true(ok)
    assert.are.equal("1\ttext/plain\t0\t-\t-\n", out)
  end)
end)
