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
  local spec = {
    { "output", "o", arg = "FILE" }, { "quiet", "q" }, { "binary", "b" },
    { "attach", "a", arg = "FILE", list = true }, { "width", nil, arg = "N" },
  }
  local function parse(args)
    local ctx = cli.new_ctx { stdout = sink(), stderr = sink() }
    local ok, opts, operands = pcall(ctx.options, args, spec, "help text\n")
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
