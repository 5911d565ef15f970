-- morvmime.cli.read: the tool's reading commands, parse (show a message's
-- parts), extract (write them into a directory) and text (print its text
-- in UTF-8), with the lines and JSON they print. Each reads a message file
-- or, with --message N, a message of a mailbox (morvmime.cli.mailbox).
local util = require "morvmime.util"
local text = require "morvmime.cli.text"
local context = require "morvmime.cli.context"

local M = {}

local format, concat = string.format, table.concat
local json_string = text.json_string

local LIMITS = {
  { "max-depth", nil, arg = "N", key = "max_depth" },
  { "max-parts", nil, arg = "N", key = "max_parts" },
  { "max-header", nil, arg = "N", key = "max_header" },
  { "max-headers", nil, arg = "N", key = "max_headers" },
  { "max-header-count", nil, arg = "N", key = "max_header_count" },
  { "max-defects", nil, arg = "N", key = "max_defects" },
  { "max-total-defects", nil, arg = "N", key = "max_total_defects" },
}

local COMMON = [[
  -n, --nested         parse message/rfc822 parts as messages and show theirs
      --json           print JSON instead of tab-separated lines
      --max-depth=N    containers nested deeper are leaves (default 32)
      --max-parts=N    parts after the Nth are skipped (default 10000)
      --max-header=N   one header is cut at N bytes (default 65536)
      --max-headers=N  a header block is cut at N bytes (default 1048576)
      --max-header-count=N  headers past the Nth of a part are dropped (default 10000)
      --max-defects=N  defects kept per part (default 100)
      --max-total-defects=N  defects kept in all (default 10000)
  -m, --message=N      read the Nth message (from 1) of the mailbox FILE (an
                       mbox file or a Maildir folder)
      --mboxrd         the mbox quotes From lines as mboxrd (>From, >>From)
  -q, --quiet          no progress bar
      --help           show this help
  -V, --version        show the version
]]

local help = {
  parse = [[
Usage: morvmime parse [OPTION]... [FILE]
Show the parts of a message (FILE, or standard input), one line per part:
its path (1, 1.1, 1.2, ...), content type, decoded size in bytes, file name
and defects (name@offset, comma-separated), separated by tabs; "-" stands
for none. Defects do not change the exit status.

]] .. COMMON,
  extract = [[
Usage: morvmime extract [OPTION]... -d DIR [FILE]
Write every part of a message that has a file name (with --all, every leaf
part) into DIR, under a safe name: no path, no control or invisible
characters, no leading dot or dash, no name Windows reserves, at most 200
bytes; a name already used or present in DIR gets -1, -2, ... before its
extension. Prints the lines of parse with one more column: the name written.

  -d, --directory=DIR  where to write (must exist)
  -a, --all            every leaf part, named part-PATH.EXT when nameless
  -f, --force          replace files that exist in DIR instead of numbering
]] .. COMMON,
}

local function optlist(extra)
  local s = { { "nested", "n" }, { "json", nil }, context.QUIET, { "message", "m", arg = "N" }, { "mboxrd", nil } }
  for _, o in ipairs(LIMITS) do s[#s + 1] = o end
  for _, o in ipairs(extra or {}) do s[#s + 1] = o end
  return s
end

local function parser_options(ctx, opts)
  local p = { nested = opts.nested and true or false }
  for _, o in ipairs(LIMITS) do p[o.key] = ctx.count(opts, o[1], 1) end
  return p
end

-- Text from a message in a column: escaped as every line of the tool is
-- (text.printable), the tab too, so no name can break a line, a column or
-- the terminal.
local function shown(s)
  if s == nil or s == "" then return "-" end
  return text.printable(s)
end

local function defects_text(part)
  local t = {}
  for _, d in ipairs(part.defects) do t[#t + 1] = d.name .. "@" .. d.offset end
  return #t > 0 and concat(t, ",") or "-"
end


local function json_part(part, written)
  local f = {
    '"path":' .. json_string(part.path), '"type":' .. json_string(part.type),
    '"size":' .. format("%d", part.size),
    '"filename":' .. (part.filename and json_string(part.filename) or "null"),
    '"encoding":' .. json_string(part.encoding or ""),
    '"charset":' .. (part.charset and json_string(part.charset) or "null"),
  }
  local d = {}
  for _, x in ipairs(part.defects) do
    d[#d + 1] = '{"name":' .. json_string(x.name) .. ',"offset":' .. format("%d", x.offset) .. "}"
  end
  f[#f + 1] = '"defects":[' .. concat(d, ",") .. "]"
  if written ~= nil then
    f[#f + 1] = '"written":' .. (written and json_string(written) or "null")
  end
  return "{" .. concat(f, ",") .. "}"
end

-- The lines are printed at the end, when every size and defect is known
-- (a multipart's come after its parts'). Until then each part is a row in
-- tree order with only the fields shown, copied when the part ends: the
-- part itself, with its headers, is not kept for the whole message.
local FIELDS = { "path", "type", "size", "filename", "encoding", "charset", "defects" }

local function rows_of(popts)
  local rows, open = {}, {}
  popts.on_part = function(part)
    local row = {}
    rows[#rows + 1] = row
    open[part] = row
  end
  popts.on_part_end = function(part)
    local row = open[part]
    open[part] = nil
    for _, k in ipairs(FIELDS) do row[k] = part[k] end
  end
  -- the row of a part not yet ended (extract names its file before that)
  local function row_of(part) return open[part] end
  -- parts the parser left open when it stopped
  local function close()
    for part in pairs(open) do popts.on_part_end(part) end
  end
  return rows, row_of, close
end

-- written: true for extract, whose rows carry the name written.
local function report(ctx, opts, rows, written)
  local out = ctx.stdout
  if opts.json then
    local t = {}
    for i, row in ipairs(rows) do
      t[i] = json_part(row, written and (row.written or false))
    end
    out:write('{"parts":[', concat(t, ",\n"), "]}\n")
    return
  end
  for _, row in ipairs(rows) do
    local cols = { row.path, shown(row.type), format("%d", row.size), shown(row.filename), defects_text(row) }
    if written then cols[6] = shown(row.written) end
    out:write(concat(cols, "\t"), "\n")
  end
end

-- Feed the input through a source, with the progress bar.
local function source_of(ctx, reader, quiet)
  local bar = ctx.progress(reader.size, quiet)
  return function()
    local chunk = reader.read()
    if chunk then bar:add(#chunk) else bar:done() end
    return chunk
  end
end

-- The input of parse, extract and text: a message file (or standard
-- input), or with --message N that message of a mailbox. Returns a source
-- and a function that closes what it opened.
local function message_source(ctx, opts, path)
  local n = ctx.count(opts, "message", 1)
  if n == nil then
    if opts.mboxrd then ctx.usage("option --mboxrd is for --message") end
    local reader = ctx.input(path)
    return source_of(ctx, reader, opts.quiet), reader.close
  end
  return require("morvmime.cli.mailbox").message(ctx, path, opts, n)
end

function M.parse(ctx, args)
  local opts, operands = ctx.options(args, optlist(), help.parse)
  local popts = parser_options(ctx, opts)
  local src, done = message_source(ctx, opts, ctx.operand(operands, 1))
  local rows, _, close = rows_of(popts)
  ctx.require("morvmime.parse").source(src, popts)
  done()
  close()
  report(ctx, opts, rows)
  return 0
end

local function check_dir(ctx, dir)
  local f, err = io.open(dir, "rb")
  if not f then ctx.fail(dir, util.reason_of(err, dir)) end
  local ok, rerr = f:read(0)
  f:close()
  -- reading a directory fails ("Is a directory"); a file reads fine
  if ok ~= nil or not rerr then ctx.fail(dir, "Not a directory") end
end

function M.extract(ctx, args)
  local opts, operands = ctx.options(args, optlist{
    { "directory", "d", arg = "DIR" }, { "all", "a" }, { "force", "f" },
  }, help.extract)
  local popts = parser_options(ctx, opts)
  local dir = opts.directory
  if not dir then ctx.usage("extract needs -d DIR") end
  local path = ctx.operand(operands, 1)
  check_dir(ctx, dir)
  local src, done = message_source(ctx, opts, path)
  local rows, row_of, close = rows_of(popts)
  popts.on_entry = function(entry) row_of(entry.part).written = entry.name end
  popts.all, popts.force = opts.all and true or false, opts.force and true or false
  local run = ctx.require("morvmime.extract").run
  local ok, err = pcall(run, src, dir, popts)
  if not ok then
    -- "extract: PATH: reason" about the directory or a file in it: told as
    -- every other failure to write a file is
    local where, reason
    if type(err) == "string" then where, reason = err:match("^extract: (.+): ([^:]+)$") end
    if where then ctx.fail(where, reason) end
    error(err, 0)
  end
  done()
  close()
  report(ctx, opts, rows, true)
  return 0
end

help.text = [[
Usage: morvmime text [OPTION]... [FILE]
Print the text of a message (FILE, or standard input): its first text/plain
part that is not an attachment (with --html, its first text/html part),
decoded and converted from its charset to UTF-8; invalid sequences become
U+FFFD. A charset it cannot convert leaves the bytes as they are (invalid
UTF-8 replaced) and says so on standard error. uuencoded blocks are not
part of the text (extract writes them).

      --html           the text/html part
      --crlf           every line break as CRLF
      --lf             every line break as LF (default: as in the message)
  -o, --output=FILE    write FILE (replaced only when all went well)
]] .. COMMON

function M.text(ctx, args)
  local opts, operands = ctx.options(args, optlist{
    { "html", nil }, { "crlf", nil }, { "lf", nil }, context.OUTPUT,
  }, help.text)
  if opts.json then ctx.usage("option --json is for parse, extract and list") end
  if opts.crlf and opts.lf then ctx.usage("options --crlf and --lf exclude each other") end
  local popts = parser_options(ctx, opts)
  local path = ctx.operand(operands, 1)
  local src, done = message_source(ctx, opts, path)
  local charset = ctx.require "morvmime.charset"
  local stream = ctx.require "morvmime.stream"
  local want = opts.html and "text/html" or "text/plain"
  local writer = ctx.output(opts.output)
  local found, unknown = false, nil
  popts.on_part = function(part)
    if found or part.kind ~= "leaf" or part.type ~= want or part.disposition == "attachment" then return nil end
    found = true
    local dec = charset.decoder(part.charset or "us-ascii")
    if dec.defect then unknown = part.charset end
    local breaks = (opts.crlf or opts.lf) and stream.eol_normalizer { marker = opts.crlf and "\r\n" or "\n" }
    local function put(s)
      if breaks then s = breaks:update(s) end
      if s ~= "" then writer.write(s) end
    end
    return function(data)
      if data then
        put(dec:update(data))
      else
        put(dec:finish())
        if breaks then writer.write(breaks:finish()) end
      end
    end
  end
  ctx.require("morvmime.parse").source(src, popts)
  done()
  if not found then
    writer.abort()
    ctx.fail(path or "-", "no " .. want .. " part")
  end
  writer.commit()
  if unknown then
    ctx.stderr:write(ctx.name, ": ", text.printable(path or "-"), ": charset ", text.printable(unknown),
      " is unknown here: its bytes are kept\n")
  end
  return 0
end

M.help = help
return M
