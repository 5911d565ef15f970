-- morvmime.uu and the parser's uuencoded parts: what a block gives, and
-- what hostile input (huge lines, unterminated blocks, bad lengths) costs.
local uu = require "morvmime.uu"
local parse = require "morvmime.parse"

local function feed(stream, s, step)
  local out = {}
  for i = 1, #s, step do out[#out + 1] = stream:update(s:sub(i, i + step - 1)) end
  out[#out + 1] = stream:finish()
  return table.concat(out)
end

describe("uu", function()
  it("reads begin lines and encoded lines", function()
    for _, c in ipairs {
      { "begin 644 a.txt", "644", "a.txt" }, { "begin 0755 with space.bin\r", "0755", "with space.bin" },
      { "begin 644 ", nil }, { "begin 6448 x", nil }, { "begin 999 x", nil }, { "begin x", nil },
      { "begin 644 " .. ("n"):rep(2000), nil },
    } do
      assert.are.same({ c[2], c[3] }, { uu.begin_line(c[1]) }, c[1])
    end
    -- lengths that disagree with the line: the length wins, at most 63
    for _, c in ipairs {
      { "%:&5L;&\\`", "hello" }, { "`", "" }, { " ", "" }, { "", "" },
      { "%:&5", "he@\0\0" }, { "M" .. ("86)C"):rep(100), ("abc"):rep(15) },
      { "_" .. ("86)C"):rep(1000), ("abc"):rep(21) },
    } do
      assert.are.equal(c[2], uu.decode_line(c[1]), c[1])
    end
  end)

  it("keeps what it holds between chunks bounded, whatever the lines", function()
    local most = 0
    local sp = uu.splitter {
      text = function() end, data = function() end, begin = function() end, finish = function() end,
    }
    local input = "begin 644 " .. ("x"):rep(2 ^ 20) .. "\nbegin 644 a\nM" .. ("A"):rep(2 ^ 20) .. "\n"
    for i = 1, #input, 4096 do
      sp:update(input:sub(i, i + 4095))
      if #sp.held > most then most = #sp.held end
    end
    sp:finish()
    assert.is_true(most <= uu.MAX_LINE + 4096, "held " .. most)
    local d = uu.decoder()
    local out = feed(d, "begin 644 a\nM" .. ("A"):rep(2 ^ 20) .. "\nend\n", 4096)
    assert.are.equal(45, #out)
    assert.is_true(#d.held <= uu.MAX_LINE)
  end)

  it("makes blocks parts under the text, and says when one has no end", function()
    local msg = "Subject: s\n\nhi\nbegin 644 a.bin\n%:&5L;&\\`\n`\nend\nmid\nbegin 600 b.bin\n#86)C\n"
    for _, step in ipairs { 1, 7, #msg } do
      local p = parse.tree()
      for i = 1, #msg, step do p:update(msg:sub(i, i + step - 1)) end
      local parts = parse.walk(p:finish())
      assert.are.same({ "1", "1.1", "1.2" }, { parts[1].path, parts[2].path, parts[3].path })
      assert.are.same({ "hi\nmid\n", "hello", "abc" }, { parts[1].body, parts[2].body, parts[3].body })
      assert.are.same({ "a.bin", "644", "b.bin", "600" },
        { parts[2].filename, parts[2].uu_mode, parts[3].filename, parts[3].uu_mode })
      local at = msg:find("begin 600", 1, true) - 1
      assert.are.same({ {}, { { name = "uu_no_end", offset = at } } }, { parts[2].defects, parts[3].defects })
    end
    -- uuencode = false: the text as it stands
    local root = parse.string(msg, { uuencode = false })
    assert.are.same({ msg:match("\n\n(.*)$"), 0 }, { root.body, #root.children })
  end)

  it("decodes x-uuencode bodies, naming the part from the begin line", function()
    for _, c in ipairs {
      { "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 n.txt\n%:&5L;&\\`\nend\n", "hello", "n.txt", {} },
      { "Content-Transfer-Encoding: X-UUE\nContent-Disposition: attachment; filename=h.txt\n\n"
        .. "junk\nbegin 644 n.txt\n%:&5L;&\\`\n", "hello", "h.txt", { "uu_no_end" } },
      { "Content-Transfer-Encoding: x-uuencode\n\nno block\n", "", nil, { "uu_no_begin" } },
    } do
      local root = parse.string(c[1])
      local names = {}
      for _, d in ipairs(root.defects) do names[#names + 1] = d.name end
      assert.are.same({ c[2], c[3], c[4] }, { root.body, root.filename, names })
    end
  end)
end)
