-- morvmime.cli.mailbox: the tool's mailbox command, list (a line per
-- message of an mbox file or a Maildir folder), and the opening of a
-- mailbox that parse, extract and text share for --message N.
local util = require "morvmime.util"
local text = require "morvmime.cli.text"

local M = {}

local format = string.format
local json_string = text.json_string

-- The mailbox at path, or the tool's error naming it.
function M.open(ctx, path, opts)
  local mailbox = ctx.require "morvmime.mailbox"
  local box, err = mailbox.open(path, { format = opts.mboxrd and "mboxrd" or nil })
  if not box then ctx.fail(path, err) end
  return box
end

-- The Nth message of the mailbox at path as a source, and a function that
-- closes the mailbox; a message that cannot be read (a Maildir file taken
-- away meanwhile) is the tool's error naming its file.
function M.message(ctx, path, opts, n)
  if path == nil or path == "-" then ctx.usage("option --message needs a mailbox FILE") end
  local box = M.open(ctx, path, opts)
  local msg = box:message(n)
  if not msg then
    box:close()
    ctx.fail(path, "no message " .. n .. " in it")
  end
  local src = msg:source()
  return function()
    local chunk = src()
    if msg.error then ctx.fail(msg.path, util.reason_of(msg.error, msg.path)) end
    return chunk
  end, function() box:close() end
end

-- Text from a message in a column: escaped, the tab too.
local function shown(s)
  if s == nil or s == "" then return "-" end
  return text.printable(s)
end

M.help = {
  list = [[
Usage: morvmime list [OPTION]... MAILBOX
List the messages of a mailbox (an mbox file, or a Maildir folder), one line
per message in mailbox order: its number, Date, From and Subject, decoded to
UTF-8 (controls escaped), separated by tabs; "-" for a header that is not
there. Only the headers are read. parse, extract and text take --message N
to read one of them.

      --json           print JSON instead of tab-separated lines (with each
                       message's position: byte offset or file name)
      --mboxrd         the mbox quotes From lines as mboxrd (>From, >>From)
      --help           show this help
  -V, --version        show the version
]],
}

local FIELDS = { "date", "from", "subject" }

function M.list(ctx, args)
  local opts, operands = ctx.options(args, { { "json", nil }, { "mboxrd", nil } }, M.help.list)
  local path = ctx.operand(operands, 1)
  if path == nil then ctx.usage("list needs a MAILBOX") end
  local mailbox = ctx.require "morvmime.mailbox"
  local box = M.open(ctx, path, opts)
  local out = ctx.stdout
  local first = true
  if opts.json then out:write('{"messages":[') end
  -- a line per message as it is read: the listing holds one message's
  -- header block at a time
  for msg in box:messages() do
    local f = mailbox.fields(msg, FIELDS)
    if msg.error then ctx.fail(msg.path, util.reason_of(msg.error, msg.path)) end
    local date, from, subject = f.date, f.from, f.subject
    if opts.json then
      local pos = type(msg.position) == "number" and format("%d", msg.position) or json_string(msg.position)
      out:write(first and "" or ",\n", '{"number":', format("%d", msg.number), ',"position":', pos,
        ',"date":', date and json_string(date) or "null", ',"from":', from and json_string(from) or "null",
        ',"subject":', subject and json_string(subject) or "null", "}")
    else
      out:write(format("%d", msg.number), "\t", shown(date), "\t", shown(from), "\t", shown(subject), "\n")
    end
    first = false
  end
  box:close()
  if opts.json then out:write("]}\n") end
  return 0
end

return M
