-- dot: one call from a line state.
-- Plain data in the Lua that every host reads, 5.0 to 5.5: the busted
-- suites and tests/hosts/run.lua both run these tables.
local cases = {}

cases.dot = {
  -- state, chunk, output, state after
  { 2, ".", "..", 0 },
  { 0, ".", ".", 0 },
  { 1, ".", ".", 0 },
  { 3, ".", ".", 0 },                          -- unknown states act as mid-line
  { -2, ".", ".", 0 },
  { 2.9, ".", "..", 0 },                        -- truncated to 2
  { 4294967298, ".", ".", 0 },                  -- saturates, does not wrap to 2
  { 4294967297, "\n.", "\n.", 0 },
  { 2, "..x", "...x", 0 },                      -- only the first dot of a line
  { 2, "\r\n.\r\n", "\r\n..\r\n", 2 },
  { 2, "a.b\r\n.c", "a.b\r\n..c", 0 },
  { 0, "x\r", "x\r", 1 },
  { 1, "\n.", "\n..", 0 },
  { 1, "\r\n.", "\r\n..", 0 },
  { 0, "x\r\n.", "x\r\n..", 0 },
  { 0, "\r\r\n.", "\r\r\n..", 0 },              -- the second CR counts
  -- no line start: bare LF, LF CR, CR without LF
  { 0, "\n.", "\n.", 0 },
  { 2, "\n.", "\n.", 0 },
  { 2, "\r\n\n.", "\r\n\n.", 0 },
  { 0, "\n\r.", "\n\r.", 0 },
  { 0, "\r.", "\r.", 0 },
  { 2, "\r", "\r", 1 },
  { 2, "\0\255.", "\0\255.", 0 },
  { 2, "\r\n\0.", "\r\n\0.", 0 },
  -- an empty chunk hands the state back (a negative one below)
  { 1, "", "", 1 },
  { 2, "", "", 2 },
}

return cases
