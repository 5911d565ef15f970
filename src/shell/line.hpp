// The shell of the four line filters (state number in, state number out):
// line_filter reads a call's arguments, sends its chunk through the
// filter's step or run and pushes the two results. A filter describes
// itself by a LineFilter, a constant table of its parts.
#pragma once

#include "../config.hpp"
#include "../host/args.hpp"
#include "../host/output.hpp"

#include <cstring>

// What a line filter call said besides its state and chunk.
struct LineCall {
  int32_t length;      // wrp, qpwrp: the line length (argument 3)
  const char *marker;  // eol: the line marker (argument 3)
  size_t mlen;
};
static_assert(std::is_trivially_destructible_v<LineCall>);

// A line filter's parts, made by name from LineFilter{} as a Codec is
// (shell/codec.hpp); line_filter checks at compile time that all are there.
struct LineFilter {
  enum Third : unsigned char { NO_THIRD, LENGTH, MARKER };  // what argument 3 is
  // The end of input: the text pushed (null for nil) and the state returned.
  using ClosingText = const char *(*)(int32_t state, const LineCall &call);
  using ClosingState = int32_t (*)(const LineCall &call);
  // One byte through the buffer; returns the new state.
  using Step = int32_t (*)(unsigned char c, int32_t state, const LineCall &call, luaL_Buffer *b);
  // Whether the run takes a chunk of len bytes; the run then takes it whole.
  using RunTakes = bool (*)(const LineCall &call, size_t len);
  using Run = int32_t (*)(const unsigned char *in, size_t len, int32_t state, const LineCall &call, luaL_Buffer *b);

  Third third = NO_THIRD;
  bool unsigned_state = false;  // the state comes back unsigned (dot's)
  ClosingText closing_text = nullptr;
  ClosingState closing_state = nullptr;
  Step step = nullptr;
  RunTakes run_takes = nullptr;
  Run run = nullptr;

  constexpr LineFilter with_third(Third t) const {
    LineFilter copy = *this;
    copy.third = t;
    return copy;
  }
  constexpr LineFilter with_unsigned_state() const {
    LineFilter copy = *this;
    copy.unsigned_state = true;
    return copy;
  }
  constexpr LineFilter with_closing_text(ClosingText f) const {
    LineFilter copy = *this;
    copy.closing_text = f;
    return copy;
  }
  constexpr LineFilter with_closing_state(ClosingState f) const {
    LineFilter copy = *this;
    copy.closing_state = f;
    return copy;
  }
  constexpr LineFilter with_step(Step f) const {
    LineFilter copy = *this;
    copy.step = f;
    return copy;
  }
  constexpr LineFilter with_run_takes(RunTakes f) const {
    LineFilter copy = *this;
    copy.run_takes = f;
    return copy;
  }
  constexpr LineFilter with_run(Run f) const {
    LineFilter copy = *this;
    copy.run = f;
    return copy;
  }

  constexpr bool complete() const {
    return closing_text != nullptr && closing_state != nullptr && step != nullptr && run_takes != nullptr &&
           run != nullptr;
  }

};

// Arguments in order: the state, the chunk, then argument 3.
template <const LineFilter &F>
int line_filter(lua_State *L) {
  static_assert(F.complete(), "a line filter needs all its parts");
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
