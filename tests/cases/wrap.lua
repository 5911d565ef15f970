-- wrp and qpwrp: one call from a given room, and the end of input.
-- Plain data in the Lua that every host reads, 5.0 to 5.5: the busted
-- suites and tests/hosts/run.lua both run these tables.
local INT32_MAX, INT32_MIN = 2147483647, -2147483648
local A76 = string.rep("A", 76)
local cases = {}

cases.wrp = {
  -- room, chunk, length, output, room after
  { 76, A76, nil, A76, 0 },                       -- full at the chunk end: no CRLF yet
  { 0, "B", nil, "\r\nB", 75 },                   -- ... the next call writes it
  { 76, A76 .. "B", nil, A76 .. "\r\nB", 75 },
  { 5, "abcdefgh", 5, "abcde\r\nfgh", 2 },
  { 5, "abcdefghij", 5, "abcde\r\nfghij", 0 },
  { 5, "ab\r\ncd\rx\ny", 5, "ab\r\ncdx\r\ny", 4 },
  { 0, "\nA", 5, "\r\nA", 4 },                    -- an LF on a full line: one CRLF, not two
  { 1, "a\rb", 5, "a\r\nb", 4 },                  -- a CR takes no room
  { 2, "a=b", 76, "a=\r\nb", 75 },                -- "=" is plain text here
  { 2, "\0\255\128", 10, "\0\255\r\n\128", 9 },   -- so are NUL and 128..255
  { 100, "ab", 5, "ab", 98 },                     -- room above the length
  { -7, "", 5, "", -7 },
  { 3, "\r\r\r", 5, "", 3 },
  { 76, "x\r\ny", nil, "x\r\ny", 75 },
  { 76, "\n\r", nil, "\r\n", 76 },
  { 10, "\r\r", 76, "", 10 },
  { 10, "\n\n", 76, "\r\n\r\n", 76 },
  { 10, "x\r\n\r\ny", 76, "x\r\n\r\ny", 75 },
  -- line lengths 0, 1, 3, 4 and negative
  { 0, "AB", 0, "\r\nA\r\nB", -1 },
  { -1, "\nA", 0, "\r\n\r\nA", -1 },
  { 1, "ABC", 1, "A\r\nB\r\nC", 0 },
  { 3, "abcdefg", 3, "abc\r\ndef\r\ng", 2 },
  { 4, "abcdefghi", 4, "abcd\r\nefgh\r\ni", 3 },
  { 3, "AB", -2, "AB", 1 },
  { 3, "ABCD", -2, "ABC\r\nD", -3 },
  -- room never wraps below INT32_MIN
  { INT32_MIN, "ab", INT32_MIN, "\r\na\r\nb", INT32_MIN },
}

cases.wrp_end = {
  -- room, length, output, state
  { 76, nil, nil, 76 },
  { 75.9, nil, "\r\n", 76 },     -- 75.9 is 75
  { 10, 5, nil, 5 },
  { 0, nil, "\r\n", 76 },
  { 70, 76, "\r\n", 76 },        -- no text since the start, still below the length
  { 77, 76, nil, 76 },
  { -1, 0, "\r\n", 0 },
  { 1, -2, nil, -2 },
  { 0, 5.9, "\r\n", 5 },
  { 0, 0 / 0, nil, 0 },           -- NaN is 0
  { 0, 1e300, "\r\n", INT32_MAX },
  { 0, -1e300, nil, INT32_MIN },
  { -1e300, nil, "\r\n", 76 },
  { 1099511627776, 2199023255552, nil, INT32_MAX },
}

cases.qpwrp = {
  { 6, "abcdefgh", 6, "abcde=\r\nfgh", 3 },
  -- "=" near the end of a line
  { 4, "=41x", 6, "=41=\r\nx", 5 },
  { 3, "=41", 6, "=\r\n=41", 3 },
  { 6, "abc=41d", 6, "abc=\r\n=41d", 2 },
  { 4, "=", 76, "=", 3 },
  { 3, "=", 76, "=\r\n=", 75 },
  { 4, "=41=42", 4, "=41=\r\n=42", 1 },
  { 2, "ab", 6, "a=\r\nb", 5 },
  { 2, "\0\255", 6, "\0=\r\n\255", 5 },
  -- LF and CR as in wrp; an LF on a full line needs no soft break
  { 76, "a\r\nb", nil, "a\r\nb", 75 },
  { 1, "\nA", 6, "\r\nA", 5 },
  { 1, "\r\rA", 6, "=\r\nA", 5 },
  { 10, "\n\r\r\n", 76, "\r\n\r\n", 76 },
  { 10, "\r\r", 76, "", 10 },
  { -3, "", 6, "", -3 },
  -- line lengths 0, 1, 3 and negative
  { 0, "AB", 0, "=\r\nA=\r\nB", -1 },
  { 1, "AB", 1, "=\r\nA=\r\nB", 0 },
  { 3, "=A", 3, "=\r\n=A", 1 },
  { 3, "abcd", 3, "ab=\r\ncd", 1 },
  { 3, "ABC", -2, "AB=\r\nC", -3 },
  { INT32_MIN, "ab", INT32_MIN, "=\r\na=\r\nb", INT32_MIN },
}

cases.qpwrp_end = {
  -- room, length, output, state
  { 0, nil, "=\r\n", 76 },
  { 76, nil, nil, 76 },
  { 3, 6, "=\r\n", 6 },
  { 6, 6, nil, 6 },
  { 7, 6, nil, 6 },
  { 5.5, 5.9, nil, 5 },
}

return cases
