// The module's Base64 kernels with no Lua around them: the reference that
// unb64 and b64 are held against. Reads the inputs that bench/run.lua
// --data DIR wrote and times, fastest of RUNS (default 5) by process CPU
// time, MB/s of input:
//   b64    the encoding kernel over the random bytes
//   unb64  the decoding kernel over their Base64 text, unbroken and in the
//          76-column CRLF lines that run.lua feeds unb64
//   qp     the quoted-printable kernels over the mail text and its
//   unqp   quoted-printable form, up to where they hand over
//   qpwrp  the wrapping kernel at 76 over qp's output of the text
//   qp+qpwrp  both, one after the other, as the two filters run them
// in the run.lua cases (16 distinct 16ths of the input, and all of it). A
// plain loop hands what a kernel leaves (a tail, a group it stops before)
// to a per-byte step, as the module does, into a buffer allocated once. Rows go to
// bench/out/kernel.csv.
//
// With --probe instead it prints one figure, the decoding kernel's MB/s on
// 1 MiB of Base64 it makes itself: a quick reading of how fast the CPU it
// runs on is at the moment (bench/all.sh picks a CPU by it). A timing run
// ends with the same reading, as the row "probe".
//
//   c++ -std=c++17 -O2 -o kernel_bench bench/kernel_bench.cpp src/kernels/avx2/*.cpp
//   ./kernel_bench bench/out/data [RUNS]
//   ./kernel_bench --probe
#include "../src/kernels/avx2.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#if !defined(MIME_AVX2_KERNELS)
int main() {
  std::puts("kernel_bench: this build has no vector kernels");
  return 1;
}
#else

namespace {

using Bytes = std::vector<unsigned char>;

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
unsigned char decode_table[256];

Bytes slurp(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "kernel_bench: cannot open %s\n", path.c_str());
    std::exit(2);
  }
  Bytes b;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

double cpu() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Whole text to bytes: the kernel, and the per-byte step where it stops.
size_t decode_all(const unsigned char *in, size_t len, char *out, size_t room) {
  size_t i = 0, o = 0;
  unsigned char held[4];
  int count = 0;
  while (i < len) {
    if (count == 0) {
      size_t w = 0;
      i += simd_base64_decode(in + i, len - i, out + o, room - o, &w);
      o += w;
      if (i == len) break;
    }
    unsigned char c = in[i++];
    if (decode_table[c] > 64) continue;
    held[count++] = c;
    if (count < 4) continue;
    uint32_t v = uint32_t(decode_table[held[0]]) << 18 | uint32_t(decode_table[held[1]]) << 12 |
                 uint32_t(decode_table[held[2]]) << 6 | decode_table[held[3]];
    out[o++] = static_cast<char>(v >> 16);
    if (held[2] != '=') out[o++] = static_cast<char>(v >> 8);
    if (held[2] != '=' && held[3] != '=') out[o++] = static_cast<char>(v);
    count = 0;
  }
  return o;
}

size_t encode_all(const unsigned char *in, size_t len, char *out, size_t room) {
  size_t i = simd_base64_encode(in, len, out, room), o = i / 3 * 4;
  for (; len - i >= 3; i += 3, o += 4) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    for (int k = 0; k < 4; ++k) out[o + static_cast<size_t>(k)] = ALPHABET[v >> (18 - 6 * k) & 63];
  }
  return o;
}

// The quoted-printable kernels called until they stop, which is within a
// window's length of the end: a figure for the kernels, not the filters.
size_t qp_encode_all(const unsigned char *in, size_t len, char *out, size_t room) {
  size_t i = 0, o = 0, w = 0, n;
  while ((n = simd_qp_encode(in + i, len - i, "\r\n", 2, out + o, room - o, &w)) > 0) i += n, o += w;
  return o;
}
size_t qp_decode_all(const unsigned char *in, size_t len, char *out, size_t room) {
  size_t i = 0, o = 0, w = 0, n;
  while ((n = simd_qp_decode(in + i, len - i, out + o, room - o, &w)) > 0) i += n, o += w;
  return o;
}
size_t qpwrp_all(const unsigned char *in, size_t len, char *out, size_t room) {
  size_t i = 0, o = 0, w = 0, n;
  int32_t left = 76;
  while ((n = simd_qpwrp(in + i, len - i, len - i, &left, 76, out + o, room - o, &w)) > 0) i += n, o += w;
  return o;
}
// The pair as the two filters run it: qp into a block of its own, and
// qpwrp from there into the output. What the calls add to it is their
// result strings.
std::vector<char> between;
size_t qp_qpwrp_all(const unsigned char *in, size_t len, char *out, size_t room) {
  size_t q = qp_encode_all(in, len, between.data(), between.size());
  return qpwrp_all(reinterpret_cast<const unsigned char *>(between.data()), q, out, room);
}

int runs = 5;
FILE *csv = nullptr;
volatile size_t sink;

template <class F>
void time_case(const char *filter, const char *input, const Bytes &data, F f) {
  std::printf("%-16s", (std::string(filter) + input).c_str());
  const size_t large = data.size(), small = large / 16;
  std::vector<char> out(large * 3 + 4096);
  std::memset(out.data(), 0, out.size());  // fault the pages in before timing
  // Named as run.lua names its cases: each 16th of the input once (distinct
  // inputs, as run.lua gives), and all of it.
  for (size_t size : {small, large}) {
    const char *label = size == small ? "call 1 MiB" : "call 16 MiB";
    size_t reps = large / size;
    double fastest = 1e30;
    for (int r = 0; r < runs; ++r) {
      double t0 = cpu();
      for (size_t k = 0; k < reps; ++k) sink = f(data.data() + k * size, size, out.data(), out.size());
      double t = cpu() - t0;
      if (t < fastest) fastest = t;
    }
    double mbps = fastest > 0 ? static_cast<double>(size * reps) / fastest / 1e6 : 0;
    std::printf("   %s %9.1f", label, mbps);
    std::fprintf(csv, "kernel,%s%s,%s,%zu,0,%d,%.6f,%.1f\n", filter, input, label, size * reps, runs, fastest, mbps);
  }
  std::printf("\n");
}

// 1 MiB of Base64 text of pseudo-random bytes, decoded 200 times (about
// 20 ms), the fastest by the wall clock: CPU time is counted too coarsely
// for a single decode.
double probe_mbps() {
  Bytes text(size_t(1) << 20);
  uint32_t x = 2463534242u;
  for (auto &c : text) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<unsigned char>(ALPHABET[x & 63]);
  }
  std::vector<char> out(text.size());
  double fastest = 1e30;
  for (int r = 0; r < 200; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    sink = decode_all(text.data(), text.size(), out.data(), out.size());
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t < fastest) fastest = t;
  }
  return fastest > 0 ? static_cast<double>(text.size()) / fastest / 1e6 : 0;
}
int probe() {
  std::printf("%.0f\n", probe_mbps());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kernel_bench DATADIR [RUNS] [CSV] | kernel_bench --probe\n");
    return 2;
  }
  if (argc > 2) runs = std::atoi(argv[2]);
  if (runs < 1) runs = 1;
  if (!simd_have_avx2()) {
    std::puts("kernel_bench: no AVX2 on this machine");
    return 1;
  }
  std::memset(decode_table, 255, sizeof decode_table);
  for (unsigned i = 0; i < 64; ++i) decode_table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<unsigned char>(i);
  decode_table['='] = 0;
  if (std::strcmp(argv[1], "--probe") == 0) return probe();

  std::string dir = argv[1];
  Bytes binary = slurp(dir + "/binary.bin");
  Bytes mail = slurp(dir + "/base64.txt");
  Bytes text = slurp(dir + "/text.txt");
  Bytes qp_mail = slurp(dir + "/qp.txt");
  Bytes unbroken;
  for (unsigned char c : mail)
    if (c != '\r' && c != '\n') unbroken.push_back(c);
  // A reference that decodes wrongly is not worth timing.
  std::vector<char> check(binary.size() + 64);
  for (const Bytes *t : {&unbroken, &mail})
    if (decode_all(t->data(), t->size(), check.data(), check.size()) != binary.size() ||
        std::memcmp(check.data(), binary.data(), binary.size()) != 0) {
      std::fprintf(stderr, "kernel_bench: decoding does not give the data back\n");
      return 1;
    }

  std::string csv_path = argc > 3 ? argv[3] : "bench/out/kernel.csv";
  csv = std::fopen(csv_path.c_str(), "w");
  if (csv == nullptr) {
    std::fprintf(stderr, "kernel_bench: cannot write %s\n", csv_path.c_str());
    return 2;
  }
  std::fprintf(csv, "host,filter,case,bytes,chunk,runs,best_seconds,mbps\n");
  std::printf("kernels alone, fastest of %d, MB/s of input\n", runs);
  time_case("b64", "", binary, encode_all);
  time_case("unb64", "-unbroken", unbroken, decode_all);
  time_case("unb64", "-crlf", mail, decode_all);
  time_case("qp", "", text, qp_encode_all);
  time_case("unqp", "", qp_mail, qp_decode_all);
  // qp's output as run.lua's qpwrp row takes it, with no soft breaks.
  Bytes qp_text(text.size() * 3 + 4096);
  qp_text.resize(qp_encode_all(text.data(), text.size(), reinterpret_cast<char *>(qp_text.data()), qp_text.size()));
  time_case("qpwrp", "", qp_text, qpwrp_all);
  between.resize(text.size() * 3 + 4096);
  std::memset(between.data(), 0, between.size());
  time_case("qp+qpwrp", "", text, qp_qpwrp_all);
  // The probe's figure on the same CPU, right after: the decoding kernel
  // on a text that stays in the cache. Far above the figures over the
  // data, it says the machine's memory, not the kernel, was slow.
  double rate = probe_mbps();
  std::printf("%-16s   hot 1 MiB %9.1f\n", "probe", rate);
  std::fprintf(csv, "kernel,probe,call 1 MiB,%zu,0,200,0,%.1f\n", size_t(1) << 20, rate);
  std::fclose(csv);
  return 0;
}

#endif
