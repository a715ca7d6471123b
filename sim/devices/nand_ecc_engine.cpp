#include "nand_ecc_engine.h"

#include <cstring>

namespace sim {

namespace {

constexpr int kM = 13;
constexpr uint32_t kFieldSize = (1u << kM) - 1;  // 8191
constexpr uint32_t kPrimitive = 0x201B;           // x^13 + x^4 + x^3 + x + 1

struct Field {
  uint16_t exp[2 * kFieldSize];
  uint16_t log[kFieldSize + 1];
  Field() {
    uint32_t x = 1;
    for (uint32_t i = 0; i < kFieldSize; ++i) {
      exp[i] = exp[i + kFieldSize] = static_cast<uint16_t>(x);
      log[x] = static_cast<uint16_t>(i);
      x <<= 1;
      if (x & (1u << kM)) x ^= kPrimitive;
    }
    log[0] = 0;
  }
  uint16_t mul(uint16_t a, uint16_t b) const { return a && b ? exp[log[a] + log[b]] : 0; }
  uint16_t div(uint16_t a, uint16_t b) const { return a ? exp[log[a] + kFieldSize - log[b]] : 0; }
  uint16_t pow(uint32_t e) const { return exp[e % kFieldSize]; }
};

const Field& field() {
  static const Field f;
  return f;
}

int parity32(uint32_t w) { return __builtin_popcount(w) & 1; }

bool get_bit(const uint8_t* bytes, uint32_t i) { return bytes[i / 8] >> (7 - i % 8) & 1; }
void flip_bit(uint8_t* bytes, uint32_t i) { bytes[i / 8] ^= static_cast<uint8_t>(0x80 >> (i % 8)); }

}  // namespace

uint32_t nand_ecc_bytes(int level) {
  static const uint32_t bytes[16] = {0, 2, 4, 5, 7, 9, 10, 12, 13, 15, 17, 18, 20, 0, 0, 3};
  return level >= 0 && level < 16 ? bytes[level] : 0;
}

void nand_hamming_calculate(const uint8_t* data, uint8_t ecc[3]) {
  static const uint32_t masks[10] = {0x55555555, 0xAAAAAAAA, 0x33333333, 0xCCCCCCCC, 0x0F0F0F0F,
                                     0xF0F0F0F0, 0x00FF00FF, 0xFF00FF00, 0x0000FFFF, 0xFFFF0000};
  uint32_t p = 0;  // bit k is parity k
  for (uint32_t i = 0; i < 128; ++i) {
    uint32_t w = static_cast<uint32_t>(data[4 * i]) | static_cast<uint32_t>(data[4 * i + 1]) << 8 |
                 static_cast<uint32_t>(data[4 * i + 2]) << 16 | static_cast<uint32_t>(data[4 * i + 3]) << 24;
    for (int k = 0; k < 10; ++k) p ^= static_cast<uint32_t>(parity32(w & masks[k])) << k;
    uint32_t whole = static_cast<uint32_t>(parity32(w));
    for (int b = 0; b < 7; ++b) p ^= whole << (10 + 2 * b + (i >> b & 1));
  }
  ecc[0] = static_cast<uint8_t>(p);
  ecc[1] = static_cast<uint8_t>(p >> 8);
  ecc[2] = static_cast<uint8_t>(p >> 16);
}

EccVerdict nand_hamming_correct(uint8_t* data, const uint8_t stored[3]) {
  uint8_t computed[3];
  nand_hamming_calculate(data, computed);
  uint32_t s = static_cast<uint32_t>(stored[0] ^ computed[0]) | static_cast<uint32_t>(stored[1] ^ computed[1]) << 8 |
               static_cast<uint32_t>(stored[2] ^ computed[2]) << 16;
  if (s == 0) return {};
  if (__builtin_popcount(s) == 1) return {EccVerdict::kCorrected, 1};
  // A single data bit changes exactly one parity of every pair.
  uint32_t bit = 0, word = 0;
  for (int pair = 0; pair < 12; ++pair) {
    uint32_t two = s >> (2 * pair) & 3;
    if (two != 1 && two != 2) return {EccVerdict::kUncorrectable, 0};
    uint32_t one = two == 2;
    if (pair < 5) bit |= one << pair;
    else word |= one << (pair - 5);
  }
  data[4 * word + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  return {EccVerdict::kCorrected, 1};
}

BchCode::BchCode(int t) : t_(t), parity_bits_(0) {
  const Field& f = field();
  // The generator: product of the minimal polynomials of alpha^1, alpha^3, ...
  std::vector<uint8_t> g = {1};  // g[i]: coefficient of x^i
  std::vector<bool> taken(kFieldSize, false);
  for (int j = 1; j < 2 * t; j += 2) {
    if (taken[static_cast<uint32_t>(j)]) continue;
    // Conjugacy class of alpha^j, and the product of (x - r) over it.
    std::vector<uint16_t> poly = {1};  // over GF(2^13)
    uint32_t e = static_cast<uint32_t>(j);
    do {
      taken[e] = true;
      uint16_t root = f.pow(e);
      std::vector<uint16_t> next(poly.size() + 1, 0);
      for (size_t i = 0; i < poly.size(); ++i) {
        next[i + 1] ^= poly[i];
        next[i] ^= f.mul(poly[i], root);
      }
      poly = next;
      e = e * 2 % kFieldSize;
    } while (e != static_cast<uint32_t>(j));
    std::vector<uint8_t> product(g.size() + poly.size() - 1, 0);
    for (size_t a = 0; a < g.size(); ++a)
      for (size_t b = 0; b < poly.size(); ++b)
        if (g[a] && poly[b]) product[a + b] ^= 1;  // minimal polynomials are binary
    g = product;
  }
  parity_bits_ = static_cast<uint32_t>(g.size() - 1);
  generator_.assign(g.rbegin(), g.rend());  // highest degree first
}

void BchCode::encode(const uint8_t* message, uint32_t length, uint8_t* ecc) const {
  // The remainder register, coefficient of x^i in bit i, up to 13 * 12 bits.
  uint64_t reg[3] = {0, 0, 0}, low[3] = {0, 0, 0};
  for (uint32_t j = 0; j < parity_bits_; ++j)
    if (generator_[parity_bits_ - j]) low[j / 64] |= 1ull << (j % 64);
  const uint32_t top = parity_bits_ - 1;
  for (uint32_t i = 0; i < length * 8; ++i) {
    uint64_t feedback = (get_bit(message, i) ? 1u : 0u) ^ (reg[top / 64] >> (top % 64) & 1);
    reg[2] = reg[2] << 1 | reg[1] >> 63;
    reg[1] = reg[1] << 1 | reg[0] >> 63;
    reg[0] <<= 1;
    if (top % 64 != 63) reg[top / 64] &= (1ull << (top % 64 + 1)) - 1;  // degrees below parity_bits_ only
    if (feedback) {
      reg[0] ^= low[0];
      reg[1] ^= low[1];
      reg[2] ^= low[2];
    }
  }
  std::memset(ecc, 0, ecc_bytes());
  for (uint32_t k = 0; k < parity_bits_; ++k) {
    uint32_t degree = parity_bits_ - 1 - k;
    if (reg[degree / 64] >> (degree % 64) & 1) flip_bit(ecc, k);
  }
}

EccVerdict BchCode::correct(uint8_t* message, uint32_t length, uint8_t* ecc) const {
  const Field& f = field();
  std::vector<uint8_t> computed(ecc_bytes());
  encode(message, length, computed.data());
  // The received word minus the codeword (message, computed parity) has the
  // same syndromes as the error, and is non-zero only in the parity bits.
  std::vector<uint32_t> diff;  // degrees of the differing parity bits
  for (uint32_t k = 0; k < parity_bits_; ++k)
    if (get_bit(ecc, k) != get_bit(computed.data(), k)) diff.push_back(parity_bits_ - 1 - k);
  if (diff.empty()) return {};
  const int n2 = 2 * t_;
  std::vector<uint16_t> s(static_cast<size_t>(n2), 0);
  for (int j = 0; j < n2; ++j)
    for (uint32_t d : diff) s[static_cast<size_t>(j)] ^= f.pow(static_cast<uint32_t>(j + 1) * d);
  // Berlekamp-Massey.
  std::vector<uint16_t> c(static_cast<size_t>(n2 + 1), 0), b(static_cast<size_t>(n2 + 1), 0);
  c[0] = b[0] = 1;
  int l = 0, m = 1;
  uint16_t bd = 1;
  for (int n = 0; n < n2; ++n) {
    uint16_t d = s[static_cast<size_t>(n)];
    for (int i = 1; i <= l; ++i) d ^= f.mul(c[static_cast<size_t>(i)], s[static_cast<size_t>(n - i)]);
    if (d == 0) {
      ++m;
      continue;
    }
    std::vector<uint16_t> before = c;
    uint16_t coef = f.div(d, bd);
    for (int i = 0; i + m <= n2; ++i) c[static_cast<size_t>(i + m)] ^= f.mul(coef, b[static_cast<size_t>(i)]);
    if (2 * l <= n) {
      l = n + 1 - l;
      b = before;
      bd = d;
      m = 1;
    } else {
      ++m;
    }
  }
  if (l > t_) return {EccVerdict::kUncorrectable, 0};
  // Chien search over the shortened code's positions.
  uint32_t total = length * 8 + parity_bits_;
  std::vector<uint32_t> found;
  for (uint32_t p = 0; p < total && static_cast<int>(found.size()) <= l; ++p) {
    uint16_t sum = 0;
    uint32_t inv = (kFieldSize - p % kFieldSize) % kFieldSize;
    for (int i = 0; i <= l; ++i) sum ^= f.mul(c[static_cast<size_t>(i)], f.pow(inv * static_cast<uint32_t>(i)));
    if (sum == 0) found.push_back(p);
  }
  if (static_cast<int>(found.size()) != l) return {EccVerdict::kUncorrectable, 0};
  for (uint32_t p : found) {
    if (p < parity_bits_) flip_bit(ecc, parity_bits_ - 1 - p);
    else flip_bit(message, length * 8 - 1 - (p - parity_bits_));
  }
  return {EccVerdict::kCorrected, l};
}

}  // namespace sim
