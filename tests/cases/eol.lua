-- eol: one call from a pending byte, and runs of break bytes.
-- Plain data in the Lua that every host reads, 5.0 to 5.5: the busted
-- suites and tests/hosts/run.lua both run these tables.
local LONG = string.rep("<%>", 40)     -- longer than the short markers
local HUGE = string.rep("M", 9000)     -- longer than any host's buffer block
local cases = {}

cases.eol = {
  -- pending, chunk, marker, output, pending after
  { 0, "a\r", nil, "a\r\n", 13 },
  { 13, "\nb", nil, "b", 0 },                -- completes the CR of the last call
  { 0, "a\r\nb", nil, "a\r\nb", 0 },
  { 13, "\r", nil, "\r\n", 0 },              -- a second break, not a pair
  { 13, "\n\n", nil, "\r\n", 10 },
  { 10, "\r", nil, "", 0 },
  { 10, "\n", nil, "\r\n", 0 },
  { 10, "a", nil, "a", 0 },
  { 13, "\0", nil, "\0", 0 },
  { 0, "a\n\rb", nil, "a\r\nb", 0 },
  { 0, "a\rb\nc", nil, "a\r\nb\r\nc", 0 },
  { 10, "", nil, "", 10 },
  { 65, "", nil, "", 65 },
  -- a pending value other than 10 and 13 means none
  { 65, "\n", nil, "\r\n", 10 },
  { -10, "\n", nil, "\r\n", 10 },
  { -13, "\r", nil, "\r\n", 13 },
  { 13.9, "\n", nil, "", 0 },                 -- truncated to 13
  { 10.5, "\r", nil, "", 0 },
  { 4294967309, "\n", nil, "\r\n", 10 },     -- saturates, does not wrap to 13
  -- other markers
  { 0, "a\r\n", "\n", "a\n", 0 },
  { 0, "a\rb\n\rc", "\n", "a\nb\nc", 0 },
  { 0, "a\nb", "\r", "a\rb", 0 },
  { 0, "a\nb", "", "ab", 0 },
  { 0, "a\n", "", "a", 10 },
  { 0, "\r\r\n", "", "", 10 },
  { 13, "\n\r", "", "", 13 },
  { 0, "a\nb", "X\0Y", "aXb", 0 },
  { 0, "a\r\nb", "\0Y", "ab", 0 },
  { 0, "a\rb", LONG, "a" .. LONG .. "b", 0 },
  { 0, "a\n\nb", HUGE, "a" .. HUGE .. HUGE .. "b", 0 },
}

cases.runs = {
  -- run, markers written, pending after (from pending 0)
  { "\r", 1, 13 }, { "\n", 1, 10 }, { "\r\n", 1, 0 }, { "\n\r", 1, 0 },
  { "\r\r", 2, 0 }, { "\n\n", 2, 0 },
  { "\r\r\r", 3, 13 }, { "\r\r\n", 3, 10 }, { "\n\n\r", 3, 13 },
  { "\r\n\n", 2, 10 }, { "\n\r\n", 2, 10 }, { "\n\r\r", 2, 13 },
  { "\r\n\r\n", 2, 0 },
}

return cases
