local support = require "tests.support"

describe("smoke", function()
  it("loads", function()
    local m = require "morvostrandmime"
    assert.are.equal("MIME 1.0.1", m._VERSION)
    assert.are.equal("aGVsbG8=", m.b64("hello"))
    local p = support.plain()
    if os.getenv("MIME_PLAIN_MODULE") and support.module_path() ~= os.getenv("MIME_PLAIN_MODULE") then
      assert.is_table(p)
    end
  end)
end)
