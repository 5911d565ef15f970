-- The call protocol of all eight: results at the edges and argument errors.
-- Plain data in the Lua that every host reads, 5.0 to 5.5: the busted
-- suites and tests/hosts/run.lua both run these tables.
local INT32_MAX, INT32_MIN = 2147483647, -2147483648
local NAN, HUGE = 0 / 0, 1 / 0
local cases = {}

-- name, arguments, the two results expected; numbers are compared as the
-- host prints them, so a float state on 5.3 or later shows as "76.0".
cases.calls = {
  -- Empty strings are chunks, nil is the end of input.
  { "b64", { "" }, nil, nil },
  { "b64", { n = 2, "", nil }, nil, nil },
  { "b64", { "", "" }, "", "" },
  { "unb64", { "", "" }, "", "" },
  { "qp", { "", "" }, "", "" },
  { "unqp", { "", "" }, "", "" },
  { "qp", { "" }, nil, nil },
  { "unqp", { "" }, nil, nil },
  -- One carry across the seam of the two chunks, and back from the caller.
  { "b64", { "ab", "c" }, "YWJj", "" },
  { "b64", { "", "ab" }, "", "ab" },
  { "b64", { "abc" }, "YWJj", nil },
  -- The host's string reader takes a number as its decimal text.
  { "b64", { 12 }, "MTI=", nil },
  { "b64", { "", 12 }, "", "12" },
  -- Output that begins with a zero byte is output, not nil.
  { "unb64", { "AAAA" }, "\0\0\0", nil },
  { "unb64", { "QQ" }, nil, nil },
  { "unb64", { "QQ", "" }, "", "QQ" },
  -- qp reads its marker even when the stream has ended.
  { "qp", { n = 3, nil, nil, "x" }, nil, nil },
  -- Line filters at the end of input hand back the state a text starts with.
  { "wrp", { 76 }, nil, 76 },
  { "wrp", { 75.9 }, "\r\n", 76 },
  { "wrp", { n = 3, 10, nil, 5 }, nil, 5 },
  { "wrp", { n = 3, 0, nil, 75.9 }, "\r\n", 75 },
  { "qpwrp", { 0 }, "=\r\n", 76 },
  { "qpwrp", { 76 }, nil, 76 },
  { "eol", { 13 }, nil, 0 },
  { "dot", { 0 }, nil, 2 },
  { "dot", { n = 3, 0, nil, {} }, nil, 2 },
  -- With an empty chunk the state comes back converted, truncated toward zero.
  { "wrp", { 1, "" }, "", 1 },
  { "wrp", { 3.9, "" }, "", 3 },
  { "wrp", { -3.9, "" }, "", -3 },
  { "qpwrp", { -0.5, "" }, "", 0 },
  { "eol", { 13, "" }, "", 13 },
  { "eol", { 13.9, "", "|" }, "", 13 },
  { "dot", { 1, "" }, "", 1 },
  { "dot", { -1, "" }, "", 4294967295 },
  { "dot", { -1.5, "" }, "", 4294967295 },
  -- NaN is 0; values outside 32 bits saturate, for dot as well (no wrap).
  { "wrp", { NAN, "" }, "", 0 },
  { "eol", { NAN, "" }, "", 0 },
  { "dot", { NAN, "" }, "", 0 },
  { "wrp", { 1e300, "" }, "", INT32_MAX },
  { "wrp", { HUGE, "" }, "", INT32_MAX },
  { "wrp", { 2147483648, "" }, "", INT32_MAX },
  { "wrp", { 2147483647, "" }, "", INT32_MAX },
  { "wrp", { -2147483648, "" }, "", INT32_MIN },
  { "wrp", { -2147483649, "" }, "", INT32_MIN },
  { "qpwrp", { -HUGE, "" }, "", INT32_MIN },
  { "eol", { 1099511627776, "" }, "", INT32_MAX },
  { "dot", { 4294967296, "" }, "", INT32_MAX },
  { "dot", { 1e300, "" }, "", INT32_MAX },
  { "dot", { -1e300, "" }, "", 2147483648 },
  { "wrp", { n = 3, 0, nil, 1e300 }, "\r\n", INT32_MAX },
  { "wrp", { n = 3, 5, nil, NAN }, nil, 0 },
  { "qpwrp", { n = 3, 5, nil, -1e300 }, nil, INT32_MIN },
  -- A saturated negative length keeps the room at INT32_MIN: a break before every byte.
  { "wrp", { 0, "abc", -1e300 }, "\r\na\r\nb\r\nc", INT32_MIN },
  { "qpwrp", { 0, "ab", -HUGE }, "=\r\na=\r\nb", INT32_MIN },
}

-- name, arguments, position named, message inside the parentheses
cases.errors = {
  { "b64", { "x", {} }, 2, "string expected, got table" },
  { "unb64", { "x", {} }, 2, "string expected, got table" },
  { "unqp", { "x", {} }, 2, "string expected, got table" },
  { "qp", { "x", {} }, 2, "string expected, got table" },
  { "b64", { {} }, 1, "string expected, got table" },
  { "unb64", { {}, {} }, 1, "string expected, got table" },
  { "unqp", { true }, 1, "string expected, got boolean" },
  -- qp reads argument 3 right after argument 1, before the nil test and
  -- before argument 2.
  { "qp", { n = 3, nil, nil, {} }, 3, "string expected, got table" },
  { "qp", { n = 3, nil, {}, {} }, 3, "string expected, got table" },
  { "qp", { "x", {}, {} }, 3, "string expected, got table" },
  { "qp", { n = 3, {}, nil, {} }, 1, "string expected, got table" },
  -- Line filters read every argument, in order, before anything else.
  { "wrp", { n = 0 }, 1, "number expected, got no value" },
  { "wrp", { "x" }, 1, "number expected, got string" },
  { "wrp", { {}, {}, {} }, 1, "number expected, got table" },
  { "wrp", { 1, {}, {} }, 2, "string expected, got table" },
  { "wrp", { 1, "x", {} }, 3, "number expected, got table" },
  { "wrp", { n = 3, 1, nil, {} }, 3, "number expected, got table" },
  { "qpwrp", { n = 1, nil }, 1, "number expected, got nil" },
  { "qpwrp", { 1, true }, 2, "string expected, got boolean" },
  { "qpwrp", { n = 3, 1, nil, "x" }, 3, "number expected, got string" },
  { "eol", { "x", "" }, 1, "number expected, got string" },
  { "eol", { 0, {}, {} }, 2, "string expected, got table" },
  { "eol", { n = 3, 0, nil, {} }, 3, "string expected, got table" },
  { "eol", { 0, "", true }, 3, "string expected, got boolean" },
  { "dot", { {} }, 1, "number expected, got table" },
  { "dot", { 0, {} }, 2, "string expected, got table" },
}

-- Argument lists of every shape, each of which must give exactly two
-- results: the codecs', the line filters', and a few of one filter's own.
cases.shapes = {
  codec = {
    { n = 0 }, { n = 1, nil }, { n = 2, nil, nil }, { n = 2, nil, {} }, { "" }, { n = 2, "", nil },
    { "x" }, { "abcd" }, { "", "" }, { "ab", "c" }, { "", "abcd" }, { "ab", "cd", "extra" },
  },
  state = {
    { 0 }, { 76 }, { n = 2, 76, nil }, { 0, "" }, { 10, "abc" }, { 10, "a\r\nb.\n" }, { 2, ".\r\n" },
  },
  codec_extra = { qp = { { n = 3, nil, nil, "\n" }, { n = 3, "a\r\n", nil, "\n" }, { "a\r\n", "b", "" } } },
  line_extra = {
    wrp = { { n = 3, 10, nil, 5 }, { 10, "abcdef", 5 }, { n = 3, 10, "abc", nil } },
    qpwrp = { { n = 3, 10, nil, 5 }, { 10, "a=3Dbc", 5 } },
    eol = { { n = 3, 0, nil, "|" }, { 0, "a\r\nb", "|" }, { 13, "\n", "" } },
    dot = { { 0, "a", "ignored" } },
  },
}

return cases
