-- b64 and unb64: the RFC 4648 vectors and the edge cases of both.
-- Plain data in the Lua that every host reads, 5.0 to 5.5: the busted
-- suites and tests/hosts/run.lua both run these tables.
local cases = {}

-- raw bytes, their Base64 text
cases.vectors = {
  { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" },
  { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" },
}

-- function, arguments, the two results expected
cases.calls = {
  { "b64", { "Man" }, "TWFu", nil },
  { "b64", { "Ma" }, "TWE=", nil },
  { "b64", { "M" }, "TQ==", nil },
  { "b64", { "hello" }, "aGVsbG8=", nil },
  { "b64", { "" }, nil, nil },
  { "b64", { "Ma", "" }, "", "Ma" },
  { "b64", { "", "" }, "", "" },
  { "b64", { "", "Ma" }, "", "Ma" },
  { "b64", { "Ma", "n" }, "TWFu", "" },
  { "b64", { "M", "a" }, "", "Ma" },
  -- A first argument longer than a carry goes through the same steps.
  { "b64", { "hello", "" }, "aGVs", "lo" },
  { "b64", { "hello", "!" }, "aGVsbG8h", "" },
  -- Bytes are unsigned; zero bytes are data.
  { "b64", { "\255" }, "/w==", nil },
  { "b64", { "\0" }, "AA==", nil },
  { "b64", { "\255\255" }, "//8=", nil },
  { "b64", { "\255\254\253" }, "//79", nil },
  { "b64", { "\251\255\191" }, "+/+/", nil },
  { "b64", { "\0\0\0" }, "AAAA", nil },
  { "b64", { "a\0b\0" }, "YQBiAA==", nil },
  { "unb64", { "" }, nil, nil },
  { "unb64", { "TWFu" }, "Man", nil },
  { "unb64", { "TWE=" }, "Ma", nil },
  { "unb64", { "TQ==" }, "M", nil },
  { "unb64", { "+/+/" }, "\251\255\191", nil },
  { "unb64", { "YQBiAA==" }, "a\0b\0", nil },
  -- Bytes outside the alphabet are skipped, also inside a group and
  -- across the seam of the two chunks.
  { "unb64", { "T-W_F.u" }, "Man", nil },
  { "unb64", { "TW\128\255\0Fu" }, "Man", nil },
  { "unb64", { "T\r\nW", "F\tu" }, "Man", "" },
  { "unb64", { "", "TW\r\nF" }, "", "TWF" },
  -- "=" is the digit 0 anywhere; only as 3rd or 4th character does it
  -- shorten a group, and decoding goes on after it.
  { "unb64", { "TQ=A" }, "M", nil },
  { "unb64", { "=QUJ" }, "\1\5\9", nil },
  { "unb64", { "Q=AA" }, "\64\0\0", nil },
  { "unb64", { "====" }, "\0", nil },
  { "unb64", { "AAAA" }, "\0\0\0", nil },
  { "unb64", { "TQ==TWFu" }, "MMan", nil },
  { "unb64", { "TWE==TWFu" }, "\77\97\1\53\133", nil },
  { "unb64", { "TWE=", "=TWF" }, "\77\97\1\53\133", "" },
  -- A partial last group is held while the stream goes on and dropped at its end.
  { "unb64", { "TWFuTQ" }, "Man", nil },
  { "unb64", { "", "TWFuTQ" }, "Man", "TQ" },
  { "unb64", { "Zm9vYg" }, "foo", nil },
  { "unb64", { "Zg" }, nil, nil },
  { "unb64", { "Zg=" }, nil, nil },
  { "unb64", { "\r\n" }, nil, nil },
  { "unb64", { "", "\r\n" }, "", "" },
}

return cases
