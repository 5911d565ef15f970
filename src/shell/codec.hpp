// The shell of the four codecs (carry in, carry out): codec_filter reads a
// call's arguments, sends its bytes through the codec's step and run, or
// for a few bytes the short way, and pushes the two results. A codec
// describes itself by a Codec, a constant table of its parts; its own file
// then holds only its rule, its steps and its runs.
#pragma once

#include "../config.hpp"
#include "../host/args.hpp"
#include "../host/output.hpp"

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

// A short call's output: an array with room for the call's worst case.
struct RawOut {
  char *p;
  char *end;
};
static_assert(std::is_trivially_destructible_v<RawOut>);
// The steps write through these, to the host buffer or to a short call's
// array.
inline void out_char(luaL_Buffer *b, char c) { host_putchar(b, c); }
inline void out_bytes(luaL_Buffer *b, const char *s, size_t n) { luaL_addlstring(b, s, n); }
inline void out_char(RawOut *o, char c) { *o->p++ = c; }
inline void out_bytes(RawOut *o, const char *s, size_t n) {
  std::memcpy(o->p, s, n);
  o->p += n;
}

// A short call: carry and chunk together at most this many bytes.
constexpr size_t SHORT_IN = 64;
// Its output goes to an array of this many bytes on the C stack.
constexpr size_t SHORT_OUT = 512;

// What a codec's short_whole did with a short call, made by one of:
// - decline(): nothing; the run and the steps take the call;
// - as_input(kept): the output is the input's first kept bytes as they
//   stand (plain text: nothing written at all), the carry the rest;
// - written(n, kept): the output is the n bytes written to out (SHORT_OUT
//   of room), the carry the input from kept on;
// - written_carry_held(n): the output is the n bytes written to out, the
//   carry what the codec left in the state.
// Two words, so that it comes back in registers.
class ShortWhole {
 public:
  static constexpr ShortWhole decline() { return {NONE, NONE}; }
  static constexpr ShortWhole as_input(size_t kept) { return {kept, AS_INPUT}; }
  static constexpr ShortWhole written(size_t n, size_t kept) { return {kept, n}; }
  static constexpr ShortWhole written_carry_held(size_t n) { return {NONE, n}; }

  constexpr bool declined() const { return n_ == NONE; }
  constexpr bool output_written() const { return n_ != AS_INPUT; }  // else the input's first kept()
  constexpr size_t output_length() const { return n_; }              // when output_written()
  constexpr bool carry_is_rest() const { return kept_ != NONE; }     // else held in the state
  constexpr size_t kept() const { return kept_; }                    // when carry_is_rest() or as input

 private:
  static constexpr size_t NONE = SIZE_MAX;
  static constexpr size_t AS_INPUT = SIZE_MAX - 1;
  constexpr ShortWhole(size_t kept, size_t n) : kept_(kept), n_(n) {}
  size_t kept_;
  size_t n_;
};
static_assert(std::is_trivially_copyable_v<ShortWhole> && sizeof(ShortWhole) == 2 * sizeof(size_t));

// A codec's parts. A codec's file makes its constant table by name, one
// part a call, from Codec{}:
//   constexpr Codec base64_encoder = Codec{}.with_step(...).with_run(...)...;
// codec_filter checks at compile time that the parts it needs are there.
struct Codec {
  // One byte into the carry (count bytes held); returns the new count.
  using Step = int (*)(unsigned char c, unsigned char *carry, int count, const CodecCall &call, luaL_Buffer *b);
  // Whether the run takes the rest of a chunk (left bytes) from an empty carry.
  using RunTakes = bool (*)(const CodecCall &call, size_t left);
  // From an empty carry; returns the bytes consumed, the steps take the rest.
  using Run = size_t (*)(const unsigned char *in, size_t len, const CodecCall &call, luaL_Buffer *b);
  // The end of the stream with the carry held.
  using Finish = void (*)(const unsigned char *carry, int count, luaL_Buffer *b);
  // A short call (a few bytes, its carry included) writes to an array: the
  // same step and finish, and a run from an empty carry that calls no
  // kernel. Worst bounds the output of len bytes, the stream's end included.
  using ShortStep = int (*)(unsigned char c, unsigned char *carry, int count, const CodecCall &call, RawOut *o);
  using ShortRun = size_t (*)(const unsigned char *in, size_t len, const CodecCall &call, RawOut *o);
  using ShortFinish = void (*)(const unsigned char *carry, int count, RawOut *o);
  using Worst = size_t (*)(size_t len, const CodecCall &call);
  // A short call that does not end the stream, taken whole by the codec
  // from an empty carry (1 to SHORT_IN bytes); see ShortWhole.
  using ShortWholeCall = ShortWhole (*)(const unsigned char *in, size_t len, const CodecCall &call, char *out,
                                        CodecState *s);

  Step step = nullptr;
  RunTakes run_takes = nullptr;
  Run run = nullptr;
  Finish finish = nullptr;  // none: the stream's end adds nothing
  bool takes_marker = false;  // reads argument 3 as a line marker
  ShortStep short_step = nullptr;
  ShortRun short_run = nullptr;
  ShortFinish short_finish = nullptr;  // set exactly when finish is
  Worst worst = nullptr;
  ShortWholeCall short_whole = nullptr;  // none: short calls go through short_run and short_step

  constexpr Codec with_step(Step f) const {
    Codec copy = *this;
    copy.step = f;
    return copy;
  }
  constexpr Codec with_run_takes(RunTakes f) const {
    Codec copy = *this;
    copy.run_takes = f;
    return copy;
  }
  constexpr Codec with_run(Run f) const {
    Codec copy = *this;
    copy.run = f;
    return copy;
  }
  constexpr Codec with_finish(Finish f) const {
    Codec copy = *this;
    copy.finish = f;
    return copy;
  }
  constexpr Codec with_marker() const {
    Codec copy = *this;
    copy.takes_marker = true;
    return copy;
  }
  constexpr Codec with_short_step(ShortStep f) const {
    Codec copy = *this;
    copy.short_step = f;
    return copy;
  }
  constexpr Codec with_short_run(ShortRun f) const {
    Codec copy = *this;
    copy.short_run = f;
    return copy;
  }
  constexpr Codec with_short_finish(ShortFinish f) const {
    Codec copy = *this;
    copy.short_finish = f;
    return copy;
  }
  constexpr Codec with_worst(Worst f) const {
    Codec copy = *this;
    copy.worst = f;
    return copy;
  }
  constexpr Codec with_short_whole(ShortWholeCall f) const {
    Codec copy = *this;
    copy.short_whole = f;
    return copy;
  }

  constexpr bool complete() const {
    return step != nullptr && run_takes != nullptr && run != nullptr && short_step != nullptr &&
           short_run != nullptr && worst != nullptr && (finish == nullptr) == (short_finish == nullptr);
  }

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

// A short call's bytes into out, which has room for C.worst(len); returns
// the output's length.
template <const Codec &C>
size_t codec_short(CodecState *s, const CodecCall &call, const unsigned char *in, size_t len, char *out,
                   char *end) {
  RawOut o{out, end};
  size_t i = 0;
  while (i < len) {
    if (s->count == 0 && C.run_takes(call, len - i)) i += C.short_run(in + i, len - i, call, &o);
    if (i < len) s->count = C.short_step(in[i++], s->carry, s->count, call, &o);
  }
  if (call.last && C.short_finish != nullptr) C.short_finish(s->carry, s->count, &o);
  return static_cast<size_t>(o.p - out);
}
using CodecShort = size_t (*)(CodecState *s, const CodecCall &call, const unsigned char *in, size_t len, char *out,
                              char *end);

int codec_filter(lua_State *L, const Codec &codec, CodecFeed feed, CodecShort short_call);
template <const Codec &C>
int codec_filter(lua_State *L) {
  static_assert(C.complete(), "a codec needs its step, run, short step and run, and worst case");
  return codec_filter(L, C, codec_feed<C>, codec_short<C>);
}
