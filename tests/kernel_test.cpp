// The vector kernels against a byte-by-byte model of the filters' steps,
// with no Lua around them. Every input buffer is allocated to its exact
// length and every output buffer to the room passed, so the sanitized build
// catches a read or a store out of bounds. Exit status 77 means the machine
// has no AVX2 (CTest reports the test as skipped).
#include "../src/kernels/avx2.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if !defined(MIME_AVX2_KERNELS)
int main() {
  std::puts("no vector kernels in this build");
  return 77;
}
#else

namespace {

using Bytes = std::vector<unsigned char>;

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit_of(unsigned char c) {
  const char *p = c != 0 ? std::strchr(ALPHABET, c) : nullptr;
  return p != nullptr ? static_cast<int>(p - ALPHABET) : -1;
}

// The decode step as unb64 defines it: a byte that is neither an alphabet
// character nor "=" is skipped; four kept characters make a group, "=" the
// digit 0, and a "=" in third or fourth place shortens the group.
struct DecodeModel {
  Bytes out;
  unsigned char held[4];
  int count = 0;
  void feed(unsigned char c) {
    if (digit_of(c) < 0 && c != '=') return;
    held[count++] = c;
    if (count < 4) return;
    count = 0;
    uint32_t v = 0;
    for (unsigned char h : held) v = v << 6 | static_cast<uint32_t>(h == '=' ? 0 : digit_of(h));
    int n = held[2] == '=' ? 1 : held[3] == '=' ? 2 : 3;
    for (int k = 0; k < n; ++k) out.push_back(static_cast<unsigned char>(v >> (16 - 8 * k)));
  }
};

Bytes encode_model(const unsigned char *in, size_t len) {
  Bytes out;
  for (size_t i = 0; i + 3 <= len; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<unsigned char>(ALPHABET[v >> (6 * k) & 63]));
  }
  return out;
}

uint64_t rng_state = 0x9e3779b97f4a7c15ull;
uint32_t rnd(uint32_t n) {  // 0 .. n-1
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return static_cast<uint32_t>(rng_state % n);
}

int failures = 0;
long checks = 0;

std::string hex(const unsigned char *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n && i < 96; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return n > 96 ? s + "..." : s;
}

void fail(const char *what, const std::string &label, const Bytes &in) {
  if (++failures <= 10)
    std::printf("FAIL %s: %s\n  input (%zu bytes): %s\n", what, label.c_str(), in.size(), hex(in.data(), in.size()).c_str());
}

// One decode call. The contract: the model, fed the consumed bytes from an
// empty carry, writes exactly what the kernel wrote and holds nothing, so
// the steps can go on from there. With `whole` the input is one the kernel
// must get through up to its last 63 bytes when given room (no "="), which
// a kernel that gives up early fails.
void check_decode(const Bytes &text, size_t room, bool whole, const std::string &label) {
  ++checks;
  unsigned char *in = static_cast<unsigned char *>(std::malloc(text.size() + 1));
  if (!text.empty()) std::memcpy(in, text.data(), text.size());
  char *out = static_cast<char *>(std::malloc(room + 1));
  size_t written = 12345;
  size_t used = simd_base64_decode(in, text.size(), out, room, &written);
  DecodeModel m;
  if (used > text.size()) {
    fail("decode consumed past the input", label, text);
  } else {
    for (size_t i = 0; i < used; ++i) m.feed(in[i]);
    if (m.count != 0)
      fail("decode stopped inside a group", label, text);
    else if (written > room || m.out.size() != written ||
             (written > 0 && std::memcmp(m.out.data(), out, written) != 0))
      fail("decode output differs from the steps", label, text);
    else if (whole && room >= text.size() && text.size() - used >= 64)
      fail("decode left the vector path early", label, text);
  }
  std::free(in);
  std::free(out);
}

void check_encode(const Bytes &data, size_t room, const std::string &label) {
  ++checks;
  unsigned char *in = static_cast<unsigned char *>(std::malloc(data.size() + 1));
  if (!data.empty()) std::memcpy(in, data.data(), data.size());
  char *out = static_cast<char *>(std::malloc(room + 1));
  size_t used = simd_base64_encode(in, data.size(), out, room);
  Bytes want = encode_model(in, used);
  if (used > data.size() || used % 24 != 0)
    fail("encode consumed a partial block", label, data);
  else if (want.size() > room || (!want.empty() && std::memcmp(want.data(), out, want.size()) != 0))
    fail("encode output differs from the model", label, data);
  else if (data.size() - used >= 28 && room - want.size() >= 32)
    fail("encode stopped with a whole block and room left", label, data);
  std::free(in);
  std::free(out);
}

Bytes random_bytes(size_t n, const char *from = nullptr) {
  Bytes b(n);
  size_t k = from != nullptr ? std::strlen(from) : 0;
  for (auto &c : b) c = static_cast<unsigned char>(from != nullptr ? from[rnd(static_cast<uint32_t>(k))] : rnd(256));
  return b;
}

// Base64 characters broken into lines of `line` characters by `brk`, after
// `lead` bytes of junk: the breaks fall at every offset modulo 32 as
// lead and line vary.
Bytes broken_text(size_t chars, size_t line, const std::string &brk, size_t lead) {
  Bytes t(lead, ' ');
  for (size_t i = 0; i < chars; ++i) {
    if (i > 0 && i % line == 0) t.insert(t.end(), brk.begin(), brk.end());
    t.push_back(static_cast<unsigned char>(ALPHABET[rnd(64)]));
  }
  return t;
}

std::string name(const char *fmt, size_t a, size_t b = 0, size_t c = 0) {
  char s[160];
  std::snprintf(s, sizeof s, fmt, a, b, c);
  return s;
}

void test_classes() {
  // Every byte value where a group starts, and as the 33rd character of a
  // block that would otherwise be dense: the nibble tables decide alone.
  for (unsigned v = 0; v < 256; ++v) {
    for (size_t at : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(47)}) {
      Bytes t = random_bytes(96, ALPHABET);
      t[at] = static_cast<unsigned char>(v);
      check_decode(t, 200, false, name("byte %zu at %zu", v, at));
    }
  }
}

void test_breaks() {
  const std::string breaks[] = {"\r\n", "\n", " ", "\r\n\r\n", "\t \r\n"};
  for (const auto &brk : breaks)
    for (size_t line = 1; line <= 80; ++line)
      for (size_t lead = 0; lead < 32; ++lead) {
        size_t chars = 64 + rnd(400);
        check_decode(broken_text(chars, line, brk, lead), chars + 320, true,
                     name("line %zu, break of %zu bytes, lead %zu", line, brk.size(), lead));
      }
  // Long enough for the stage to be moved back to its front many times.
  for (const auto &brk : breaks)
    for (size_t line : {1, 3, 31, 76, 77})
      for (int k = 0; k < 8; ++k) {
        size_t chars = 6000 + rnd(9000);
        Bytes t = broken_text(chars, line, brk, rnd(32));
        check_decode(t, chars + 320, true,
                     name("long text, line %zu, break of %zu bytes, %zu characters", line, brk.size(), chars));
        size_t room = 64 + rnd(static_cast<uint32_t>(chars / 2));  // runs out with the stage full
        check_decode(t, room, false, name("long text, line %zu, room %zu", line, room));
      }
}

void test_lengths_and_rooms() {
  // Every length around the block sizes, clean and with a break, and every
  // room near a store's size.
  for (size_t n = 0; n <= 200; ++n) {
    Bytes clean = random_bytes(n, ALPHABET);
    check_decode(clean, n + 320, true, name("clean, %zu bytes", n));
    for (size_t room : {size_t(0), size_t(23), size_t(31), size_t(32), size_t(33), size_t(64), size_t(87), size_t(88),
                        size_t(255), size_t(256), size_t(257), n * 3 / 4, n * 3 / 4 + 31})
      check_decode(clean, room, false, name("clean, %zu bytes, room %zu", n, room));
    Bytes cut = broken_text(n, 76, "\r\n", n % 32);
    check_decode(cut, n + 40, false, name("broken, %zu bytes", n));
    Bytes data = random_bytes(n);
    for (size_t room : {size_t(0), size_t(31), size_t(32), size_t(63), size_t(64), size_t(65), n / 3 * 4, n / 3 * 4 + 32,
                        n * 2 + 64})
      check_encode(data, room, name("encode, %zu bytes, room %zu", n, room));
  }
  for (int k = 0; k < 200; ++k) {
    Bytes data = random_bytes(200 + rnd(5000));
    check_encode(data, data.size() / 3 * 4 + rnd(100), name("encode, %zu bytes", data.size()));
  }
}

void test_padding_and_junk() {
  // "=" where the kernel must hand over (every offset of a block), and junk
  // of every density, including blocks that finish no group.
  for (size_t at = 0; at < 96; ++at) {
    Bytes t = random_bytes(128, ALPHABET);
    t[at] = '=';
    check_decode(t, 200, false, name("\"=\" at %zu", at));
    t[(at * 7 + 3) % 128] = '\n';
    check_decode(t, 200, false, name("\"=\" at %zu with a break", at));
  }
  const char *mixes[] = {
      "ABCDabcd0189+/====\r\n\r\n \t-.\x80\xff",
      "AZaz09+/\r\n\r\n\r\n\r\n \t!\x01\x80\xff\xff\xff\xff\xff\xff",
      "A\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n",
      "QUJDRA\r\n",
  };
  for (const char *mix : mixes)
    for (int k = 0; k < 3000; ++k) {
      Bytes t = random_bytes(rnd(300), mix);
      check_decode(t, t.size() + 32, false, name("mix %zu, %zu bytes", static_cast<size_t>(mix - mixes[0]), t.size()));
    }
  for (int k = 0; k < 3000; ++k) {
    Bytes t = random_bytes(rnd(300));
    check_decode(t, rnd(300), false, name("random, %zu bytes", t.size()));
  }
}


// A run of skipped bytes the decoder steps over in the registers, of
// every length up to past the longest it takes so, of each kind, at every
// offset of a block, and reaching into the next one; "=" beside a run or
// in it, which no fast path may skip.
void test_gaps() {
  const char *kinds[] = {"\r", "\n", " ", "\r\n", "\t-\x80\xff\x01"};
  for (const char *kind : kinds)
    for (size_t run = 1; run <= 40; ++run)
      for (size_t at = 0; at < 64; ++at) {
        Bytes t = random_bytes(160, ALPHABET);
        Bytes gap = random_bytes(run, kind);
        t.insert(t.begin() + static_cast<long>(at), gap.begin(), gap.end());
        check_decode(t, 400, true, name("run of %zu from kind %zu at %zu", run, static_cast<size_t>(kind[0]), at));
      }
  const char *with_pad[] = {"=\\r\\n", "\\r\\n=", "\\r=\\n", "\\n=", "=\\n", " = "};
  for (const char *w : with_pad) {
    std::string unit;
    for (const char *q = w; *q != 0; ++q) {
      if (*q == '\\') {
        ++q;
        unit += *q == 'r' ? '\r' : '\n';
      } else {
        unit += *q;
      }
    }
    for (size_t at = 0; at < 70; ++at) {
      Bytes t = random_bytes(160, ALPHABET);
      t.insert(t.begin() + static_cast<long>(at), unit.begin(), unit.end());
      check_decode(t, 400, false, std::string(w) + name(" at %zu", at));
    }
  }
}

// Lines a line at a time: the decoder takes that way after two breaks of
// the same kind a line apart, and must leave it at the first line that is
// not like the others, whatever is wrong with it and wherever it stands.
void test_base64_lines() {
  const std::string breaks[] = {"\r\n", "\n"};
  // Every line length to 100 over a dozen lines, after a lead that puts
  // the first break at every offset of a block.
  for (const auto &brk : breaks)
    for (size_t line = 1; line <= 100; ++line)
      for (size_t lead = 0; lead < 32; ++lead) {
        size_t chars = line * 12 + rnd(static_cast<uint32_t>(line));
        check_decode(broken_text(chars, line, brk, lead), chars * 3 + 320, true,
                     name("%zu lines of %zu, break of %zu bytes", 12, line, brk.size()) + name(", lead %zu", lead));
      }
  const size_t lengths[] = {32, 36, 44, 64, 76, 100, 128};
  for (const auto &brk : breaks)
    for (size_t line : lengths) {
      // The text may start anywhere in a line, so a group may span each
      // break: every start modulo 4, and every start of a line.
      for (size_t start = 0; start <= line; ++start) {
        Bytes t = broken_text(line * 12, line, brk, 0);
        t.erase(t.begin(), t.begin() + static_cast<long>(start));
        check_decode(t, t.size() + 64, true, name("line %zu, break of %zu bytes, from %zu", line, brk.size(), start));
      }
      for (size_t shift = 0; shift < 4; ++shift) {
        Bytes base = broken_text(line * 12, line, brk, 0);
        base.erase(base.begin(), base.begin() + static_cast<long>(shift));
        size_t from = 3 * (line + brk.size());  // every byte of lines 4 and 5
        for (size_t at = from; at < from + 2 * (line + brk.size()); ++at) {
          const char *edits[] = {"junk", "pad", "break", "cr", "drop", "extra"};
          for (size_t e = 0; e < 6; ++e) {
            Bytes t = base;
            switch (e) {
              case 0: t[at] = '*'; break;
              case 1: t[at] = '='; break;
              case 2: t[at] = '\n'; break;
              case 3: t[at] = '\r'; break;
              case 4: t.erase(t.begin() + static_cast<long>(at)); break;
              default: t.insert(t.begin() + static_cast<long>(at), 'Q'); break;
            }
            check_decode(t, t.size() + 64, e != 1,
                         name("line %zu, break of %zu bytes, from %zu, ", line, brk.size(), shift) + edits[e] +
                             name(" at %zu", at));
          }
        }
      }
      // Line lengths that change, and the room running out at every byte
      // of a few lines.
      Bytes mixed = broken_text(line * 6, line, brk, 0);
      Bytes other = broken_text(line * 6, line + 4, brk, 0);
      mixed.insert(mixed.end(), brk.begin(), brk.end());
      mixed.insert(mixed.end(), other.begin(), other.end());
      check_decode(mixed, mixed.size() + 64, true, name("line %zu then %zu", line, line + 4));
      Bytes lined = broken_text(line * 12, line, brk, 0);
      for (size_t shift : {0, 2}) {
        lined.erase(lined.begin(), lined.begin() + static_cast<long>(shift));
        for (size_t room = 0; room < 6 * line; ++room)
          check_decode(lined, room, false, name("line %zu, break of %zu bytes, room %zu", line, brk.size(), room));
      }
    }
}

// The quoted-printable steps as qp and unqp define them, one byte at a
// time with the bytes they hold.
bool qp_literal(unsigned char c) { return c >= 33 && c <= 126 && c != '='; }

void put_escape(Bytes &out, unsigned char c) {
  const char *hexd = "0123456789ABCDEF";
  out.push_back('=');
  out.push_back(static_cast<unsigned char>(hexd[c >> 4]));
  out.push_back(static_cast<unsigned char>(hexd[c & 15]));
}

struct QpEncodeModel {
  Bytes out, held;
  std::string marker;
  void feed(unsigned char c) {
    held.push_back(c);
    while (!held.empty()) {
      unsigned char first = held[0];
      if (first == '\r') {
        if (held.size() < 2) return;
        if (held[1] == '\n') {
          out.insert(out.end(), marker.begin(), marker.end());
          held.clear();
          return;
        }
        put_escape(out, first);
      } else if (first == ' ' || first == '\t') {
        if (held.size() < 3) return;
        if (held[1] == '\r' && held[2] == '\n') {
          put_escape(out, first);
          out.insert(out.end(), marker.begin(), marker.end());
          held.clear();
          return;
        }
        out.push_back(first);
      } else if (qp_literal(first)) {
        out.push_back(first);
      } else {
        put_escape(out, first);
      }
      held.erase(held.begin());
    }
  }
};

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

struct QpDecodeModel {
  Bytes out, held;
  void feed(unsigned char c) {
    held.push_back(c);
    if (held[0] == '\r') {
      if (held.size() < 2) return;
      if (held[1] == '\n') out.insert(out.end(), {'\r', '\n'});
    } else if (held[0] == '=') {
      if (held.size() < 3) return;
      if (!(held[1] == '\r' && held[2] == '\n')) {
        int hi = hex_value(held[1]), lo = hex_value(held[2]);
        if (hi >= 0 && lo >= 0)
          out.push_back(static_cast<unsigned char>(hi << 4 | lo));
        else
          out.insert(out.end(), held.begin(), held.end());
      }
    } else if (c == '\t' || (c >= 32 && c <= 126)) {
      out.push_back(c);
    }
    held.clear();
  }
};

// One call of a quoted-printable kernel, checked as check_decode checks
// Base64: the model over the consumed bytes writes the same and holds
// nothing. With `whole` the kernel must get to within 72 + 2 bytes of the
// end (it needs 72 bytes of look-ahead window).
// The input and output of one kernel call, each allocated to its exact
// length so that the sanitized build sees any access past it.
struct ExactBuffers {
  unsigned char *in;
  char *out;
  ExactBuffers(const Bytes &text, size_t room)
      : in(static_cast<unsigned char *>(std::malloc(text.size() + 1))),
        out(static_cast<char *>(std::malloc(room + 1))) {
    if (!text.empty()) std::memcpy(in, text.data(), text.size());
  }
  ~ExactBuffers() {
    std::free(in);
    std::free(out);
  }
  ExactBuffers(const ExactBuffers &) = delete;
  ExactBuffers &operator=(const ExactBuffers &) = delete;
};

// Whether the encoder, stopping at `used` with fewer than 72 bytes left
// after its last block, gave back the bytes from there: a CR, a blank, or
// a byte after a blank each may depend on what follows, and a chain of
// them ("\r\r\r", "a b c") goes back as far as it reaches.
bool handed_back(const Bytes &text, size_t used) {
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
  for (size_t x = used; x + 72 <= text.size(); ++x)
    if (!(text[x] == '\r' || blank(text[x]) || (x >= 1 && blank(text[x - 1])))) return false;
  return true;
}

void check_qp(bool encoding, const Bytes &text, const std::string &marker, size_t room, bool whole,
              const std::string &label) {
  ++checks;
  ExactBuffers buffers(text, room);
  unsigned char *in = buffers.in;
  char *out = buffers.out;
  size_t written = 12345;
  size_t used = encoding ? simd_qp_encode(in, text.size(), marker.data(), marker.size(), out, room, &written)
                         : simd_qp_decode(in, text.size(), out, room, &written);
  Bytes got_out;
  size_t held = 0;
  if (used <= text.size()) {
    if (encoding) {
      QpEncodeModel m;
      m.marker = marker;
      for (size_t i = 0; i < used; ++i) m.feed(in[i]);
      got_out = m.out;
      held = m.held.size();
    } else {
      QpDecodeModel m;
      for (size_t i = 0; i < used; ++i) m.feed(in[i]);
      got_out = m.out;
      held = m.held.size();
    }
  }
  const char *what = encoding ? "qp encode" : "qp decode";
  std::string why;
  if (used > text.size())
    why = "consumed past the input";
  else if (held != 0)
    why = "left bytes the steps hold";
  else if (written > room || got_out.size() != written || (written > 0 && std::memcmp(got_out.data(), out, written) != 0))
    why = "output differs from the steps";
  else if (whole && room >= 4 * text.size() + 4096 && text.size() - used >= 75 &&
           !(encoding && handed_back(text, used)))
    why = "left the vector path early";
  if (!why.empty()) fail((std::string(what) + " " + why).c_str(), label, text);
}

void test_qp() {
  const std::string markers[] = {"\r\n", "\n", "", "<line break>"};
  // Text of every kind the rules tell apart, at every density: plain
  // runs, blanks before CR LF and before other bytes, lone CRs and LFs,
  // "=" with hex digits, soft breaks and bad escapes, high bytes.
  const char *mixes[] = {
      "abcdefghij klmnopq rstuvwxyz \r\n",
      "ab  \t\t\r\r\r\n\n\n===0A9fFgG~\x7f\x80\xff",
      "Lorem ipsum dolor sit amet, consectetur \xe9 =3D=\r\n",
      " \r\n",
      "=\r\n",
  };
  for (size_t mix = 0; mix < sizeof mixes / sizeof mixes[0]; ++mix)
    for (int k = 0; k < 1500; ++k) {
      Bytes t = random_bytes(rnd(400), mixes[mix]);
      const std::string &marker = markers[rnd(4)];
      size_t room = rnd(3) == 0 ? rnd(2000) : 4 * t.size() + 4096;
      std::string label = name("mix %zu, %zu bytes, room %zu", mix, t.size(), room);
      // Runs of blanks, CRs and LFs may chain the bytes held back at the end
      // ("\r \r \r"), so the encoder may hand over far from it there.
      check_qp(true, t, marker, room + (3 + marker.size()) * t.size(), mix != 1 && mix != 3, label);
      check_qp(true, t, marker, room, false, label);
      check_qp(false, t, marker, room, true, label);
    }
  // Each rule's byte at every offset of a block, with its look-ahead
  // crossing into the next block when it stands at the end.
  const char *units[] = {"\r\n", " \r\n", "\t\r\n", "\r", "\n", "=", "=41", "=\r\n", "=4", "=G1", "\xff", " ", "\t"};
  for (const char *unit : units)
    for (size_t at = 0; at < 100; ++at) {
      Bytes t = random_bytes(200, "abcdefgh");
      t.insert(t.begin() + static_cast<long>(at), unit, unit + std::strlen(unit));
      std::string label = std::string("unit ") + unit + name(" at %zu", at);
      check_qp(true, t, "\r\n", 8192, true, label);
      check_qp(false, t, "", 8192, true, label);
      for (size_t cut = 60; cut < 80; ++cut) {  // the input ends near the unit
        Bytes s(t.begin(), t.begin() + static_cast<long>(cut < t.size() ? cut : t.size()));
        check_qp(true, s, "\r\n", 8192, false, label + name(", cut at %zu", cut));
        check_qp(false, s, "", 8192, false, label + name(", cut at %zu", cut));
      }
    }
  for (int k = 0; k < 2000; ++k) {
    Bytes t = random_bytes(rnd(2000));
    check_qp(true, t, markers[rnd(4)], rnd(4000), false, name("random, %zu bytes", t.size()));
    check_qp(false, t, "", rnd(4000), false, name("random, %zu bytes", t.size()));
  }
}

// The wrapping steps as wrp and qpwrp define them: LF ends the line with
// CR LF, CR gives nothing, any other byte takes a column, after a break
// when fewer columns are left than it needs (1 in wrp; 2 in qpwrp, and 4
// for an "=" so that its escape and a later "=" fit).
struct WrapModel {
  bool qp;
  int32_t length;
  int32_t room;
  Bytes out;
  void feed(unsigned char c) {
    if (c == '\n') {
      out.insert(out.end(), {'\r', '\n'});
      room = length;
      return;
    }
    if (c == '\r') return;
    int32_t need = qp ? (c == '=' ? 4 : 2) : 1;
    if (room < need) {
      if (qp) out.push_back('=');
      out.insert(out.end(), {'\r', '\n'});
      room = length;
    }
    out.push_back(c);
    if (room > INT32_MIN) --room;
  }
};

// One call of a wrapping kernel over text, of which it may settle the
// first n bytes, from room with the given line length. The model fed the
// bytes it consumed from the same room writes the same and leaves the same
// room. With room to spare in out, it must get within 31 bytes of the end
// of what it may read, or to n.
void check_wrap(bool qp, const Bytes &text, size_t n, int32_t length, int32_t room, size_t out_room,
                const std::string &label) {
  ++checks;
  unsigned char *in = static_cast<unsigned char *>(std::malloc(text.size() + 1));
  if (!text.empty()) std::memcpy(in, text.data(), text.size());
  char *out = static_cast<char *>(std::malloc(out_room + 1));
  size_t written = 12345;
  int32_t left = room;
  size_t used = (qp ? simd_qpwrp : simd_wrp)(in, n, text.size(), &left, length, out, out_room, &written);
  WrapModel m{qp, length, room, {}};
  std::string why;
  if (used > n) {
    why = "consumed past n";
  } else {
    for (size_t i = 0; i < used; ++i) m.feed(in[i]);
    if (written > out_room || m.out.size() != written || (written > 0 && std::memcmp(m.out.data(), out, written) != 0))
      why = "output differs from the steps";
    else if (m.room != left)
      why = "room left " + std::to_string(left) + ", the steps leave " + std::to_string(m.room);
    else if (out_room >= 4 * n + 400 && used < n && text.size() - used >= 32)
      why = "left the vector path early";
  }
  if (!why.empty()) fail((std::string(qp ? "qpwrp " : "wrp ") + why).c_str(), label, text);
  std::free(in);
  std::free(out);
}

void test_wrap() {
  // Each byte with a rule of its own at every column of a 64-byte window
  // (and so of a 32-byte block), for every line length up to 80, from a
  // fresh line and from a room that puts the line's end elsewhere: the
  // "=" that meets the last 3 columns, the line end just before or at a
  // break, and a CR LF split over a window's edge all come up.
  const char *units[] = {"=", "\r", "\n", "\r\n", "=\r\n", "\n\r", "==", "\r\r"};
  for (const char *unit : units)
    for (size_t at = 0; at < 130; ++at) {
      Bytes t = random_bytes(260, "abcdefgh");
      t.insert(t.begin() + static_cast<long>(at), unit, unit + std::strlen(unit));
      for (int32_t length = 1; length <= 80; ++length) {
        int32_t starts[] = {length, static_cast<int32_t>(rnd(static_cast<uint32_t>(length) + 3)), 0};
        for (int32_t room : starts)
          for (bool qp : {false, true})
            check_wrap(qp, t, t.size(), length, room, 4 * t.size() + 400,
                       std::string("unit ") + unit + name(" at %zu, length %zu, room %zu", at,
                                                          static_cast<size_t>(length), static_cast<size_t>(room)));
      }
    }
  // Quoted-printable and Base64 text as the filters get it: long lines
  // with an escape now and then, or CR LF lines, cut anywhere (n short of
  // the input) and with the output running out.
  const char *mixes[] = {
      "abcdefghijklmnopqrstuvwxyz0123456789 abcdefghijklmnopqrstuvwxyz=0123456789ABCDEF",
      "abcdefghij klmnopq=E9 rstuvwxyz=3D\r\n",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
      "a=\r\n",
      "\r\r\r\n\n\n===a",
  };
  for (size_t mix = 0; mix < sizeof mixes / sizeof mixes[0]; ++mix)
    for (int k = 0; k < 3000; ++k) {
      Bytes t = random_bytes(rnd(600), mixes[mix]);
      int32_t length = k % 3 == 0 ? static_cast<int32_t>(1 + rnd(200)) : 76;
      int32_t room = rnd(4) == 0 ? static_cast<int32_t>(rnd(300)) - 100 : length;
      size_t n = rnd(3) == 0 ? rnd(static_cast<uint32_t>(t.size() + 1)) : t.size();
      size_t out_room = rnd(3) == 0 ? rnd(2000) : 4 * t.size() + 400;
      std::string label = name("mix %zu, %zu bytes, n %zu", mix, t.size(), n) + ", length " +
                          std::to_string(length) + ", room " + std::to_string(room) + name(", out room %zu", out_room);
      check_wrap(false, t, n, length, room, out_room, label);
      check_wrap(true, t, n, length, room, out_room, label);
    }
  // Mail text: CR LF lines of any length, now and then a lone CR or LF,
  // at line lengths about a window's width, where a line begun in a
  // window can still meet a break in it, and from any room.
  for (int k = 0; k < 4000; ++k) {
    Bytes t;
    size_t want = 300 + rnd(300);
    while (t.size() < want) {
      Bytes line = random_bytes(rnd(100), "abcdefgh =");
      t.insert(t.end(), line.begin(), line.end());
      const char *end = rnd(12) == 0 ? (rnd(2) == 0 ? "\r" : "\n") : "\r\n";
      t.insert(t.end(), end, end + std::strlen(end));
    }
    int32_t length = k % 2 == 0 ? static_cast<int32_t>(56 + rnd(24)) : 76;
    int32_t room = static_cast<int32_t>(rnd(static_cast<uint32_t>(length) + 8)) - 4;
    size_t n = rnd(4) == 0 ? rnd(static_cast<uint32_t>(t.size() + 1)) : t.size();
    std::string label = name("CR LF lines, %zu bytes, n %zu", t.size(), n) + ", length " + std::to_string(length) +
                        ", room " + std::to_string(room);
    check_wrap(false, t, n, length, room, 4 * t.size() + 400, label);
    check_wrap(true, t, n, length, room, 4 * t.size() + 400, label);
  }
  // A CR LF at every column of a window, then a long line of one byte, so
  // that a line begun in the window meets the last columns it may take at
  // every line length about the window's width.
  for (char fill : {'=', 'a'})
    for (size_t at = 0; at < 130; ++at)
      for (int32_t length = 56; length <= 80; ++length) {
        Bytes t = random_bytes(at, "abcdefgh");
        t.insert(t.end(), {'\r', '\n'});
        t.insert(t.end(), 70 + rnd(30), static_cast<unsigned char>(fill));
        t.insert(t.end(), {'\r', '\n'});
        Bytes rest = random_bytes(200, "abcdefgh");
        t.insert(t.end(), rest.begin(), rest.end());
        int32_t room = rnd(2) == 0 ? length : static_cast<int32_t>(rnd(static_cast<uint32_t>(length) + 3));
        std::string label = std::string("a line of ") + fill + name(" after CR LF at %zu", at) + ", length " +
                            std::to_string(length) + ", room " + std::to_string(room);
        check_wrap(false, t, t.size(), length, room, 4 * t.size() + 400, label);
        check_wrap(true, t, t.size(), length, room, 4 * t.size() + 400, label);
      }
  // A CR LF over the edge of a window of whole lines, at line lengths where
  // a window breaks once at most: cut between its CR and LF (the LF is read
  // but not settled), just after it, or not at all, so that the CR is kept
  // with its LF only when both are the kernel's, and a stop after the CR
  // leaves the LF settled.
  const size_t edges[] = {64, 128, 192};
  const int32_t edge_lengths[] = {67, 76, 200};
  for (size_t edge : edges)
    for (int32_t length : edge_lengths)
      for (size_t past : {size_t(0), size_t(1), size_t(2), size_t(300)}) {
        Bytes t = random_bytes(edge + 300, "abcdefgh =");
        for (size_t at = edge - 1; at >= 40; at -= 40) t[at] = '\r', t[at + 1] = '\n';
        size_t n = edge + past < t.size() ? edge + past : t.size();
        int32_t room = static_cast<int32_t>(rnd(static_cast<uint32_t>(length) + 1));
        std::string label = name("CR LF over the edge at %zu, n %zu", edge, n) + ", length " +
                            std::to_string(length) + ", room " + std::to_string(room);
        check_wrap(false, t, n, length, room, 4 * t.size() + 400, label);
        check_wrap(true, t, n, length, room, 4 * t.size() + 400, label);
      }
  // Lengths and rooms at the ends of the 32-bit range, and below 1: a
  // break before every byte, or none for the whole text.
  const int32_t extremes[] = {INT32_MIN, INT32_MIN + 1, -76, -1, 0, 1, 2, 3, 4, 5, INT32_MAX - 1, INT32_MAX};
  for (int32_t length : extremes)
    for (int32_t room : extremes)
      for (int k = 0; k < 6; ++k) {
        Bytes t = random_bytes(rnd(400), k % 2 == 0 ? "abc=\r\n" : "abcdefghijklmnopqrstuvwxyz");
        std::string label =
            "length " + std::to_string(length) + ", room " + std::to_string(room) + name(", %zu bytes", t.size());
        check_wrap(false, t, t.size(), length, room, 4 * t.size() + 400, label);
        check_wrap(true, t, t.size(), length, room, 4 * t.size() + 400, label);
      }
}

// Mail text as the quoted-printable kernels mostly see it: CR LF lines of
// 40 to 100 bytes of words, with an accented letter (one byte, or two as in
// UTF-8), an "=" or a blank before the line end now and then, `dense` of
// them in every 100 words; with dense near 100, text where most blocks
// hold a group of 8 bytes with more than 4 escapes.
Bytes mail_text(size_t n, uint32_t dense) {
  static const char *const words[] = {"the", "mail", "body", "of", "a", "message", "line", "and", "to", "SMTP",
                                      "data", "with", "for", "text", "lines", "that", "are", "sent", "over", "wire"};
  static const char *const odd[] = {"caf\xe9", "r\xc3\xa9sum\xc3\xa9", "x=y", "=", "\xff\xfe", "na\xefve", "1+1=2"};
  Bytes t;
  while (t.size() < n) {
    size_t line = 40 + rnd(61), start = t.size();
    while (t.size() - start < line) {
      const char *w = rnd(100) < dense ? odd[rnd(7)] : words[rnd(20)];
      t.insert(t.end(), w, w + std::strlen(w));
      t.push_back(' ');
    }
    if (rnd(4) != 0) t.pop_back();  // else a blank before the line end
    t.insert(t.end(), {'\r', '\n'});
  }
  t.resize(n);
  return t;
}

Bytes qp_encoded(const Bytes &t) {
  QpEncodeModel m;
  m.marker = "\r\n";
  for (unsigned char c : t) m.feed(c);
  for (unsigned char c : m.held) put_escape(m.out, c);  // the stream's end, near enough
  return m.out;
}

Bytes qp_wrapped(const Bytes &t, int32_t length) {
  WrapModel m{true, length, length, {}};
  for (unsigned char c : t) m.feed(c);
  return m.out;
}

// The quoted-printable kernels and qpwrp on mail text at every density of
// escapes, whole and cut short: each must get through it, and hand over
// exactly what the steps would hold.
void test_qp_mail() {
  const uint32_t densities[] = {0, 2, 10, 40, 100};
  for (uint32_t dense : densities)
    for (int k = 0; k < 400; ++k) {
      Bytes t = mail_text(rnd(k % 10 == 0 ? 5000 : 700), dense);
      std::string label = name("mail text, %zu bytes, %zu odd words in 100", t.size(), dense);
      check_qp(true, t, "\r\n", 4 * t.size() + 4096, true, label);
      check_qp(true, t, "\r\n", rnd(3000), false, label + ", short of room");
      check_qp(true, t, "\n", 6 * t.size() + 4096, true, label + ", marker LF");
      Bytes q = qp_encoded(t);
      Bytes w = qp_wrapped(q, 76);
      check_qp(false, w, "", 4 * w.size() + 4096, true, label + ", encoded and wrapped");
      check_qp(false, q, "", 4 * q.size() + 4096, true, label + ", encoded");
      check_qp(false, w, "", rnd(3000), false, label + ", encoded and wrapped, short of room");
      size_t cut = rnd(static_cast<uint32_t>(w.size() + 1));
      check_qp(false, Bytes(w.begin() + static_cast<long>(cut), w.end()), "", 4 * w.size() + 4096, true,
               label + name(", encoded and wrapped, from %zu", cut));
      int32_t length = k % 4 == 0 ? static_cast<int32_t>(4 + rnd(100)) : 76;
      check_wrap(true, q, q.size(), length, length, 4 * q.size() + 400,
                 label + ", encoded, length " + std::to_string(length));
    }
  // Encoded lines one short of the length, of it and one past it, each
  // ending in an escape, a soft break's "=" or a plain byte, so that the
  // last columns of a line meet each rule; from every room.
  const char *ends[] = {"=E9", "x", "=3D=3D", "ab", "="};
  for (int32_t length : {8, 31, 32, 33, 63, 64, 65, 76, 77})
    for (const char *end : ends)
      for (int32_t over = -1; over <= 1; ++over) {
        Bytes t;
        while (t.size() < 700) {
          size_t want = static_cast<size_t>(length + over) - std::strlen(end);
          Bytes line = random_bytes(want, "abcdefgh ");
          t.insert(t.end(), line.begin(), line.end());
          t.insert(t.end(), end, end + std::strlen(end));
          t.insert(t.end(), {'\r', '\n'});
        }
        for (int32_t room : {length, length - 1, static_cast<int32_t>(rnd(static_cast<uint32_t>(length)))})
          check_wrap(true, t, t.size(), length, room, 4 * t.size() + 400,
                     std::string("lines of ") + std::to_string(length + over) + " ending " + end + ", length " +
                         std::to_string(length) + ", room " + std::to_string(room));
      }
  // Escapes, soft breaks and line ends at every offset of two windows of
  // the decoder, among encoded text, so that each one crosses a block's
  // and a window's edge, and a window that the registers do not settle
  // comes before or after one they do. The decoder reads each "=" as a
  // head and each CR LF as a pair with no look at the bytes before, so
  // the units also hold "=" and CR that a rule before them takes or
  // leaves broken, where that reading is not the steps'.
  const char *units[] = {"=41", "=\r\n", "\r\n", "=4", "=\r", "==41", "\r\r\n", "=g1", "\x01", "=41=42=43=44=45",
                         "=\r\r", "=\r\r\n", "\r=\r\n", "=4=41", "==\r\n", "=\r=\r\n", "=\n\r\n", "=A\r\n"};
  for (const char *unit : units)
    for (size_t at = 0; at < 140; ++at) {
      Bytes t = qp_wrapped(qp_encoded(mail_text(300, 10)), 76);
      t.insert(t.begin() + static_cast<long>(at), unit, unit + std::strlen(unit));
      std::string label = std::string("encoded text with ") + unit + name(" at %zu", at);
      check_qp(false, t, "", 8192, true, label);
      check_qp(true, t, "\r\n", 8192, true, label);
    }
}

// The line filters' steps: eol's break pairing and dot's line state.
int32_t eol_model(const unsigned char *in, size_t n, int32_t pending, const std::string &marker, Bytes &out) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = in[i];
    if (c != '\r' && c != '\n') {
      out.push_back(c);
      pending = 0;
    } else if (pending == c || (pending != '\r' && pending != '\n')) {
      out.insert(out.end(), marker.begin(), marker.end());
      pending = pending == c ? 0 : c;
    } else {
      pending = 0;  // the second byte of CR LF or LF CR
    }
  }
  return pending;
}

int32_t dot_model(const unsigned char *in, size_t n, int32_t state, Bytes &out) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = in[i];
    out.push_back(c);
    if (c == '.' && state == 2) out.push_back('.');
    state = c == '\r' ? 1 : c == '\n' && state == 1 ? 2 : 0;
  }
  return state;
}

// One call of a line kernel: the model over the consumed bytes, from the
// same state, writes the same and ends in the state the kernel leaves.
// With `whole` the kernel must get to within its 64-byte window of the end.
void check_line(bool dotting, const Bytes &text, int32_t state, const std::string &marker, size_t room, bool whole,
                const std::string &label) {
  ++checks;
  ExactBuffers buffers(text, room);
  unsigned char *in = buffers.in;
  char *out = buffers.out;
  size_t written = 12345;
  int32_t got = state;
  size_t used = dotting ? simd_dot(in, text.size(), &got, out, room, &written)
                        : simd_eol(in, text.size(), &got, marker.data(), marker.size(), out, room, &written);
  Bytes want;
  int32_t want_state = 0;
  if (used <= text.size())
    want_state = dotting ? dot_model(in, used, state, want) : eol_model(in, used, state, marker, want);
  const char *what = dotting ? "dot" : "eol";
  std::string why;
  if (used > text.size())
    why = "consumed past the input";
  else if (used == 0 ? got != state : got != want_state)
    why = "left another state than the steps";
  else if (written > room || want.size() != written || (written > 0 && std::memcmp(want.data(), out, written) != 0))
    why = "output differs from the steps";
  else if (whole && room >= (2 + marker.size()) * text.size() + 4096 && text.size() - used >= 64 + 32)
    why = "left the vector path early";
  if (!why.empty()) fail((std::string(what) + " " + why).c_str(), label, text);
}

void test_eol_dot() {
  // Markers of every store count: none, short, one store, two stores.
  const std::string markers[] = {"\r\n", "\n", "", "<br>", std::string(32, 'm'), std::string(33, 'M') + "33",
                                 std::string(64, 'L')};
  const int32_t states[] = {0, 1, 2, 10, 13, 65, -1};
  // Line-end bytes and dots of every kind, sparse and dense.
  // LF text with runs of LFs of both parities, and blocks of LFs alone.
  const char *mixes[] = {"abcdefghij klmnopqrstuvwxyz.\r\n", "\r\n.\r.\n.", ".\r\n", "\n\r\r\n\n", "ab\rcd\nef",
                         "abcdefghij klmnopq\n", "ab\n\n\n", "\n\n\n\n\n\n\n\n\n\na"};
  for (size_t mix = 0; mix < sizeof mixes / sizeof mixes[0]; ++mix)
    for (int k = 0; k < 1500; ++k) {
      Bytes t = random_bytes(rnd(400), mixes[mix]);
      const std::string &marker = markers[rnd(7)];
      int32_t state = states[rnd(7)];
      size_t room = rnd(3) == 0 ? rnd(3000) : (2 + marker.size()) * t.size() + 4096;
      std::string label = name("mix %zu, %zu bytes, room %zu", mix, t.size(), room) + name(", state %zu", size_t(state));
      check_line(false, t, state, marker, room, true, label + ", marker of " + std::to_string(marker.size()));
      check_line(true, t, state, marker, room, true, label);
    }
  // Each unit at every offset of a block and across its end, from every
  // state: a pair split by the block border, a dot just after one.
  const char *units[] = {"\r\n", "\n\r", "\r", "\n", "\n\n", "\n\n\n", "\r\r\n", "\r\n.", "\r\n..", ".", "\r.", "\n."};
  for (const char *unit : units)
    for (size_t at = 0; at < 100; ++at)
      for (int32_t state : states) {
        Bytes t = random_bytes(200, "abcdefgh");
        t.insert(t.begin() + static_cast<long>(at), unit, unit + std::strlen(unit));
        std::string label = name(" at %zu, state %zu", at, size_t(state));
        check_line(false, t, state, "\r\n", 8192, true, std::string("eol unit") + label);
        check_line(true, t, state, "", 8192, true, std::string("dot unit") + label);
        for (size_t cut = 60; cut < 100; cut += 3) {
          Bytes s(t.begin(), t.begin() + static_cast<long>(cut));
          check_line(false, s, state, "\n", 8192, false, name("eol cut at %zu", cut) + label);
          check_line(true, s, state, "", 8192, false, name("dot cut at %zu", cut) + label);
        }
      }
  for (int k = 0; k < 2000; ++k) {
    Bytes t = random_bytes(rnd(2000));
    int32_t state = states[rnd(7)];
    check_line(false, t, state, markers[rnd(7)], rnd(4000), false, name("eol random, %zu bytes", t.size()));
    check_line(true, t, state, "", rnd(4000), false, name("dot random, %zu bytes", t.size()));
  }
}

}  // namespace

int main() {
  if (!simd_have_avx2()) {
    std::puts("no AVX2 on this machine: kernels not tested");
    return 77;
  }
  test_classes();
  test_breaks();
  test_lengths_and_rooms();
  test_padding_and_junk();
  test_qp();
  test_gaps();  // after test_qp, which keeps the random inputs it always had
  test_base64_lines();
  test_wrap();
  test_qp_mail();
  test_eol_dot();
  std::printf("%ld kernel calls checked, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}

#endif
