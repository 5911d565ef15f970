-- Address lists read by morvmime.address and by Python's email: the
-- headerregistry (groups, display names, bare addresses, as RFC 5322 reads
-- them) and email.utils.getaddresses (the flat pairs) are the oracle, for
-- a table of tricky lists and for random ones; what format writes must
-- read back, in Python, to the same mailboxes.
local S = dofile("tests/peers/peer_support.lua")
local address = require "morvmime.address"

local seed = S.seed()
local dir = S.scratch()
teardown(function() S.remove(dir) end)

-- Lists that both read, and that Python reads without a defect other than
-- the obsolete forms it names.
local TRICKY = {
  'Zo\195\171 \195\133ngstr\195\182m <zoe@example.org>, "Doe, John" <john@example.org>',
  "john@example.org (John Doe)",
  "undisclosed-recipients:;",
  'team: a@b.example, "x y" <d@e.example>;, g@h.example',
  "John Q. Public <jqp@x.example>",
  "<@route.example,@r2.example:a@b.example>",
  "=?utf-8?q?Zo=C3=AB?= <zoe@x.example>",
  "=?iso-8859-1?q?J=F6rg?= <j@x.example>",
  '"quoted\\" pair" <a@b.example>',
  '"back\\\\slash" <a@b.example>',
  "a . b @ c . example",
  "Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>",
  ",,a@b.example,,",
  "<a@b.example>",
  '"a b"@c.example',
  '"Doe, John" <"odd local"@example.org>',
  "a@[192.0.2.1]",
  "Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>",
  "A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;",
  "Undisclosed recipients:;",
  '"Joe Q. Public" <john.q.public@example.com>',
  "Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>, <boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>",
  "Jane Brown <j-brown@other.example>",
  "  spaced  out   <s@x.example>  ",
  "(only a comment) c@x.example (and another)",
  "first.last@sub.domain.example, \"x@y\" <real@example.org>",
  "Name\r\n folded <f@x.example>",
  "tab\tseparated <t@x.example>",
  "\"\" <empty-name@x.example>",
  "G: ;, H: h@x.example;",
}

-- Random lists from pieces that both read the same way.
local NAMES = { "Ann", "Ann Berg", "J\195\182rg M\195\188ller", "\230\151\165\230\156\172", '"Doe, John"',
  '"a \\"q\\" b"', "Dr. Who", '"(not a comment)"', "O'Brien", "=?utf-8?q?Zo=C3=AB?=", "x_y", '"semi;colon"',
  '"at@sign"', '"<angle>"', "Ren\195\169e D\195\169j\195\160" }
local LOCALS = { "a", "first.last", "x+tag", '"with space"', "o'brien", "_-_", "UPPER", "a.b.c" }
local DOMAINS = { "example.org", "sub.example.net", "[192.0.2.7]", "x-y.example" }
local function random_mailbox()
  local addr = LOCALS[math.random(#LOCALS)] .. "@" .. DOMAINS[math.random(#DOMAINS)]
  local r = math.random(4)
  if r == 1 then return addr end
  if r == 2 then return "<" .. addr .. ">" end
  local name = NAMES[math.random(#NAMES)]
  local comment = math.random(4) == 1 and " (a comment)" or ""
  return name .. comment .. " <" .. addr .. ">"
end
local function random_list()
  local items = {}
  for i = 1, math.random(1, 6) do
    if math.random(6) == 1 then
      local members = {}
      for k = 1, math.random(0, 3) do members[k] = random_mailbox() end
      items[i] = "Group " .. i .. ":" .. table.concat(members, ", ") .. ";"
    else
      items[i] = random_mailbox()
    end
  end
  -- Python's headerregistry raises on a group followed by " ,": that
  -- separator only after a mailbox
  local out = { items[1] }
  for i = 2, #items do
    local seps = items[i - 1]:find(";$") and { ", ", ",", ",\r\n " } or { ", ", ",", " , ", ",\r\n " }
    out[#out + 1] = seps[math.random(#seps)]
    out[#out + 1] = items[i]
  end
  return table.concat(out)
end

-- Ours in the shape of Python's: groups, each mailbox outside one as a
-- group without a name.
local function ours(list)
  local groups = {}
  for _, item in ipairs(list) do
    if item.group then
      local members = {}
      for i, m in ipairs(item.members) do members[i] = { name = m.name, address = m.address } end
      groups[#groups + 1] = { group = item.group, members = members }
    else
      groups[#groups + 1] = { members = { { name = item.name, address = item.address } } }
    end
  end
  return groups
end

local function read_all(lists, name)
  local file = dir .. "/" .. name
  S.spit(file, table.concat(lists, "\0") .. "\0")
  S.peer(120, "addresses", file)
  return S.result(file .. ".lua")
end

local ALLOWED = { ObsoleteHeaderDefect = true }

-- The lists whose flat pairs getaddresses can be held to: strict
-- getaddresses refuses the obsolete empty items and domain literals
-- outright, leaves encoded-words as they are and drops a route; groups and
-- comments it reads another way.
local function flat_comparable(text)
  local refused = text:find(",%s*,") or text:find("^%s*,") or text:find(",%s*$") or text:find("[", 1, true)
  return not refused and not text:find("[():]") and not text:find("=?", 1, true) and not text:find("^<@")
end
local FLAT_MIN = 100

describe("address lists as Python's email reads them (seed " .. seed .. ")", function()
  -- 300 random lists at least, and as many more as it takes for FLAT_MIN
  -- of them to be comparable as flat pairs, whatever the seed
  local random, flat = {}, 0
  while (#random < 300 or flat < FLAT_MIN) and #random < 20000 do
    local l = random_list()
    random[#random + 1] = l
    if flat_comparable(l) then flat = flat + 1 end
  end
  local all = {}
  for _, l in ipairs(TRICKY) do all[#all + 1] = l end
  for _, l in ipairs(random) do all[#all + 1] = l end
  local py = read_all(all, "lists")

  it("headerregistry reads the same groups, names and addresses", function()
    for i, text in ipairs(all) do
      for _, d in ipairs(py[i].defects) do
        assert.is_true(ALLOWED[d] or false, "Python finds " .. d .. " in " .. text)
      end
      local list, why = address.parse(text)
      assert.is_truthy(list, tostring(why) .. " in " .. text)
      assert.are.same(py[i].groups, ours(list), text)
    end
  end)

  it("getaddresses gives the same pairs where a list has no group and no comment", function()
    local checked = 0
    for i, text in ipairs(all) do
      if flat_comparable(text) then
        local list = assert(address.parse(text))
        local pairs_ = {}
        for k, m in ipairs(address.flatten(list)) do pairs_[k] = { m.name, m.address } end
        assert.are.same(py[i].pairs, pairs_, text)
        checked = checked + 1
      end
    end
    assert.is_true(checked >= FLAT_MIN, "only " .. checked .. " lists compared")
  end)

  it("format writes what Python reads back to the same mailboxes", function()
    local written = {}
    for i, text in ipairs(all) do
      local list = assert(address.parse(text))
      written[i] = assert(address.format_list(list, "To"))
    end
    local back = read_all(written, "written")
    for i, text in ipairs(all) do
      assert.are.same({}, back[i].defects, written[i])
      local list = assert(address.parse(text))
      assert.are.same(ours(list), back[i].groups, text .. " written as " .. written[i])
    end
  end)
end)

describe("lists neither reads", function()
  -- Python marks these with InvalidHeaderDefect, or raises; parse refuses them.
  local BAD = {
    "x", "a@b.example d@e.example", "<a@b.example", '"open <a@b.example>', "(open a@b.example",
    "Bob <a@b.example> <e@v.example>", "a@", "@b.example", "G: a@b.example", "<>", "a@b.example>",
  }
  local py = read_all(BAD, "bad")
  for i, text in ipairs(BAD) do
    it(text, function()
      local invalid = false
      for _, d in ipairs(py[i].defects) do
        if d == "InvalidHeaderDefect" or d == "IndexError" or d == "HeaderParseError" then invalid = true end
      end
      assert.is_true(invalid, "Python reads " .. text .. " without an InvalidHeaderDefect")
      local list, why = address.parse(text)
      assert.is_nil(list, text)
      assert.are.equal("string", type(why))
    end)
  end
end)
