-- morvmime.cli.text: text the tool shows but did not write (a message, a
-- file name, an argument), made safe for a terminal: escaped on a line of
-- its output (printable), or as a JSON string (json_string).
local util = require "morvmime.util"

local format, concat = string.format, table.concat
local invisible, utf8_char = util.invisible, util.utf8_char

local M = {}

local SPECIAL = "[%z\1-\31\127\\\128-\255]"

-- Text shown on a line of the tool's output, whoever wrote it (a message,
-- a file name, an argument): C0 controls, DEL, the backslash and the bytes
-- 80-9F outside a UTF-8 character (C1 controls to a Latin-1 terminal) as
-- \xNN, the code points util.invisible names as \uXXXX. So nothing from
-- the text can move the cursor, end the line, break a column or read
-- backwards, and every backslash starts an escape. With keep_tab, a tab stays (text
-- that is not in columns). Other bytes stay, so Latin-1 text reads as it is.
function M.printable(s, keep_tab)
  if not s:find(SPECIAL) then return s end
  local out, o, from, i = {}, 0, 1, 1
  while true do
    local j = s:find(SPECIAL, i)
    if not j then break end
    local c, len, esc = s:byte(j), 1, nil
    if c < 0x80 then
      if c ~= 9 or not keep_tab then esc = string.format("\\x%02X", c) end
    else
      local n, cp = utf8_char(s, j)
      if not n then
        if c <= 0x9F then esc = string.format("\\x%02X", c) end
      else
        len = n
        if invisible(cp) then esc = string.format("\\u%04X", cp) end
      end
    end
    if esc then
      out[o + 1], out[o + 2], o = s:sub(from, j - 1), esc, o + 2
      from = j + len
    end
    i = j + len
  end
  out[o + 1] = s:sub(from)
  return table.concat(out)
end

-- JSON strings must be UTF-8: invalid bytes become U+FFFD. Controls and
-- the code points util.invisible names are \u escapes, so the JSON text too
-- is safe on a terminal; a reader gets the characters back.
local function json_string(s)
  local out, i, n = {}, 1, #s
  while i <= n do
    local len, cp = utf8_char(s, i)
    if not len then
      out[#out + 1] = "\\ufffd"
      i = i + 1
    elseif len == 1 then
      if cp == 34 then out[#out + 1] = '\\"'
      elseif cp == 92 then out[#out + 1] = "\\\\"
      elseif cp < 32 or cp == 127 then out[#out + 1] = format("\\u%04x", cp)
      else out[#out + 1] = string.char(cp) end
      i = i + 1
    else
      if invisible(cp) then
        out[#out + 1] = format("\\u%04x", cp)
      else
        out[#out + 1] = s:sub(i, i + len - 1)
      end
      i = i + len
    end
  end
  return '"' .. concat(out) .. '"'
end
M.json_string = json_string

return M
