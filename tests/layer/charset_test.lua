-- morvmime.charset: names as RFC 2978 compares them, conversion to UTF-8
-- with and without the helper module, and what hostile bytes cost.
local charset = require "morvmime.charset"

-- The module loaded again as on a host without morvmime_sys.
local function without_helper()
  local saved_loaded, saved_preload = package.loaded["morvmime_sys"], package.preload["morvmime_sys"]
  package.loaded["morvmime_sys"], package.loaded["morvmime.charset"] = nil, nil
  package.preload["morvmime_sys"] = function() error("no helper here") end
  local ok, mod = pcall(require, "morvmime.charset")
  package.preload["morvmime_sys"], package.loaded["morvmime_sys"] = saved_preload, saved_loaded
  package.loaded["morvmime.charset"] = charset
  assert(ok, mod)
  return mod
end

local FFFD = "\239\191\189"

describe("charset.name", function()
  it("compares without case and knows the aliases mail writes", function()
    for _, c in ipairs {
      { "UTF-8", "utf-8" }, { "utf8", "utf-8" }, { " \"Utf-8\" ", "utf-8" }, { "utf-8*en", "utf-8" },
      { "latin1", "iso-8859-1" }, { "ISO_8859-1:1987", "iso-8859-1" }, { "iso8859_15", "iso-8859-15" },
      { "ISO 8859-5", "iso-8859-5" }, { "csISOLatin5", "iso-8859-9" }, { "l2", "iso-8859-2" },
      { "CP1252", "windows-1252" }, { "win-1251", "windows-1251" }, { "x-cp1250", "windows-1250" },
      { "KOI8R", "koi8-r" }, { "koi8_u", "koi8-u" }, { "x-sjis", "shift_jis" }, { "Windows-31J", "shift_jis" },
      { "x-euc-jp", "euc-jp" }, { "ISO-2022-JP", "iso-2022-jp" }, { "ks_c_5601-1987", "ks_c_5601-1987" },
      { "EUC-KR", "euc-kr" }, { "GB_2312-80", "gb2312" }, { "GBK", "gb2312" }, { "GB18030", "gb18030" },
      { "Big5-HKSCS", "big5" }, { "unicode-1-1-utf-7", "utf-7" }, { "ANSI_X3.4-1968", "us-ascii" },
      { "iso-8859-12", nil }, { "x-unknown", nil }, { "", nil }, { "\0", nil },
    } do
      assert.are.equal(c[2], charset.name(c[1]), c[1])
    end
    assert.is_nil(charset.name(nil))
    assert.is_nil(charset.name(5))
  end)
end)

describe("charset.to_utf8", function()
  local pure = without_helper()

  it("converts UTF-8, US-ASCII and ISO-8859-1 in Lua alone, as with the helper", function()
    assert.is_false(pure.native)
    for _, c in ipairs {
      { "caf\233", "latin1", "caf\195\169" },
      { "\128\255", "iso-8859-1", "\194\128\195\191" },
      { "a\200b", "us-ascii", "a" .. FFFD .. "b" },
      { "ok \226\130\172 \226\130", "utf-8", "ok \226\130\172 " .. FFFD },
      { "\192\175\237\160\128", "utf-8", FFFD .. FFFD .. FFFD .. FFFD .. FFFD },
    } do
      assert.are.equal(c[3], (pure.to_utf8(c[1], c[2])), c[2])
      assert.are.equal(c[3], (charset.to_utf8(c[1], c[2])), c[2])
    end
  end)

  it("keeps the bytes of a charset it cannot convert, invalid UTF-8 replaced, and says so", function()
    for _, mod in ipairs { pure, charset } do
      local text, defect = mod.to_utf8("\195\169\255", "x-unknown")
      assert.are.same({ "\195\169" .. FFFD, "unknown_charset" }, { text, defect })
    end
    -- without the helper, a charset only iconv converts is unknown too
    local text, defect = pure.to_utf8("\239\212\222\197\212", "koi8-r")
    assert.are.same({ FFFD:rep(5), "unknown_charset" }, { text, defect })
  end)

  it("never raises, and never gives more than 4 bytes a byte", function()
    if not charset.native then return pending("the helper converts the multibyte charsets") end
    math.randomseed(5)
    local t = {}
    for i = 1, 65536 do t[i] = string.char(math.random(0, 255)) end
    local junk = table.concat(t)
    for _, label in ipairs { "shift_jis", "euc-jp", "iso-2022-jp", "gb18030", "gb2312", "big5", "euc-kr",
        "utf-7", "koi8-r", "windows-1253", "iso-8859-6", "utf-8", "us-ascii", "no-such" } do
      local text, defect, replaced = charset.to_utf8(junk, label)
      assert.is_true(#text <= 4 * #junk, label)
      assert.are.equal(text, (charset.utf8_repair(text)), label .. ": not UTF-8")
      -- KOI8-R gives every byte a character
      assert.is_true(replaced > 0 or label == "koi8-r", label)
      assert.are.equal(label == "no-such" and "unknown_charset" or nil, defect)
    end
    assert.are.equal("", (charset.to_utf8(nil, "utf-8")))
    local text, defect = charset.to_utf8("ab", nil)
    assert.are.same({ "ab", "unknown_charset" }, { text, defect })
  end)
end)

describe("charset.decoder", function()
  it("gives the same text whatever the split, the shift state of ISO-2022-JP and UTF-7 kept", function()
    local cases = {
      { "utf-8", "\208\158\209\130 \230\138\165 a\255b\240\159\152\128" },
      { "iso-8859-1", "caf\233" },
    }
    if charset.native then
      cases[#cases + 1] = { "iso-2022-jp", "\27$BJs9p=q\27(B abc \27$BJs\27(B" }
      cases[#cases + 1] = { "utf-7", "+BB4EQgRHBDUEQg- +ZUdn-" }
      cases[#cases + 1] = { "shift_jis", "\149\241\141\144\143\145 \182\197" }
      cases[#cases + 1] = { "gb18030", "\177\168\184\230\202\233 \162\227" }
    end
    for _, c in ipairs(cases) do
      local whole = charset.to_utf8(c[2], c[1])
      for cut = 0, #c[2] do
        for cut2 = cut, #c[2] do
          local d = charset.decoder(c[1])
          local got = d:update(c[2]:sub(1, cut)) .. d:update(c[2]:sub(cut + 1, cut2))
            .. d:update(c[2]:sub(cut2 + 1)) .. d:finish()
          assert.are.equal(whole, got, c[1] .. " cut at " .. cut .. ", " .. cut2)
        end
      end
    end
  end)
end)
