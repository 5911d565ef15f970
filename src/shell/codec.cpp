// The codec shell's call: its arguments, the short way and the results.
#include "codec.hpp"

namespace {

// The chunk of a call that holds all its bytes: its argument index and its
// bytes, or index 0 when both chunks have some. A result of exactly those
// bytes is that string itself, pushed again.
struct SoleChunk {
  int arg;
  const unsigned char *data;
  size_t len;
};
SoleChunk sole_chunk(const Chunk &first, const Chunk &next) {
  if (next.len == 0) return {1, first.data, first.len};
  if (first.len == 0) return {2, next.data, next.len};
  return {0, nullptr, 0};
}

// The result, or nil in its place when it is empty.
void push_result_or_nil(HostOutput *out, lua_State *L, const SoleChunk &sole) {
  host_pushresult_or_arg(out, sole.arg, sole.data, sole.len);
  if (host_rawlen(L, -1) == 0) {
    lua_settop(L, -2);
    lua_pushnil(L);
  }
}

// A call of a few bytes: what makes most of its cost is the host's buffer
// (set up, written through, turned into a string) and a run's setup, not
// its bytes. So the carry and the chunk go through as one piece, into an
// array on the C stack, and the result is pushed from there. Pushes both
// results and returns true, or pushes nothing and returns false.
bool short_filter(lua_State *L, const Codec &codec, CodecShort short_call, const Chunk &first,
                  const Chunk &next, const CodecCall &call) {
  size_t len = first.len + next.len;  // 1 to SHORT_IN
  SoleChunk sole = sole_chunk(first, next);
  unsigned char joined[SHORT_IN];
  const unsigned char *in = sole.data;
  if (sole.arg == 0) {
    std::memcpy(joined, first.data, first.len);
    std::memcpy(joined + first.len, next.data, next.len);
    in = joined;
  }
  const char *text = reinterpret_cast<const char *>(in);
  CodecState s;
  s.count = 0;
  char out[SHORT_OUT];
  if (codec.short_whole != nullptr && !call.last) {
    ShortWhole whole = codec.short_whole(in, len, call, out, &s);
    if (!whole.declined()) {
      if (whole.output_written())
        lua_pushlstring(L, out, whole.output_length());
      else if (sole.arg != 0 && whole.kept() == sole.len)
        lua_pushvalue(L, sole.arg);
      else
        lua_pushlstring(L, text, whole.kept());
      if (whole.carry_is_rest())
        lua_pushlstring(L, text + whole.kept(), len - whole.kept());
      else
        lua_pushlstring(L, reinterpret_cast<const char *>(s.carry), static_cast<size_t>(s.count));
      return true;
    }
  }
  if (codec.worst(len, call) > SHORT_OUT) return false;
  size_t n = short_call(&s, call, in, len, out, out + SHORT_OUT);
  if (sole.arg != 0 && n == sole.len && std::memcmp(out, sole.data, n) == 0)
    lua_pushvalue(L, sole.arg);
  else if (n == 0 && call.last)
    lua_pushnil(L);
  else
    lua_pushlstring(L, out, n);
  if (call.last)
    lua_pushnil(L);
  else
    lua_pushlstring(L, reinterpret_cast<const char *>(s.carry), static_cast<size_t>(s.count));
  return true;
}

}  // namespace

// Argument 1, then the marker (qp), then the nil test; argument 2 is read
// only after argument 1 went through the filter, so the host reports a bad
// argument in that order (a string or nil, which reading can neither
// convert nor reject, is read at once).
int codec_filter(lua_State *L, const Codec &codec, CodecFeed feed, CodecShort short_call) {
  Chunk first = read_chunk(L, 1);
  CodecState s;
  s.count = 0;
  CodecCall call;
  call.marker = codec.takes_marker ? luaL_optstring(L, 3, "\r\n") : nullptr;
  call.mlen = call.marker != nullptr ? std::strlen(call.marker) : 0;
  int second_type = lua_type(L, 2);
  call.last = second_type == LUA_TNIL || second_type == LUA_TNONE;
  if (!first.present) {
    lua_pushnil(L);
    lua_pushnil(L);
    return 2;
  }
  bool read_now = second_type == LUA_TSTRING || call.last;
  Chunk next{nullptr, 0, false};
  if (second_type == LUA_TSTRING) next = read_chunk(L, 2);
  size_t both = first.len + next.len;
  if (RUNS && read_now && both != 0 && both <= SHORT_IN && short_filter(L, codec, short_call, first, next, call))
    return 2;
  // From 5.2 on the buffer keeps its block on the stack, where it would be
  // taken for a missing argument 2; pinning the slots keeps indexes apart.
  // A short call uses no buffer, and saves the pinning.
  lua_settop(L, codec.takes_marker ? 3 : 2);
  HostOutput out;
  host_buffinit(L, &out);
  luaL_Buffer *b = &out.b;
  if (first.len != 0) feed(&s, call, first.data, first.len, b);
  if (!read_now) next = read_chunk(L, 2);
  SoleChunk sole = sole_chunk(first, next);
  if (next.present) {
    if (next.len != 0) feed(&s, call, next.data, next.len, b);
    host_pushresult_or_arg(&out, sole.arg, sole.data, sole.len);
    lua_pushlstring(L, reinterpret_cast<const char *>(s.carry), static_cast<size_t>(s.count));
    return 2;
  }
  if (codec.finish != nullptr) codec.finish(s.carry, s.count, b);
  push_result_or_nil(&out, L, sole);
  lua_pushnil(L);
  return 2;
}
