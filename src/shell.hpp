// The two shells that every filter runs in: codec_filter for the four
// codecs (carry in, carry out) and line_filter for the four line filters
// (state number in, state number out). A filter describes itself by a small
// constant table of its parts; its own file then holds only its rule, its
// step and its run.
#pragma once

#include "mime.hpp"

// What a codec call said besides its chunks.
struct CodecCall {
  const char *marker;  // qp's line marker (argument 3); null for the others
  size_t mlen;
  bool last;  // no chunk follows this one: the stream ends with it
};

// The bytes a codec filter has not settled yet. Lives in the filter's
// frame, so it must stay plain data.
struct CodecState {
  unsigned char carry[4];
  int count;
};
static_assert(std::is_trivially_destructible_v<CodecState>);
static_assert(std::is_trivially_destructible_v<CodecCall>);

struct Codec {
  // One byte into the carry (count bytes held); returns the new count.
  int (*step)(unsigned char c, unsigned char *carry, int count, const CodecCall &call, luaL_Buffer *b);
  // Whether the run takes the rest of a chunk (left bytes) from an empty carry.
  bool (*run_takes)(const CodecCall &call, size_t left);
  // From an empty carry; returns the bytes consumed, the steps take the rest.
  size_t (*run)(const unsigned char *in, size_t len, const CodecCall &call, luaL_Buffer *b);
  // The end of the stream with the carry held; may be null.
  void (*finish)(const unsigned char *carry, int count, luaL_Buffer *b);
  bool takes_marker;  // reads argument 3 as a line marker
};

template <const Codec &C>
void codec_feed(CodecState *s, const CodecCall &call, const unsigned char *in, size_t len, luaL_Buffer *b) {
  size_t i = 0;
  while (i < len) {
    if (RUNS && s->count == 0 && C.run_takes(call, len - i)) i += C.run(in + i, len - i, call, b);
    if (i < len) s->count = C.step(in[i++], s->carry, s->count, call, b);
  }
}
using CodecFeed = void (*)(CodecState *s, const CodecCall &call, const unsigned char *in, size_t len,
                           luaL_Buffer *b);
int codec_filter(lua_State *L, const Codec &codec, CodecFeed feed);
template <const Codec &C>
int codec_filter(lua_State *L) {
  return codec_filter(L, C, codec_feed<C>);
}

// What a line filter call said besides its state and chunk.
struct LineCall {
  int32_t length;      // wrp, qpwrp: the line length (argument 3)
  const char *marker;  // eol: the line marker (argument 3)
  size_t mlen;
};
static_assert(std::is_trivially_destructible_v<LineCall>);

struct LineFilter {
  enum Third : unsigned char { NO_THIRD, LENGTH, MARKER } third;  // what argument 3 is
  bool unsigned_state;                                            // dot returns its state unsigned
  // The end of input: the text pushed (null for nil) and the state returned.
  const char *(*closing_text)(int32_t state, const LineCall &call);
  int32_t (*closing_state)(const LineCall &call);
  // One byte through the buffer; returns the new state.
  int32_t (*step)(unsigned char c, int32_t state, const LineCall &call, luaL_Buffer *b);
  // Whether the run takes a chunk of len bytes; the run then takes it whole.
  bool (*run_takes)(const LineCall &call, size_t len);
  int32_t (*run)(const unsigned char *in, size_t len, int32_t state, const LineCall &call, luaL_Buffer *b);
};

// Arguments in order: the state, the chunk, then argument 3.
template <const LineFilter &F>
int line_filter(lua_State *L) {
  int32_t state = to_int32(luaL_checknumber(L, 1));
  Chunk in = read_chunk(L, 2);
  LineCall call{0, nullptr, 0};
  if (F.third == LineFilter::LENGTH) call.length = to_int32(luaL_optnumber(L, 3, 76));
  if (F.third == LineFilter::MARKER) {
    call.marker = luaL_optstring(L, 3, "\r\n");
    call.mlen = std::strlen(call.marker);
  }
  if (!in.present) {
    const char *text = F.closing_text(state, call);
    if (text != nullptr)
      lua_pushstring(L, text);
    else
      lua_pushnil(L);
    state = F.closing_state(call);
  } else {
    HostOutput out;
    host_buffinit(L, &out);
    luaL_Buffer *b = &out.b;
    if (RUNS && F.run_takes(call, in.len)) {
      state = F.run(in.data, in.len, state, call, b);
    } else {
      for (size_t i = 0; i < in.len; ++i) state = F.step(in.data[i], state, call, b);
    }
    host_pushresult_or_arg(&out, 2, in.data, in.len);
  }
  if (F.unsigned_state)
    host_push_state(L, static_cast<uint32_t>(state));
  else
    host_push_state(L, state);
  return 2;
}
