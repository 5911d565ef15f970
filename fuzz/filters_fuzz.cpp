// Differential fuzz target for the eight filters.
//
// Two instrumented copies of the module are loaded side by side with
// RTLD_LOCAL, so their identical symbols stay apart: one with the runs,
// one built with MIME_STEPS_ONLY, where every byte goes through its step.
// Every call is made on both and the results must agree; on top of that a
// body streamed in pieces must give what one call gives, and the encoders
// must round-trip through their decoders, and one call must give what a
// reference model written into this file gives. Any disagreement aborts.
//
// Input layout:
//   [0] filter (low 3 bits) and flags: 0x08 the first piece goes in as
//       argument 1 of a codec, 0x10 final codec calls pass an explicit nil
//   [1] parameter: line marker (qp, eol) or line length (wrp, qpwrp)
//   [2] starting state of a line filter; line length of the wrap round trips
//   [3] number of cuts (high 5 bits), body repetition (low 3 bits)
//   then one byte per cut: the length of each piece but the last
//   then the body, which is repeated and cut into those pieces.

#include <dlfcn.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// Lua 5.4 by default; 5.1 to 5.3 and LuaJIT build too (FUZZ_LUA).
#if !defined(LUA_OK)
#define LUA_OK 0
#endif
#if LUA_VERSION_NUM >= 503
#define HOST_HAS_INTEGERS 1
#else
#define HOST_HAS_INTEGERS 0
#endif

namespace {

enum Filter { B64, UNB64, QP, UNQP, WRP, QPWRP, EOL, DOT, FILTERS };
const char *const filter_names[FILTERS] = {"b64", "unb64", "qp", "unqp", "wrp", "qpwrp", "eol", "dot"};

lua_State *L;
lua_CFunction fast[FILTERS], plain[FILTERS];
int only = -1;  // MIME_FUZZ_ONLY pins every input to one filter

// A Lua value as the filters take and return them. ABSENT is only ever an
// argument: it is not pushed at all.
struct Value {
  enum Kind { ABSENT, NIL, STR, INT, NUM } kind = ABSENT;
  std::string s;
  lua_Integer i = 0;
  lua_Number n = 0;

  bool operator==(const Value &o) const {
    if (kind != o.kind) return false;
    switch (kind) {
      case STR: return s == o.s;
      case INT: return i == o.i;
      case NUM: return n == o.n || (std::isnan(n) && std::isnan(o.n));
      default: return true;
    }
  }
  bool operator!=(const Value &o) const { return !(*this == o); }
};

Value absent() { return Value{}; }
Value nil() {
  Value v;
  v.kind = Value::NIL;
  return v;
}
Value str(std::string s) {
  Value v;
  v.kind = Value::STR;
  v.s = std::move(s);
  return v;
}
Value num(double n) {
  Value v;
  v.kind = Value::NUM;
  v.n = n;
  return v;
}
Value integer(lua_Integer i) {
  Value v;
  v.kind = Value::INT;
  v.i = i;
  return v;
}

std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  size_t n = s.size() < 400 ? s.size() : 400;
  for (size_t k = 0; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  if (n < s.size()) h += "... (" + std::to_string(s.size()) + " bytes)";
  return h;
}

std::string show(const Value &v) {
  switch (v.kind) {
    case Value::ABSENT: return "(absent)";
    case Value::NIL: return "nil";
    case Value::STR: return "string[" + std::to_string(v.s.size()) + "] " + hex(v.s);
    case Value::INT: return "integer " + std::to_string(v.i);
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "float %.17g", static_cast<double>(v.n));
      return buf;
    }
  }
}

std::string show_args(const std::vector<Value> &args) {
  std::string s;
  for (size_t k = 0; k < args.size(); ++k) s += "\n  arg " + std::to_string(k + 1) + ": " + show(args[k]);
  return s;
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "\n==== filters_fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void push(const Value &v) {
  switch (v.kind) {
    case Value::NIL: lua_pushnil(L); break;
    case Value::STR: lua_pushlstring(L, v.s.data(), v.s.size()); break;
    case Value::INT: lua_pushinteger(L, v.i); break;
    case Value::NUM: lua_pushnumber(L, v.n); break;
    default: break;
  }
}

Value get(int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return nil();
    case LUA_TSTRING: {
      size_t len = 0;
      const char *s = lua_tolstring(L, idx, &len);
      return str(std::string(s, len));
    }
    case LUA_TNUMBER:
#if HOST_HAS_INTEGERS
      if (lua_isinteger(L, idx)) return integer(lua_tointeger(L, idx));
#endif
      return num(lua_tonumber(L, idx));
    default: fail(std::string("a filter returned a ") + luaL_typename(L, idx));
  }
}

struct Result {
  Value out, second;
  bool operator==(const Result &o) const { return out == o.out && second == o.second; }
};

Result call_one(lua_CFunction fn, const std::vector<Value> &args, Filter f) {
  lua_settop(L, 0);
  lua_pushcfunction(L, fn);
  int n = 0;
  for (const Value &v : args) {
    if (v.kind == Value::ABSENT) break;
    push(v);
    ++n;
  }
  if (lua_pcall(L, n, LUA_MULTRET, 0) != LUA_OK)
    fail(std::string(filter_names[f]) + " raised: " + lua_tostring(L, -1) + show_args(args));
  if (lua_gettop(L) != 2)
    fail(std::string(filter_names[f]) + " returned " + std::to_string(lua_gettop(L)) + " values" + show_args(args));
  Result r{get(1), get(2)};
  lua_settop(L, 0);
  return r;
}

// Every call goes to both builds, which must agree.
Result call(Filter f, const std::vector<Value> &args) {
  Result a = call_one(fast[f], args, f);
  Result b = call_one(plain[f], args, f);
  if (!(a == b))
    fail(std::string("fast and plain builds differ: ") + filter_names[f] + show_args(args) +
         "\n  plain: " + show(b.out) + " / " + show(b.second) + "\n  fast:  " + show(a.out) + " / " +
         show(a.second));
  return a;
}

// Arguments with an optional third one: a missing second argument becomes
// an explicit nil when a third follows.
std::vector<Value> args3(Value a1, Value a2, const Value &a3) {
  if (a3.kind != Value::ABSENT && a2.kind == Value::ABSENT) a2 = nil();
  return {std::move(a1), std::move(a2), a3};
}

struct Case {
  Filter filter;
  bool lead, explicit_nil;
  unsigned pa, pb;
  std::string body;
  std::vector<std::string> pieces;
};

std::string describe(const Case &c) {
  std::string s = std::string("filter ") + filter_names[c.filter] + ", param " + std::to_string(c.pa) +
                  ", state " + std::to_string(c.pb) + (c.lead ? ", lead" : "") + ", pieces";
  for (const auto &p : c.pieces) s += " " + std::to_string(p.size());
  return s + "\n  body: " + hex(c.body);
}

const std::string &text_of(const Value &v) {
  static const std::string empty;
  return v.kind == Value::STR ? v.s : empty;
}

// ---- parameters ---------------------------------------------------------

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

Value marker_param(unsigned k) {
  static const std::string long_marker(65, '-');  // longer than the runs take
  static const std::string limit_marker(64, '+');
  switch (k % 12) {
    case 0: return absent();
    case 1: return nil();
    case 2: return str("\r\n");
    case 3: return str("\n");
    case 4: return str("");
    case 5: return str(std::string("X\0Y", 3));
    case 6: return str("\r");
    case 7: return str(long_marker);
    case 8: return str(limit_marker);
    case 9: return str("=\r\n");
    case 10: return str("\n\r");
    default: return str(std::string("\0\r\n", 3));
  }
}

bool default_marker(const Value &m) { return m.kind == Value::ABSENT || m.kind == Value::NIL || m.s == "\r\n"; }

Value length_param(unsigned k) {
  static const double lengths[] = {76, 1, 2, 3, 4, 5, 6, 0, -1, -2, 77, 1000, 3.9, -3.9, 2147483647.0,
                                   -2147483648.0, 1e10, -1e10, NaN, INF, 8, 10};
  unsigned n = sizeof lengths / sizeof lengths[0];
  k %= n + 3;
  if (k == n) return absent();
  if (k == n + 1) return nil();
  if (k == n + 2) return integer(5);
  return num(lengths[k]);
}

// The line length that a length argument stands for, as the filter reads it.
double length_value(const Value &v) { return v.kind == Value::NUM ? v.n : v.kind == Value::INT ? static_cast<double>(v.i) : 76; }

Value wrap_state(unsigned k, const Value &length) {
  static const double states[] = {0, 1, 2, 3, 4, 5, -1, 75, 75.9, 100, -2147483648.0, 2147483647.0,
                                  1e10, -1e10, NaN, -INF};
  unsigned n = sizeof states / sizeof states[0];
  k %= n + 2;
  if (k >= n) return num(length_value(length));  // a fresh line, the usual start
  return num(states[k]);
}

Value eol_state(unsigned k) {
  static const double states[] = {0, 10, 13, 65, -1, 10.5, 13.9, 4294967306.0, 1e300, NaN};
  return num(states[k % (sizeof states / sizeof states[0])]);
}

Value dot_state(unsigned k) {
  static const double states[] = {2, 0, 1, 3, -1, 1.5, 2.9, 4294967295.0, 4294967297.0, -4294967295.0, NaN};
  unsigned n = sizeof states / sizeof states[0];
  k %= n + 1;
  if (k == n) return integer(1);
  return num(states[k]);
}

// A state as the host returns it: an integer from 5.3 on, a float before.
bool state_number(const Value &v, double *out) {
  if (v.kind == Value::INT) {
    *out = static_cast<double>(v.i);
    return true;
  }
  if (v.kind == Value::NUM && v.n == std::floor(v.n)) {
    *out = v.n;
    return !HOST_HAS_INTEGERS;
  }
  return false;
}

// ---- reference model -------------------------------------------------
//
// Each filter once more, byte by byte from its definition and written apart
// from the module's code, so that a step both builds get wrong is caught too.

const char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char HEX_DIGITS[] = "0123456789ABCDEF";

struct Model {
  std::string out;    // the output of every settled byte
  std::string carry;  // the bytes still held
  std::string tail;   // what a final call adds for the held bytes
};

int b64_digit(unsigned char c) {
  const char *p = c != 0 ? std::strchr(B64_ALPHABET, c) : nullptr;
  return p != nullptr ? static_cast<int>(p - B64_ALPHABET) : c == '=' ? 0 : -1;
}

Model model_b64(const std::string &in) {
  Model m;
  size_t whole = in.size() / 3 * 3;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  for (size_t i = 0; i < whole; i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) m.out += B64_ALPHABET[v >> shift & 63];
  }
  m.carry = in.substr(whole);
  if (m.carry.size() == 1) {
    uint32_t v = byte(whole) << 16;
    m.tail = {B64_ALPHABET[v >> 18], B64_ALPHABET[v >> 12 & 63], '=', '='};
  } else if (m.carry.size() == 2) {
    uint32_t v = byte(whole) << 16 | byte(whole + 1) << 8;
    m.tail = {B64_ALPHABET[v >> 18], B64_ALPHABET[v >> 12 & 63], B64_ALPHABET[v >> 6 & 63], '='};
  }
  return m;
}

Model model_unb64(const std::string &in) {
  Model m;
  for (char ch : in) {
    if (b64_digit(static_cast<unsigned char>(ch)) < 0) continue;
    m.carry += ch;
    if (m.carry.size() < 4) continue;
    uint32_t v = 0;
    for (char d : m.carry) v = v << 6 | static_cast<uint32_t>(b64_digit(static_cast<unsigned char>(d)));
    size_t n = m.carry[2] == '=' ? 1 : m.carry[3] == '=' ? 2 : 3;
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8 & 255), static_cast<char>(v & 255)};
    m.out.append(bytes, n);
    m.carry.clear();
  }
  return m;
}

std::string escape(unsigned char c) { return {'=', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 15]}; }
bool qp_literal(unsigned char c) { return c >= 33 && c <= 126 && c != '='; }
bool qp_blank(unsigned char c) { return c == ' ' || c == '\t'; }

Model model_qp(const std::string &in, const std::string &marker) {
  Model m;
  std::string &held = m.carry;
  for (char ch : in) {
    held += ch;
    while (!held.empty()) {
      unsigned char first = static_cast<unsigned char>(held[0]);
      if (first == '\r') {
        if (held.size() < 2) break;
        if (held[1] == '\n') {
          m.out += marker;
          held.clear();
          break;
        }
        m.out += escape(first);
      } else if (qp_blank(first)) {
        if (held.size() < 3) break;
        if (held[1] == '\r' && held[2] == '\n') {
          m.out += escape(first) + marker;
          held.clear();
          break;
        }
        m.out += static_cast<char>(first);
      } else if (qp_literal(first)) {
        m.out += static_cast<char>(first);
      } else {
        m.out += escape(first);
      }
      held.erase(0, 1);
    }
  }
  for (char ch : held) {
    unsigned char c = static_cast<unsigned char>(ch);
    m.tail += qp_literal(c) ? std::string(1, ch) : escape(c);
  }
  if (!held.empty()) m.tail += "=\r\n";
  return m;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Model model_unqp(const std::string &in) {
  Model m;
  std::string &held = m.carry;
  for (char ch : in) {
    held += ch;
    unsigned char first = static_cast<unsigned char>(held[0]);
    if (first == '\r') {
      if (held.size() < 2) continue;
      if (held[1] == '\n') m.out += "\r\n";
    } else if (first == '=') {
      if (held.size() < 3) continue;
      int hi = hex_value(static_cast<unsigned char>(held[1])), lo = hex_value(static_cast<unsigned char>(held[2]));
      if (held[1] == '\r' && held[2] == '\n') {
      } else if (hi >= 0 && lo >= 0) {
        m.out += static_cast<char>(hi * 16 + lo);
      } else {
        m.out += held;
      }
    } else if (first == '\t' || (first >= 32 && first <= 126)) {
      m.out += ch;
    }
    held.clear();
  }
  return m;
}

// The 32-bit integer a number argument stands for, when it has one: NaN,
// infinities and values out of range are the module's own business.
bool int32_arg(const Value &v, int32_t dflt, int32_t *out) {
  double d;
  if (v.kind == Value::ABSENT || v.kind == Value::NIL) {
    *out = dflt;
    return true;
  }
  if (v.kind == Value::INT) d = static_cast<double>(v.i);
  else if (v.kind == Value::NUM) d = v.n;
  else return false;
  if (!std::isfinite(d)) return false;
  d = std::trunc(d);
  if (d < -2147483648.0 || d > 2147483647.0) return false;
  *out = static_cast<int32_t>(d);
  return true;
}

// A line filter's result over a whole chunk, and its end-of-input results.
struct LineModel {
  std::string out;
  double state;
  bool end_text;  // whether the end-of-input call returns a string
  std::string end;
  double end_state;
};

// The end-of-input call is made with the state after the chunk.
bool model_line(Filter f, const std::string &in, const Value &state0, const Value &param, LineModel *m) {
  int32_t state;
  if (!int32_arg(state0, 0, &state)) return false;
  m->out.clear();
  m->end_text = false;
  if (f == WRP || f == QPWRP) {
    int32_t length;
    if (!int32_arg(param, 76, &length)) return false;
    int64_t room = state;
    for (char ch : in) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c == '\n') {
        m->out += "\r\n";
        room = length;
        continue;
      }
      if (c == '\r') continue;
      bool full = f == WRP ? room <= 0 : room < (c == '=' ? 4 : 2);
      if (full) {
        m->out += f == WRP ? "\r\n" : "=\r\n";
        room = length;
      }
      m->out += ch;
      if (room > INT32_MIN) --room;  // the module's choice: no wrap below the range
    }
    m->state = static_cast<double>(room);
    m->end_text = room < length;
    m->end = f == WRP ? "\r\n" : "=\r\n";
    m->end_state = length;
    return true;
  }
  if (f == EOL) {
    std::string marker = param.kind == Value::STR ? std::string(param.s.c_str()) : "\r\n";
    int32_t pending = state;
    for (char ch : in) {
      unsigned char c = static_cast<unsigned char>(ch);
      bool brk = c == '\r' || c == '\n';
      bool pending_brk = pending == '\r' || pending == '\n';
      if (!brk) {
        m->out += ch;
        pending = 0;
      } else if (pending == c) {
        m->out += marker;
        pending = 0;
      } else if (pending_brk) {
        pending = 0;
      } else {
        m->out += marker;
        pending = c;
      }
    }
    m->state = pending;
    m->end_state = 0;
    return true;
  }
  int32_t dot = state;  // DOT
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    m->out += ch;
    if (c == '\n') dot = dot == 1 ? 2 : 0;
    else if (c == '\r') dot = 1;
    else {
      if (c == '.' && dot == 2) m->out += '.';
      dot = 0;
    }
  }
  m->state = static_cast<double>(static_cast<uint32_t>(dot));
  m->end_state = 2;
  return true;
}

void check_codec_model(const Case &c, const Value &marker, const Result &whole, const Result &two) {
  Model m;
  switch (c.filter) {
    case B64: m = model_b64(c.body); break;
    case UNB64: m = model_unb64(c.body); break;
    case QP: m = model_qp(c.body, marker.kind == Value::STR ? std::string(marker.s.c_str()) : "\r\n"); break;
    default: m = model_unqp(c.body); break;
  }
  std::string final_text = m.out + m.tail;
  Value final_out = final_text.empty() ? nil() : str(final_text);
  if (whole.out != final_out || two.out != str(m.out) || two.second != str(m.carry))
    fail("result differs from the reference model\n" + describe(c) + "\n  expected: " + show(final_out) +
         "; two-chunk " + show(str(m.out)) + " / " + show(str(m.carry)) + "\n  got:      " + show(whole.out) +
         "; two-chunk " + show(two.out) + " / " + show(two.second));
}

void check_line_model(const Case &c, const Value &state0, const Value &param, const Result &whole,
                      const Result &end) {
  LineModel m;
  if (!model_line(c.filter, c.body, state0, param, &m)) return;
  double state = 0, end_state = 0;
  bool ok = whole.out == str(m.out) && state_number(whole.second, &state) && state == m.state &&
            (m.end_text ? end.out == str(m.end) : end.out.kind == Value::NIL) &&
            state_number(end.second, &end_state) && end_state == m.end_state;
  if (!ok) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", m.state);
    fail("result differs from the reference model\n" + describe(c) + "\n  first: " + show(state0) +
         ", param: " + show(param) + "\n  expected: " + show(str(m.out)) + " / " + buf + "\n  got:      " +
         show(whole.out) + " / " + show(whole.second) + " then " + show(end.out) + " / " + show(end.second));
  }
}

// ---- checks -------------------------------------------------------------

size_t max_carry(Filter f) { return f == UNB64 ? 3 : 2; }

// One whole call, the two-chunk form, and the pieces streamed with the carry
// passed on: all three must give the same text.
std::string run_codec(const Case &c, const Value &marker) {
  Filter f = c.filter;
  Value end = c.explicit_nil ? nil() : absent();
  Result whole = call(f, args3(str(c.body), end, marker));
  if (whole.second.kind != Value::NIL) fail("final call did not return nil second\n" + describe(c));
  if (whole.out.kind == Value::STR && whole.out.s.empty()) fail("final call returned \"\" for nil\n" + describe(c));
  const std::string &expect = text_of(whole.out);

  Result two = call(f, args3(str(""), str(c.body), marker));
  if (two.out.kind != Value::STR || two.second.kind != Value::STR)
    fail("two-chunk call did not return two strings\n" + describe(c));
  if (two.second.s.size() > max_carry(f)) fail("carry too long: " + show(two.second) + "\n" + describe(c));
  check_codec_model(c, marker, whole, two);
  Result last = call(f, args3(two.second, end, marker));
  if (two.out.s + text_of(last.out) != expect)
    fail("two-chunk form differs from one call\n" + describe(c) + "\n  expected: " + hex(expect) +
         "\n  got:      " + hex(two.out.s + text_of(last.out)));

  std::string joined;
  Value carry = str("");
  size_t k = 0;
  if (c.lead) carry = str(c.pieces[k++]);
  for (; k < c.pieces.size(); ++k) {
    Result r = call(f, args3(carry, str(c.pieces[k]), marker));
    if (r.out.kind != Value::STR || r.second.kind != Value::STR)
      fail("chunked call did not return two strings\n" + describe(c));
    if (r.second.s.size() > max_carry(f)) fail("carry too long: " + show(r.second) + "\n" + describe(c));
    joined += r.out.s;
    carry = r.second;
  }
  if (!c.lead || c.pieces.size() > 1) {
    if (carry != two.second)
      fail("streamed carry differs from the two-chunk form\n" + describe(c) + "\n  expected: " +
           show(two.second) + "\n  got:      " + show(carry));
  }
  Result fin = call(f, args3(carry, end, marker));
  joined += text_of(fin.out);
  if (joined != expect)
    fail("streamed output differs from one call\n" + describe(c) + "\n  expected: " + hex(expect) +
         "\n  got:      " + hex(joined));
  return expect;
}

struct LineRun {
  std::string text;  // the output of the chunk calls and the end-of-input call
  Value state;       // the state after the last chunk
};

// dot hands a negative state back as an unsigned number, which does not
// come back the same through a further empty chunk (it is out of the 32-bit
// signed range); every state other than 1 and 2 acts as 0, so only that
// class has to survive when no byte was read.
bool same_state(Filter f, bool no_bytes, const Value &a, const Value &b) {
  if (a == b) return true;
  double x, y;
  if (f != DOT || !no_bytes || !state_number(a, &x) || !state_number(b, &y)) return false;
  auto dot_class = [](double v) { return v == 1 || v == 2 ? v : 0; };
  return dot_class(x) == dot_class(y);
}

LineRun run_line(const Case &c, const Value &state0, const Value &param) {
  Filter f = c.filter;
  Value none = absent();
  Result whole = call(f, args3(state0, str(c.body), param));
  if (whole.out.kind != Value::STR) fail("chunk call did not return a string\n" + describe(c));
  Result whole_end = call(f, args3(whole.second, none, param));
  check_line_model(c, state0, param, whole, whole_end);

  std::string joined;
  Value state = state0;
  for (const std::string &piece : c.pieces) {
    Result r = call(f, args3(state, str(piece), param));
    if (r.out.kind != Value::STR) fail("chunk call did not return a string\n" + describe(c));
    joined += r.out.s;
    state = r.second;
    if (!piece.empty() && (f == EOL || f == DOT)) {
      double v = -1;
      bool ok = state_number(state, &v) && (f == EOL ? v == 0 || v == 10 || v == 13 : v >= 0 && v <= 2);
      if (!ok) fail("state out of range: " + show(state) + "\n" + describe(c));
    }
  }
  Result end = call(f, args3(state, none, param));
  if (joined != whole.out.s || !same_state(f, c.body.empty(), state, whole.second) || !(end == whole_end))
    fail("streamed output differs from one call\n" + describe(c) + "\n  expected: " + hex(whole.out.s) +
         " / " + show(whole.second) + " then " + show(whole_end.out) + " / " + show(whole_end.second) +
         "\n  got:      " + hex(joined) + " / " + show(state) + " then " + show(end.out) + " / " +
         show(end.second));
  return {whole.out.s + text_of(whole_end.out), whole.second};
}

// A decoder call over a whole text.
std::string decode(Filter f, const std::string &text) { return text_of(call(f, {str(text)}).out); }

void check_round_trip(const Case &c, const std::string &what, const std::string &got) {
  if (got != c.body)
    fail(what + " does not give back the input\n" + describe(c) + "\n  expected: " + hex(c.body) +
         "\n  got:      " + hex(got));
}

void run(const Case &c) {
  switch (c.filter) {
    case B64: {
      std::string enc = run_codec(c, absent());
      if (c.body.empty()) break;
      check_round_trip(c, "b64 then unb64", decode(UNB64, enc));
      Value length = length_param(c.pb);
      Case w = c;
      w.filter = WRP;
      w.body = enc;
      w.pieces = {enc};
      std::string wrapped = run_line(w, num(length_value(length)), length).text;
      check_round_trip(c, "b64, wrp then unb64", decode(UNB64, wrapped));
      break;
    }
    case QP: {
      Value marker = marker_param(c.pa);
      std::string enc = run_codec(c, marker);
      if (c.body.empty() || !default_marker(marker)) break;
      check_round_trip(c, "qp then unqp", decode(UNQP, enc));
      // With room for an escape on every line, soft line breaks come out
      // again in the decoder.
      Value length = length_param(c.pb);
      double l = length_value(length);
      if (!(l >= 4)) break;
      Case w = c;
      w.filter = QPWRP;
      w.body = enc;
      w.pieces = {enc};
      std::string wrapped = run_line(w, num(l), length).text;
      check_round_trip(c, "qp, qpwrp then unqp", decode(UNQP, wrapped));
      break;
    }
    case UNB64:
    case UNQP:
      run_codec(c, absent());
      break;
    case WRP:
    case QPWRP: {
      Value length = length_param(c.pa);
      run_line(c, wrap_state(c.pb, length), length);
      break;
    }
    case EOL:
      run_line(c, eol_state(c.pb), marker_param(c.pa));
      break;
    default:
      run_line(c, dot_state(c.pb), absent());
      break;
  }
}

// ---- loading ------------------------------------------------------------

std::string exe_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Opens one copy of the module and takes its eight functions. The global
// mime is cleared first, or the second open would reuse the first table.
void load(const char *env, const std::string &fallback, lua_CFunction *fns) {
  const char *path = std::getenv(env);
  std::string p = path != nullptr && *path != '\0' ? path : fallback;
  void *h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) fail(std::string("cannot load ") + p + ": " + dlerror());
  auto open = reinterpret_cast<lua_CFunction>(dlsym(h, "luaopen_morvostrandmime"));
  if (open == nullptr) fail(p + " has no luaopen_morvostrandmime");
  lua_pushnil(L);
  lua_setglobal(L, "mime");
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_pushnil(L);
  lua_setfield(L, -2, "mime");
  lua_settop(L, 0);
  lua_pushcfunction(L, open);
  if (lua_pcall(L, 0, 1, 0) != LUA_OK) fail(std::string("opening ") + p + ": " + lua_tostring(L, -1));
  for (int f = 0; f < FILTERS; ++f) {
    lua_getfield(L, 1, filter_names[f]);
    fns[f] = lua_tocfunction(L, -1);
    if (fns[f] == nullptr) fail(p + " has no function " + filter_names[f]);
    lua_settop(L, 1);
  }
  lua_settop(L, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  L = luaL_newstate();
  luaL_openlibs(L);
  // Closed at exit, before the leak check: LuaJIT's heap is not malloc's,
  // so a staging block held only from there would look leaked.
  std::atexit([] { lua_close(L); });
  std::string dir = exe_dir();
  load("MIME_FUZZ_FAST", dir + "/fast/morvostrandmime.so", fast);
  load("MIME_FUZZ_PLAIN", dir + "/plain/morvostrandmime.so", plain);
  for (int f = 0; f < FILTERS; ++f)
    if (fast[f] == plain[f]) fail("both builds resolved to the same code; is one loaded twice?");
  if (const char *o = std::getenv("MIME_FUZZ_ONLY")) {
    for (int f = 0; f < FILTERS; ++f)
      if (std::strcmp(o, filter_names[f]) == 0) only = f;
    if (only < 0) fail(std::string("MIME_FUZZ_ONLY: no filter named ") + o);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  static const unsigned repeats[8] = {1, 1, 1, 1, 2, 3, 64, 700};
  Case c;
  c.filter = static_cast<Filter>(only >= 0 ? only : data[0] & 7);
  c.lead = (data[0] & 0x08) != 0;
  c.explicit_nil = (data[0] & 0x10) != 0;
  c.pa = data[1];
  c.pb = data[2];
  unsigned cuts = data[3] >> 3;
  unsigned repeat = repeats[data[3] & 7];
  size_t pos = 4;
  std::vector<size_t> lens;
  for (unsigned k = 0; k < cuts && pos < size; ++k) lens.push_back(data[pos++]);
  std::string unit(reinterpret_cast<const char *>(data + pos), size - pos);
  // Long enough to cross the host buffer's blocks a few times; longer only
  // costs time.
  const size_t cap = 40000;
  for (unsigned k = 0; k < repeat && c.body.size() < cap; ++k) c.body += unit;
  if (c.body.size() > cap) c.body.resize(cap);
  // Each cut byte is the length of one piece (at most what is left); the
  // rest of the body is the last piece.
  size_t at = 0;
  for (size_t len : lens) {
    if (repeat > 1) len *= repeat;  // keep pieces in scale with the body
    size_t n = len < c.body.size() - at ? len : c.body.size() - at;
    c.pieces.push_back(c.body.substr(at, n));
    at += n;
  }
  c.pieces.push_back(c.body.substr(at));
  run(c);
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
