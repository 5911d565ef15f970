-- The morvmime tool: option parsing, exit statuses and messages, atomic
-- output files, the progress bar, and every command run as users run it
-- (the host interpreter on bin/morvmime, through a shell).
local cli = require "morvmime.cli"

-- A handle that keeps what is written to it.
local function sink()
  local s = { parts = {} }
  function s:write(...)
    for i = 1, select("#", ...) do self.parts[#self.parts + 1] = tostring((select(i, ...))) end
    return self
  end
  function s:flush() return self end
  function s:text() return table.concat(self.parts) end
  return s
end

-- main in this process with captured output: status, stdout, stderr.
local function run_main(argv, env)
  local out, err = sink(), sink()
  env = env or {}
  local status = cli.main(argv, { stdout = out, stderr = err, stdin = env.stdin,
    getenv = function(name) return env[name] end })
  return status, out:text(), err:text()
end

describe("ctx.options", function()
  local optlist = {
    { "output", "o", arg = "FILE" }, { "quiet", "q" }, { "binary", "b" },
    { "attach", "a", arg = "FILE", list = true }, { "width", nil, arg = "N" },
  }
  local function parse(args)
    local ctx = cli.new_ctx { stdout = sink(), stderr = sink() }
    local ok, opts, operands = pcall(ctx.options, args, optlist, "help text\n")
    if not ok then return nil, opts end
    return opts, operands
  end

  for _, c in ipairs {
    { { "--output=x", "in" }, { output = "x" }, { "in" } },
    { { "--output", "x", "in" }, { output = "x" }, { "in" } },
    { { "-o", "x" }, { output = "x" }, {} },
    { { "-ox" }, { output = "x" }, {} },
    { { "--output=" }, { output = "" }, {} },
    { { "-qbo", "x", "f" }, { quiet = true, binary = true, output = "x" }, { "f" } },
    { { "-qbox" }, { quiet = true, binary = true, output = "x" }, {} },
    { { "in", "--quiet", "-" }, { quiet = true }, { "in", "-" } },
    { { "--", "--quiet", "-o" }, {}, { "--quiet", "-o" } },
    { { "--attach", "a", "-a", "b", "--attach=c" }, { attach = { "a", "b", "c" } }, {} },
    { { "--width", "0" }, { width = "0" }, {} },
    { { "-o", "--quiet" }, { output = "--quiet" }, {} },   -- a value may start with "-"
  } do
    it(table.concat(c[1], " "), function()
      local opts, operands = parse(c[1])
      assert.are.same(c[2], opts)
      assert.are.same(c[3], operands)
    end)
  end

  for _, c in ipairs {
    { { "--bogus" }, "unknown option %-%-bogus" },
    { { "-z" }, "unknown option %-z" },
    { { "--quiet=yes" }, "option %-%-quiet takes no value" },
    { { "--output" }, "option %-%-output needs a value" },
    { { "in", "-o" }, "option %-o needs a value" },
  } do
    it("usage error: " .. table.concat(c[1], " "), function()
      local opts, err = parse(c[1])
      assert.is_nil(opts)
      assert.are.equal(2, err.status)
      assert.matches(c[2], err.message)
    end)
  end
end)

describe("main", function()
  it("prints the overview for --help and no command is a usage error", function()
    local status, out = run_main { "--help" }
    assert.are.equal(0, status)
    assert.matches("Usage: morvmime COMMAND", out)
    local status2, out2, err2 = run_main {}
    assert.are.equal(2, status2)
    assert.are.equal("", out2)
    assert.matches("^morvmime: no command given\n", err2)
  end)

  it("names an unknown command and points at --help", function()
    local status, _, err = run_main { "frobnicate" }
    assert.are.equal(2, status)
    assert.are.equal("morvmime: unknown command 'frobnicate'\nTry 'morvmime --help'.\n", err)
  end)
end)

-- The tool as users run it: this host's interpreter on bin/morvmime, the
-- host's build first on package.cpath (CTest names it; by hand, the
-- build/<host>/ fallback of bin/morvmime applies).
local host = os.getenv("MORVMIME_LUA")
  or (type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+"))
local cpath = os.getenv("MORVMIME_CPATH")
local morvmime = require "morvmime"

local files = require "tests.layer.files"
local q, slurp, spit = files.q, files.slurp, files.spit

local function exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

local function exit_code(a, _, c)
  if type(a) == "number" then return a >= 256 and math.floor(a / 256) or a end
  return c
end

local scratch = os.tmpname()
os.remove(scratch)
assert(os.execute("mkdir " .. q(scratch)))

-- The shell words that start the tool.
local morvmime_command = q(host) .. " "
  .. (cpath and ("-e " .. q("package.cpath = " .. string.format("%q", cpath) .. " .. ';' .. package.cpath")) or "")
  .. " bin/morvmime"

-- Runs `morvmime ARGS` with optional stdin text and environment words;
-- returns status, stdout, stderr. command replaces the words that start
-- the tool.
local function tool(args, stdin, env, command)
  local words = {}
  for i, a in ipairs(args) do words[i] = q(a) end
  local out, err, inp = scratch .. "/stdout", scratch .. "/stderr", scratch .. "/stdin"
  spit(inp, stdin or "")
  local cmd = string.format("%s %s %s <%s >%s 2>%s", env or "", command or morvmime_command,
    table.concat(words, " "), q(inp), q(out), q(err))
  local status = exit_code(os.execute(cmd))
  return status, slurp(out), slurp(err)
end

-- Every byte value, and more than one 64 KiB read with lines of all kinds.
local function sample_input()
  local bytes = {}
  for i = 0, 255 do bytes[#bytes + 1] = string.char(i) end
  local parts = { table.concat(bytes) }
  math.randomseed(8)
  local pieces = { "\r\n", "\n", "\r", ".", "..\r\n", "From ", "=", " ", "\t", "=41", "abc", "\0", "\255" }
  for _ = 1, 40000 do parts[#parts + 1] = pieces[math.random(#pieces)] end
  return table.concat(parts)
end

describe("the commands", function()
  local input = sample_input()
  local encoded = morvmime.base64_encode(input)
  local qp_text = morvmime.qp_encode(input)
  local data = morvmime.smtp_encode(input, { terminate = true }) .. "after the end\r\n"
  -- command, its input, the expected output from the whole-string helpers
  local cases = {
    { { "encode", "base64" }, input, encoded },
    { { "encode", "base64", "--width=0" }, input, morvmime.base64_encode(input, { width = 0 }) },
    { { "encode", "base64", "-w", "40" }, input, morvmime.base64_encode(input, { width = 40 }) },
    { { "encode", "base64", "-w", "2147483647" }, input, morvmime.base64_encode(input, { width = 2147483647 }) },
    { { "encode", "qp", "-w", "000040" }, input, morvmime.qp_encode(input, { width = 40 }) },
    { { "encode", "qp" }, input, qp_text },
    { { "encode", "qp", "--binary" }, input, morvmime.qp_encode(input, { binary = true }) },
    { { "decode", "base64" }, encoded, input },
    { { "decode", "qp" }, qp_text, morvmime.qp_decode(qp_text) },
    { { "crlf" }, input, morvmime.eol_normalize(input) },
    { { "crlf", "--lf" }, input, morvmime.eol_normalize(input, { marker = "\n" }) },
    { { "smtp" }, input, morvmime.smtp_encode(input) },
    { { "smtp", "--terminate" }, input, morvmime.smtp_encode(input, { terminate = true }) },
    { { "unsmtp" }, data, (morvmime.smtp_decode(data)) },
    { { "unsmtp", "--strict" }, data, (morvmime.smtp_decode(data)) },
  }
  for _, c in ipairs(cases) do
    local name = table.concat(c[1], " ")
    it(name .. ": standard input, FILE and -o give the whole-string result", function()
      local status, out, err = tool(c[1], c[2])
      assert.are.equal("", err)
      assert.are.equal(0, status)
      assert.is_true(out == c[3], name .. " on standard input")
      local file, target = scratch .. "/in", scratch .. "/out"
      spit(file, c[2])
      local args = { "-o", target, "--", file }
      for i = #c[1], 1, -1 do table.insert(args, 1, c[1][i]) end
      status, out, err = tool(args)
      assert.are.same({ 0, "", "" }, { status, out, err })
      assert.is_true(slurp(target) == c[3], name .. " from FILE to -o")
    end)
  end

  it("header encode and decode", function()
    local subject = "Grüße aus Köln – ein langer Betreff, der gefaltet werden muss, weil er so lang ist"
    local status, out, err = tool { "header", "encode", "--name=Subject", subject }
    assert.are.same({ 0, "" }, { status, err })
    assert.are.equal(morvmime.header_encode(subject, { name = "Subject" }) .. "\n", out)
    assert.matches("\r\n ", out)                    -- folded
    assert.are.equal(subject, (morvmime.header_decode(out:sub(1, -2))))
    status, out = tool { "header", "decode", "=?UTF-8?Q?caf=C3=A9?= =?utf-8?b?w6k=?= ok" }
    assert.are.same({ 0, "caféé ok\n" }, { status, out })
    status, out = tool { "header", "decode", "--show-charset", "--bytes", "=?ISO-8859-1?Q?caf=E9?=" }
    assert.are.same({ 0, "ISO-8859-1\ncaf\233\n" }, { status, out })
    status, out = tool { "header", "decode", "--show-charset", "=?ISO-8859-1?Q?caf=E9?=" }
    assert.are.same({ 0, "ISO-8859-1\ncaf\195\169\n" }, { status, out })
    status, out = tool { "header", "decode", "=?koi8-r?b?78TJzg==?= =?x-unknown?q?=FF?=" }
    assert.are.same({ 0, "\208\158\208\180\208\184\208\189\239\191\189\n" }, { status, out })
    status, out = tool { "header", "decode", "--show-charset", "plain" }
    assert.are.same({ 0, "\nplain\n" }, { status, out })
  end)

  -- Decoded words, file names and arguments reach the terminal escaped:
  -- C0, DEL, the backslash and stray bytes 80-9F as \xNN, C1 controls,
  -- separators, direction and zero-width characters as \uXXXX.
  for _, c in ipairs {
    { { "header", "decode", "=?utf-8?q?a=1B]0;x=07b?=" }, 0, "a\\x1B]0;x\\x07b\n", "" },
    { { "header", "decode", "=?utf-8?q?=E2=80=AEgpj.exe_=C2=9B2J?=" }, 0, "\\u202Egpj.exe \\u009B2J\n", "" },
    { { "header", "decode", "--bytes", "=?iso-8859-1?q?caf=E9=9B=7F?=" }, 0, "caf\233\\x9B\\x7F\n", "" },
    { { "header", "decode", "=?iso-8859-1?q?caf=E9=9B=7F?=" }, 0, "caf\195\169\\u009B\\x7F\n", "" },
    { { "header", "decode", "=?utf-8?q?z=E2=80=8Bw=EF=BB=BF=E2=81=A6?=\tback\\slash" }, 0,
      "z\\u200Bw\\uFEFF\\u2066\tback\\x5Cslash\n", "" },
    { { "header", "decode", "--show-charset", "=?x\27[2J?q?a?=" }, 0, "x\\x1B[2J\na\n", "" },
    { { "encode", "base64", scratch .. "/no\27[2Jfile\226\128\174" }, 1, "",
      "morvmime: " .. scratch .. "/no\\x1B[2Jfile\\u202E: No such file or directory\n" },
  } do
    it("escapes what it prints: morvmime " .. table.concat(c[1], " "):gsub("[^\32-\126]", "?"), function()
      assert.are.same({ c[2], c[3], c[4] }, { tool(c[1]) })
    end)
  end
end)

describe("errors", function()
  it("name the file and the reason in one line, status 1, nothing on stdout", function()
    local missing = scratch .. "/no such file"
    for _, args in ipairs {
      { "encode", "base64", missing },
      { "compose", "--from=a@example.org", "--to=b@example.org", "--attach", missing },
      { "compose", "--from=a@example.org", "--to=b@example.org", "--text", missing },
    } do
      local status, out, err = tool(args)
      assert.are.same({ 1, "", "morvmime: " .. missing .. ": No such file or directory\n" }, { status, out, err })
    end
    local status, _, err = tool { "decode", "qp", scratch }
    assert.are.equal(1, status)
    assert.matches("^morvmime: " .. scratch:gsub("%p", "%%%0") .. ": [^\n]+\n$", err)
    status, _, err = tool({ "crlf", "-o", scratch .. "/no dir/out" }, "x")
    assert.are.equal(1, status)
    assert.matches("^morvmime: " .. (scratch .. "/no dir/out"):gsub("%p", "%%%0") .. ": [^\n]+\n$", err)
  end)

  it("leave an existing output file as it was and no temporary file beside it", function()
    local target = scratch .. "/kept"
    spit(target, "old contents")
    local status, out, err = tool({ "unsmtp", "--strict", "-o", target }, string.rep("line\r\n", 30000))
    assert.are.same({ 1, "" }, { status, out })
    assert.matches("^morvmime: %-: no end%-of%-data line\n$", err)
    assert.are.equal("old contents", slurp(target))
    status, out, err = tool({ "compose", "-o", target, "--from=a@example.org", "--to=b@example.org",
      "--subject=bad\r\nBcc: x@example.org", "--text", scratch .. "/stdin" })
    assert.are.same({ 1, "" }, { status, out })
    assert.matches("^morvmime: compose: subject [^\n]*CR[^\n]*\n$", err)
    assert.are.equal("old contents", slurp(target))
    local p = io.popen("ls -A " .. q(scratch))
    local listing = p:read("*a")
    p:close()
    assert.is_nil(listing:find("%.tmp"), listing)
    -- and a run that succeeds replaces it
    status = tool({ "unsmtp", "-o", target }, "new\r\n.\r\n")
    assert.are.equal(0, status)
    assert.are.equal("new\r\n", slurp(target))
    -- even when it is the input: it is read whole before the rename
    local text = string.rep("line\n", 50000)
    spit(target, text)
    status = tool { "crlf", target, "-o", target }
    assert.are.equal(0, status)
    assert.is_true(slurp(target) == morvmime.eol_normalize(text))
  end)

  for _, c in ipairs {
    { {}, "no command given" },
    { { "encode" }, "encode needs base64 or qp" },
    { { "encode", "uu" }, "unknown encoding 'uu'" },
    { { "encode", "base64", "--width=wide" }, "option %-%-width needs a whole number" },
    { { "encode", "qp", "--width=2" }, "option %-%-width needs at least 4" },
    { { "encode", "base64", "--binary" }, "option %-%-binary is for qp only" },
    { { "encode", "base64", "-w", "99999999999999999999" },
      "option %-%-width needs a whole number up to 2147483647, got '99999999999999999999'" },
    { { "encode", "qp", "--width=2147483648" }, "option %-%-width needs a whole number up to 2147483647" },
    { { "header", "encode", "--width", "5", "x" }, "option %-%-width needs at least 25 with charset utf%-8, got 5" },
    { { "header", "encode", "-c", "latin1", "-w", "25", "x" }, "option %-%-width needs at least 26 with charset latin1" },
    { { "header", "encode", "--charset=a b", "x" }, "option %-%-charset needs a charset name, got 'a b'" },
    { { "header", "encode", "two\nlines" }, "header encode TEXT must be one line" },
    { { "decode", "base64", "--width=4" }, "unknown option %-%-width" },
    { { "crlf", "a", "b" }, "unexpected operand 'b'" },
    { { "smtp", "-o" }, "option %-o needs a value" },
    { { "header", "encode" }, "header encode needs TEXT" },
    { { "header", "rot13", "x" }, "unknown header action 'rot13'" },
    { { "header", "decode", "--charset=latin1", "x" }, "for encode only" },
    { { "compose", "stray" }, "unexpected operand 'stray'" },
    { { "compose", "--from=a@example.org", "--header=NoColon" }, "option %-%-header needs NAME:VALUE" },
    { { "crlf", "--version=2" }, "option %-%-version takes no value" },
    { { "smtp", "--help=all" }, "option %-%-help takes no value" },
    { { "extract", "--all", "-o", "x" }, "unknown option %-o" },
    -- required options: checked before any input is read or output made
    { { "compose", "--to=b@example.org", "--text", "-" }, "compose needs %-%-from ADDRESS" },
    { { "compose", "-o", scratch .. "/never", "--subject=x" }, "compose needs %-%-from ADDRESS" },
    { { "extract" }, "extract needs %-d DIR" },
    { { "extract", "--all", scratch .. "/stdin" }, "extract needs %-d DIR" },
  } do
    it("usage: morvmime " .. table.concat(c[1], " "), function()
      local status, out, err = tool(c[1], "From: a@example.org\r\n\r\nbody\r\n")
      assert.are.same({ 2, "" }, { status, out })
      local try = "Try 'morvmime " .. (c[1][1] and c[1][1] .. " " or "") .. "--help'.\n"
      assert.matches("^morvmime: [^\n]*" .. c[2] .. "[^\n]*\n", err)
      assert.are.equal(try, err:match("\n(.*)$"))
    end)
  end

  it("a missing --from leaves no output file", function()
    local status = tool { "compose", "-o", scratch .. "/never", "--to=b@example.org" }
    assert.are.equal(2, status)
    assert.is_false(exists(scratch .. "/never"))
  end)

  it("--help for every command prints its usage, status 0", function()
    for _, cmd in ipairs { "encode", "decode", "crlf", "smtp", "unsmtp", "header", "compose", "parse", "extract" } do
      local status, out, err = tool { cmd, "--help" }
      assert.are.same({ 0, "" }, { status, err })
      assert.matches("^Usage: morvmime " .. cmd, out)
      assert.matches("\n  %-V, %-%-version +show the version\n", out)
    end
  end)
end)

describe("the parser's caps as options", function()
  -- 150 header lines with no name: one defect each, cut at the cap.
  local message = ("Subject: x\r\n" .. (":\r\n"):rep(150) .. "\r\nbody\r\n")
  local function defects(out) return select(2, out:gsub("@", "")) end
  for _, c in ipairs{
    -- options, defects shown, whether the cut is reported
    { {}, 101, true },
    { { "--max-defects=5" }, 6, true },
    { { "--max-total-defects", "3" }, 4, true },
    { { "--max-defects=500" }, 150, false },
  } do
    it("parse " .. table.concat(c[1], " "), function()
      local args = { "parse" }
      for _, a in ipairs(c[1]) do args[#args + 1] = a end
      local status, out, err = tool(args, message)
      assert.are.equal(0, status, err)
      assert.are.equal(c[2], defects(out), out)
      assert.are.equal(c[3], out:find("defect_limit", 1, true) ~= nil, out)
    end)
  end
  it("--max-header-count drops the headers past it", function()
    local many = ("X-A: 1\r\n"):rep(20) .. "Content-Type: text/html\r\n\r\nbody\r\n"
    local _, out = tool({ "parse" }, many)
    assert.is_truthy(out:find("text/html", 1, true), out)
    local status, cut = tool({ "parse", "--max-header-count=5" }, many)
    assert.are.equal(0, status)
    assert.is_truthy(cut:find("text/plain", 1, true), cut)
  end)
  it("a cap that is not a positive whole number is a usage error", function()
    local status, _, err = tool({ "parse", "--max-defects=0" }, message)
    assert.are.equal(2, status)
    assert.is_truthy(err:find("--max-defects", 1, true), err)
  end)
end)

describe("--version", function()
  local line = "morvmime " .. cli.VERSION .. "\n"

  it("is the top-level version line", function()
    assert.matches("^morvmime %d+%.%d+%.%d+\n$", line)
    for _, flag in ipairs { "--version", "-V" } do
      assert.are.same({ 0, line, "" }, { tool { flag } })
    end
  end)

  -- As with --help, the flag wins over what the command would need or
  -- refuse: a missing --from or -d, a missing operand, other options.
  for _, args in ipairs {
    { "encode", "--version" }, { "encode", "base64", "-V" }, { "decode", "-V", "qp" },
    { "crlf", "--lf", "--version" }, { "smtp", "-tV" }, { "unsmtp", "--strict", "-V" },
    { "header", "--version" }, { "header", "encode", "-V" },
    { "compose", "--version" }, { "compose", "--to=b@example.org", "-V" },
    { "parse", "--json", "-V" }, { "extract", "--version" }, { "extract", "-aV" },
    { "encode", "qp", "-qV" },
  } do
    it("morvmime " .. table.concat(args, " "), function()
      assert.are.same({ 0, line, "" }, { tool(args) })
    end)
  end
end)

-- The tool from a copy of bin/ and lua/ alone, with package.cpath set to
-- directories without the C module: bin/morvmime adds the copy's
-- build/<host>/, which does not exist either.
describe("without the C module", function()
  local copy = scratch .. "/copy"
  local empty, junk = scratch .. "/empty", scratch .. "/junk"
  assert(exit_code(os.execute("mkdir " .. q(copy) .. " " .. q(empty) .. " " .. q(junk)
    .. " && cp -R bin lua " .. q(copy))) == 0)
  -- not a shared object: found, but it does not load
  spit(junk .. "/morvostrandmime.so", "not a shared object\n")
  local function from_copy(cpath)
    return q(host) .. " -e " .. q("package.cpath = " .. string.format("%q", cpath))
      .. " " .. q(copy .. "/bin/morvmime")
  end
  local missing = from_copy(empty .. "/?.so;" .. empty .. "/lib?54.so")
  local build = type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+")
  local expected = "morvmime: morvostrandmime: no C module for "
    .. (type(jit) == "table" and jit.version or _VERSION) .. " in any file package.cpath names:\n"
    .. "  " .. empty .. "/morvostrandmime.so\n"
    .. "  " .. empty .. "/libmorvostrandmime54.so\n"
    .. "  " .. copy .. "/bin/../build/" .. build .. "/morvostrandmime.so\n"
    .. "Install the rock with LuaRocks, or add the module's directory to LUA_CPATH.\n"
  local input = scratch .. "/message.eml"
  spit(input, "From: a@example.org\r\n\r\nbody\r\n")

  for _, args in ipairs {
    { "encode", "base64", input }, { "decode", "qp", input }, { "crlf", input }, { "smtp", input },
    { "unsmtp", input }, { "header", "encode", "x" }, { "header", "decode", "x" },
    { "compose", "--from=a@example.org" }, { "parse", input }, { "extract", "-d", scratch, input },
  } do
    it("morvmime " .. table.concat(args, " ") .. " lists the files it looked for", function()
      assert.are.same({ 1, "", expected }, { tool(args, nil, nil, missing) })
    end)
  end

  it("a file that does not load is named with the loader's reason, in one line", function()
    local status, out, err = tool({ "encode", "base64", input }, nil, nil, from_copy(junk .. "/?.so"))
    assert.are.same({ 1, "" }, { status, out })
    local file = (junk .. "/morvostrandmime.so"):gsub("%p", "%%%0")
    assert.matches("^morvmime: morvostrandmime: error loading module 'morvostrandmime' from file '"
      .. file .. "':? [^\n]*%S\n$", err)
  end)

  it("needs none for --help, --version and usage errors", function()
    local status, out, err = tool({ "encode", "--help" }, nil, nil, missing)
    assert.are.same({ 0, "" }, { status, err })
    assert.matches("^Usage: morvmime encode", out)
    assert.are.same({ 0, "morvmime " .. cli.VERSION .. "\n", "" },
      { tool({ "compose", "-V" }, nil, nil, missing) })
    assert.are.same({ 2, "", "morvmime: compose needs --from ADDRESS\nTry 'morvmime compose --help'.\n" },
      { tool({ "compose" }, nil, nil, missing) })
  end)
end)

describe("compose", function()
  it("builds a message from files and options", function()
    local text, att = scratch .. "/body.txt", scratch .. "/Übersicht.pdf"
    spit(text, "Hello,\n.\nFrom here on\n")
    spit(att, "%PDF-1.4\0\1\2\255")
    local status, out, err = tool { "compose", "--from", "Ann <ann@example.org>", "--to=bob@example.org",
      "-t", "cy@example.org", "--cc=dee@example.org", "--subject=Grüße", "--text", text, "--attach", att,
      "-H", "X-Mailer: morvmime test", "--date=Tue, 22 Dec 2026 18:00:00 +0000", "--message-id=<1@example.org>" }
    assert.are.same({ 0, "" }, { status, err })
    local head = out:match("^(.-)\r\n\r\n")
    assert.truthy(head, "a header block ending in an empty line")
    local unfolded = head:gsub("\r\n[ \t]", " ")
    local fields = {}
    for name, value in unfolded:gmatch("([^:\r\n]+): ([^\r\n]*)") do fields[name:lower()] = value end
    assert.are.equal("Ann <ann@example.org>", fields.from)
    assert.matches("bob@example.org, *cy@example.org", fields.to)
    assert.are.equal("dee@example.org", fields.cc)
    assert.are.equal("Grüße", (morvmime.header_decode(fields.subject)))
    assert.are.equal("morvmime test", fields["x-mailer"])
    assert.are.equal("<1@example.org>", fields["message-id"])
    assert.matches("^multipart/mixed", fields["content-type"])
    assert.truthy(out:find(morvmime.base64_encode("%PDF-1.4\0\1\2\255"), 1, true))
    assert.truthy(out:find("application/pdf", 1, true))
    status, out = tool { "compose", "--from=a@example.org", "--to=b@example.org", "--text", text, "--smtp" }
    assert.are.equal(0, status)
    assert.are.equal("\r\n.\r\n", out:sub(-5))
    assert.truthy(out:find("\r\n..\r\n", 1, true), "dot-stuffed")
  end)
end)

-- Python's email (Debian's interpreter) reads a message file: the From
-- addresses, the Sender and each attachment's file name, one per line.
local function python_reads(path)
  local py = io.open("/usr/bin/python3", "rb") and "/usr/bin/python3" or "python3"
  local script = table.concat({
    "import email, sys",
    "from email import policy",
    "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)",
    "print('from', *[a.display_name + ' ' + a.addr_spec for a in m['From'].addresses], sep='|')",
    "print('sender', *([a.addr_spec for a in m['Sender'].addresses] if m['Sender'] else []), sep='|')",
    "for a in m.iter_attachments(): print('file', a.get_filename(), sep='|')",
  }, "\n")
  local p = io.popen(q(py) .. " -c " .. q(script) .. " " .. q(path) .. " 2>&1")
  local out = p:read("*a")
  p:close()
  return out
end

-- The attachments of a message as the layer's parser reads them:
-- { {filename, body}, ... }.
local function attachments_of(raw)
  local list = {}
  for _, part in ipairs(morvmime.parse.walk(morvmime.parse.string(raw))) do
    if part.filename then list[#list + 1] = { part.filename, part.body } end
  end
  return list
end

describe("compose reads each attachment once", function()
  local data = {}
  for i = 1, 100000 do data[i] = tostring(i) end
  data = table.concat(data, "\n") .. "\n"   -- 588895 bytes, as seq 1 100000
  local file = scratch .. "/lines.txt"
  spit(file, data)
  local out = scratch .. "/attached.eml"
  -- how the attachment is given: shell words before the tool, its --attach
  -- value, and the name the part gets
  for _, c in ipairs {
    { "", file, "lines.txt", "a regular file" },
    { "cat " .. q(file) .. " | ", "/dev/stdin", "stdin", "a pipe opened by its path" },
    { "cat " .. q(file) .. " | ", "-", nil, "standard input, a pipe: no name" },
    { "(cat " .. q(file) .. " > " .. q(scratch .. "/fifo") .. " &) && ", scratch .. "/fifo", "fifo", "a FIFO" },
  } do
    it("from " .. c[4], function()
      os.remove(scratch .. "/fifo")
      assert(exit_code(os.execute("mkfifo " .. q(scratch .. "/fifo"))) == 0)
      os.remove(out)
      local cmd = string.format("%stimeout 60 %s compose --from=a@example.org --to=b@example.org -a %s -o %s 2>%s",
        c[1], morvmime_command, q(c[2]), q(out), q(scratch .. "/stderr"))
      local status = exit_code(os.execute(cmd))
      assert.are.same({ 0, "" }, { status, slurp(scratch .. "/stderr") })
      local raw = slurp(out)
      local parts = {}
      for _, part in ipairs(morvmime.parse.walk(morvmime.parse.string(raw))) do
        if part.kind == "leaf" then parts[#parts + 1] = part end
      end
      assert.are.equal(1, #parts)
      assert.are.equal(c[3], parts[1].filename)
      assert.are.equal(#data, #parts[1].body)
      assert.is_true(parts[1].body == data)
    end)
  end

  it("standard input once", function()
    local status, out, err = tool({ "compose", "--from=a@example.org", "--text", "-", "-a", "-" }, "x")
    assert.are.same({ 2, "" }, { status, out })
    assert.matches("^morvmime: standard input is read once", err)
  end)
end)

describe("compose writes names and addresses as given", function()
  it("a name that looks like an encoded-word, in the RFC 2231 form", function()
    local dir = scratch .. "/att"
    os.execute("mkdir -p " .. q(dir))
    local names = { "=?utf-8?q?evil?=.txt", "q\"uote\\.txt", "a=?b.bin", "=?x?=" }
    local args = { "compose", "--from=a@example.org", "-o", scratch .. "/names.eml" }
    for i, name in ipairs(names) do
      spit(dir .. "/" .. name, "data " .. i)
      args[#args + 1] = "--attach=" .. dir .. "/" .. name
    end
    local status, _, err = tool(args)
    assert.are.same({ 0, "" }, { status, err })
    local raw = slurp(scratch .. "/names.eml")
    assert.is_nil(raw:find('name="[^"\r\n]*=%?'), "a quoted name holding =?")
    assert.truthy(raw:find("filename*=utf-8''%3D%3Futf-8%3Fq%3Fevil%3F%3D.txt", 1, true))
    local got, want = attachments_of(raw), {}
    for i, name in ipairs(names) do want[i] = { name, "data " .. i } end
    assert.are.same(want, got)
    local lines = {}
    for i, name in ipairs(names) do lines[i] = "file|" .. name end
    assert.are.equal("from| a@example.org\nsender\n" .. table.concat(lines, "\n") .. "\n",
      python_reads(scratch .. "/names.eml"))
  end)

  it("several authors with a Sender, as Python's email reads them", function()
    local path = scratch .. "/authors.eml"
    local status, _, err = tool { "compose", "--from", "Bob <a@b.example>, \"Doe, Eve\" <e@v.example>",
      "--sender", "Eve <e@v.example>", "--to", "Cy <c@y.example>, d@y.example", "-o", path }
    assert.are.same({ 0, "" }, { status, err })
    local head = slurp(path):match("^(.-)\r\n\r\n"):gsub("\r\n[ \t]", " ")
    assert.truthy(head:find('\r\nFrom: Bob <a@b.example>, "Doe, Eve" <e@v.example>\r\n', 1, true)
      or head:find('^From: Bob <a@b.example>, "Doe, Eve" <e@v.example>\r\n'), head)
    assert.truthy(head:find("\r\nSender: Eve <e@v.example>\r\n", 1, true), head)
    assert.truthy(head:find("\r\nTo: Cy <c@y.example>, d@y.example\r\n", 1, true), head)
    assert.are.equal("from|Bob a@b.example|Doe, Eve e@v.example\nsender|e@v.example\n", python_reads(path))
  end)

  for _, c in ipairs {
    { { "--from", "Bob <a@b.example>, Eve <e@v.example>" },
      "morvmime: --from has 2 mailboxes: give the one who sends it with --sender ADDRESS\n" },
    { { "--from", "a@b.example, e@v.example", "--sender", "a@b.example, e@v.example" },
      "morvmime: option --sender takes one mailbox, got 'a@b.example, e@v.example'\n" },
    { { "--from", "Bob <a@b.example> <e@v.example>" },
      "morvmime: option --from: 'Bob <a@b.example> <e@v.example>' is not one mailbox\n" },
    { { "--from", '"Bob <a@b.example>' }, "morvmime: option --from: a quoted string is not closed\n" },
    { { "--from", "a@b.example", "--to", "Bob (a, b <a@b.example>" }, "morvmime: option --to: a comment is not closed\n" },
    { { "--from", "a@b.example", "--cc", "x@y.example,, z@y.example" }, "morvmime: option --cc: an empty mailbox\n" },
  } do
    it("refuses, never rewrites: " .. table.concat(c[1], " "), function()
      local args = { "compose", "-o", scratch .. "/never" }
      for _, a in ipairs(c[1]) do args[#args + 1] = a end
      assert.are.same({ 2, "", c[2] .. "Try 'morvmime compose --help'.\n" }, { tool(args) })
      assert.is_false(exists(scratch .. "/never"))
    end)
  end
end)

describe("progress bar", function()
  local big = scratch .. "/big"
  spit(big, string.rep("0123456789abcdef", 5 * 65536)) -- 5 MiB: above the threshold

  it("is drawn when forced and stays off with --quiet or MORVMIME_PROGRESS=0", function()
    local status, _, err = tool({ "encode", "base64", "-o", scratch .. "/o", big }, nil, "MORVMIME_PROGRESS=1")
    assert.are.equal(0, status)
    assert.matches("100%%", err)
    assert.matches("5%.0/5%.0 MiB\n$", err)
    status, _, err = tool({ "encode", "base64", "-q", "-o", scratch .. "/o", big }, nil, "MORVMIME_PROGRESS=1")
    assert.are.same({ 0, "" }, { status, err })
    -- an error after the bar is drawn gets a line of its own
    status, _, err = tool({ "unsmtp", "--strict", "-o", scratch .. "/o", big }, nil, "MORVMIME_PROGRESS=1")
    assert.are.equal(1, status)
    assert.matches("MiB\nmorvmime: [^\n]*big: no end%-of%-data line\n$", err)
    status, _, err = tool({ "encode", "base64", "-o", scratch .. "/o", big }, nil, "MORVMIME_PROGRESS=0")
    assert.are.same({ 0, "" }, { status, err })
    -- standard input redirected from a file has a size; from a pipe it has none
    status, _, err = tool({ "encode", "base64", "-o", scratch .. "/o" }, slurp(big), "MORVMIME_PROGRESS=1")
    assert.are.equal(0, status)
    assert.matches("100%%", err)
    local p = io.popen("cat " .. q(big) .. " | MORVMIME_PROGRESS=1 " .. morvmime_command .. " encode base64 -o "
      .. q(scratch .. "/o") .. " 2>&1")
    local piped = p:read("*a")
    p:close()
    assert.are.equal("", piped)
    assert.are.equal(morvmime.base64_encode(slurp(big)), slurp(scratch .. "/o"))
  end)

  it("is drawn by parse, which cli/read.lua runs with the same ctx", function()
    local eml = scratch .. "/big.eml"
    local status = tool { "compose", "--from=a@example.org", "--to=b@example.org", "--attach", big, "-o", eml }
    assert.are.equal(0, status)
    local out, err
    status, out, err = tool({ "parse", eml }, nil, "MORVMIME_PROGRESS=1")
    assert.are.equal(0, status)
    assert.matches("100%%", err)
    assert.matches("\tbig\t", out)
  end)

  it("is off when standard error is a file or a pipe, even with TERM set", function()
    local status, _, err = tool({ "encode", "base64", "-o", scratch .. "/o", big }, nil, "TERM=xterm")
    assert.are.same({ 0, "" }, { status, err })
    local p = io.popen("TERM=xterm " .. morvmime_command .. " encode base64 -o " .. q(scratch .. "/o")
      .. " " .. q(big) .. " 2>&1 >/dev/null | cat")
    local piped = p:read("*a")
    p:close()
    assert.are.equal("", piped)
  end)

  local has_script = exit_code(os.execute("command -v script >/dev/null 2>&1")) == 0
  local on_tty = has_script and it or pending
  on_tty("is drawn on a terminal (util-linux script gives a pseudo-terminal)", function()
    local inner = string.format("TERM=xterm %s encode base64 -o %s %s", morvmime_command,
      q(scratch .. "/o"), q(big))
    local p = io.popen("script -qec " .. q(inner) .. " /dev/null </dev/null")
    local screen = p:read("*a")
    p:close()
    assert.matches("%[#+%] 100%%", screen)
    assert.are.equal(morvmime.base64_encode(slurp(big)), slurp(scratch .. "/o"))
    local p2 = io.popen("script -qec " .. q(inner:gsub(" %-o ", " -q -o ")) .. " /dev/null </dev/null")
    local quiet = p2:read("*a")
    p2:close()
    assert.is_nil(quiet:find("%%"))
  end)
end)

describe("address parse", function()
  it("prints one mailbox a line: the address, a tab and the name", function()
    local status, out, err = tool { "address", "parse",
      'Zo\195\171 \195\133ngstr\195\182m <zoe@example.org>, "Doe, John" <john@example.org>, '
      .. "undisclosed-recipients:;, Team: a@x.example, =?utf-8?q?B=C3=A9a?= <b@x.example>;, "
      .. "c@x.example (a comment), \"\27[31mred\" <r@x.example>" }
    assert.are.same({ 0, "" }, { status, err })
    assert.are.equal("zoe@example.org\tZo\195\171 \195\133ngstr\195\182m\njohn@example.org\tDoe, John\n"
      .. "a@x.example\nb@x.example\tB\195\169a\nc@x.example\nr@x.example\t\\x1B[31mred\n", out)
  end)

  for _, c in ipairs {
    { { "address", "parse", "Bob <a@b.example" }, 1, "morvmime: address: an angle bracket is not closed\n" },
    { { "address", "parse", "x" }, 1, "morvmime: address: 'x' is no address (no @)\n" },
    { { "address" }, 2, "morvmime: address needs parse\nTry 'morvmime address --help'.\n" },
    { { "address", "parse" }, 2, "morvmime: address parse needs LIST\nTry 'morvmime address --help'.\n" },
    { { "address", "format", "x" }, 2, "morvmime: unknown address action 'format' (parse)\nTry 'morvmime address --help'.\n" },
  } do
    it("fails: " .. table.concat(c[1], " "), function()
      assert.are.same({ c[2], "", c[3] }, { tool(c[1]) })
    end)
  end
end)

describe("compose: lists in one option, inline parts, replies, --send's options", function()
  it("writes every mailbox of --to, --cc, --bcc and --reply-to, and the reply fields", function()
    local html = scratch .. "/inline.html"
    spit(html, '<img src="cid:logo.png@example.org"><img src="cid:pic@x.example">\n')
    local logo = scratch .. "/logo.png"
    spit(logo, "\137PNG data")
    local pic = scratch .. "/pic=1.gif"
    spit(pic, "GIF data")
    local path = scratch .. "/lists.eml"
    local status, out, err = tool { "compose", "--from", "Ann <ann@example.org>", "-o", path,
      "--to", 'Zo\195\171 \195\133ngstr\195\182m <zoe@example.org>, "Doe, John" <john@example.org>',
      "--cc", "undisclosed-recipients:;", "--bcc", "h1@x.example, h2@x.example", "--reply-to", "desk@x.example",
      "--in-reply-to", "<a@x.example>", "--references", "<r@x.example>", "--references", "<a@x.example>",
      "--html", html, "--inline", logo, "--inline", pic .. "=pic@x.example" }
    assert.are.same({ 0, "", "" }, { status, out, err })
    local raw = slurp(path)
    local head = raw:match("^(.-)\r\n\r\n"):gsub("\r\n[ \t]", " ")
    assert.truthy(head:find('\r\nTo: =?utf-8?B?Wm/DqyDDhW5nc3Ryw7Zt?= <zoe@example.org>, "Doe, John" <john@example.org>\r\n', 1, true), head)
    for _, line in ipairs { "Cc: undisclosed-recipients:;", "Bcc: h1@x.example, h2@x.example",
      "Reply-To: desk@x.example", "In-Reply-To: <a@x.example>", "References: <r@x.example> <a@x.example>" } do
      assert.truthy(head:find("\r\n" .. line .. "\r\n", 1, true), line)
    end
    local parts = morvmime.parse.walk(morvmime.parse.string(raw))
    local seen = {}
    for _, p in ipairs(parts) do seen[#seen + 1] = p.type end
    assert.are.same({ "multipart/related", "text/html", "image/png", "image/gif" }, seen)
    assert.truthy(raw:find("\r\nContent-ID: <logo.png@example.org>\r\n", 1, true))
    assert.truthy(raw:find("\r\nContent-ID: <pic@x.example>\r\n", 1, true))
    assert.truthy(raw:find('filename="pic=1.gif"', 1, true))
  end)

  for _, c in ipairs {
    { { "--inline", "x.png" }, "morvmime: option --inline needs --html, which shows the parts by cid:\n" },
    { { "--server", "h" }, "morvmime: option --server is for --send\n" },
    { { "--user", "u" }, "morvmime: option --user is for --send\n" },
    { { "--send", "--tls", "--plain" }, "morvmime: options --tls and --plain exclude each other\n" },
    { { "--send", "--smtp" }, "morvmime: options --send and --smtp exclude each other\n" },
    { { "--send", "--user", "u" },
      "morvmime: option --user needs a password: --password-file FILE or the environment variable MORVMIME_PASSWORD\n" },
    { { "--send", "--server", "[::1" }, "morvmime: option --server needs HOST or HOST:PORT, got '[::1'\n" },
    { { "--send", "--server", "h:70000" }, "morvmime: option --server: the port must be 1 to 65535, got 70000\n" },
    { { "--send", "--timeout", "0" }, "morvmime: option --timeout needs a number of seconds above 0, got '0'\n" },
    { { "--from", "g: a@b.example;" }, "morvmime: option --from takes mailboxes, not a group\n" },
    { { "--bcc", "a@b.example, x" }, "morvmime: option --bcc: 'x' is no address (no @)\n" },
    { { "--reply-to", "<a@b.example" }, "morvmime: option --reply-to: an angle bracket is not closed\n" },
  } do
    it("refuses: " .. table.concat(c[1], " "), function()
      local args = { "compose", "--from", "a@b.example", "-o", scratch .. "/never" }
      for _, a in ipairs(c[1]) do args[#args + 1] = a end
      assert.are.same({ 2, "", c[2] .. "Try 'morvmime compose --help'.\n" }, { tool(args) })
      assert.is_false(exists(scratch .. "/never"))
    end)
  end

  it("send refuses a password on the command line and needs it from a file or the environment", function()
    assert.are.same({ 2, "", "morvmime: unknown option --password\nTry 'morvmime send --help'.\n" },
      { tool { "send", "--user", "u", "--password", "secret" } })
    local status, _, err = tool { "send", "--user", "u", "--password-file", scratch .. "/no-such-file" }
    assert.are.equal(1, status)
    assert.truthy(err:find("^morvmime: [^\n]*no%-such%-file: "), err)
  end)
end)

describe("mailboxes", function()
  local box = scratch .. "/box.mbox"
  spit(box, table.concat {
    "From a Sat Jan  2 06:00:00 2027\n",
    "Date: Sat, 02 Jan 2027 06:00:00 +0000\nFrom: =?koi8-r?b?78TJzg==?= <a@b>\n",
    "Subject: =?utf-8?q?tab=09and_esc=1B[2J?=\n\nbody one\n\n",
    "From b Sat Jan  2 06:00:01 2027\n",
    "Subject: two\nContent-Type: text/plain; charset=windows-1252\n\n\128 caf\233\r\nline\n\n",
  })

  it("list prints a line per message, decoded and escaped, or JSON", function()
    local status, out, err = tool { "list", box }
    assert.are.same({ 0, "" }, { status, err })
    assert.are.equal("1\tSat, 02 Jan 2027 06:00:00 +0000\t\208\158\208\180\208\184\208\189 <a@b>\t"
      .. "tab\\x09and esc\\x1B[2J\n2\t-\t-\ttwo\n", out)
    status, out = tool { "list", "--json", box }
    assert.are.equal(0, status)
    assert.are.equal('{"messages":[{"number":1,"position":0,"date":"Sat, 02 Jan 2027 06:00:00 +0000",'
      .. '"from":"\208\158\208\180\208\184\208\189 <a@b>","subject":"tab\\u0009and esc\\u001b[2J"},\n'
      .. '{"number":2,"position":' .. (slurp(box):find("From b", 1, true) - 1)
      .. ',"date":null,"from":null,"subject":"two"}]}\n', out)
  end)

  it("text converts the text part to UTF-8, its line breaks kept or made one kind", function()
    for _, c in ipairs {
      { {}, "\226\130\172 caf\195\169\r\nline\n" },
      { { "--lf" }, "\226\130\172 caf\195\169\nline\n" },
      { { "--crlf" }, "\226\130\172 caf\195\169\r\nline\r\n" },
    } do
      local args = { "text", "--message", "2" }
      for _, a in ipairs(c[1]) do args[#args + 1] = a end
      args[#args + 1] = box
      local status, out, err = tool(args)
      assert.are.same({ 0, c[2], "" }, { status, out, err }, table.concat(args, " "))
    end
    local status, out = tool({ "text" }, "Content-Type: text/plain; charset=x-what\n\nhi \255\n")
    assert.are.same({ 0, "hi \239\191\189\n" }, { status, out })
    status, out = tool({ "text", "--html" }, "Subject: x\n\nhi\n")
    assert.are.equal(1, status)
  end)

  it("--message takes a number within the mailbox", function()
    for _, c in ipairs {
      { { "parse", "--message", "3", box }, 1 },
      { { "parse", "--message", "0", box }, 2 },
      { { "parse", "--message", "x", box }, 2 },
      { { "parse", "--message", "1" }, 2 },
      { { "parse", "--mboxrd", box }, 2 },
      { { "list" }, 2 },
      { { "list", scratch .. "/no such box" }, 1 },
    } do
      local status, out = tool(c[1])
      assert.are.same({ c[2], "" }, { status, out }, table.concat(c[1], " "))
    end
    local status, out = tool { "parse", "-m", "2", box }
    assert.are.same({ 0, "1\ttext/plain\t13\t-\t-\n" }, { status, out })
  end)
end)

teardown(function() os.execute("rm -rf " .. q(scratch)) end)
