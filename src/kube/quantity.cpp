#include "kube/quantity.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace orbika::kube {
namespace {

constexpr std::string_view kFormatWrong =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr std::string_view kSuffixWrong = "unable to parse quantity's suffix";

constexpr int kNanoExponent = -9;
constexpr std::string_view kMaxInt64 = "9223372036854775807";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Scanned {
  bool negative = false;
  std::string_view num;  // integer digits without leading zeros (may be empty)
  std::string_view denom;
  std::string_view suffix;
};

// Splits the text the way the control plane does. Note what this accepts
// beyond the documented regular expression: a lone sign or point, or a bare
// suffix, reads as zero ("m", "+", "."); that is deliberate, so that whatever
// the server accepts is accepted here too.
std::optional<Scanned> Scan(std::string_view s) {
  Scanned out;
  size_t pos = 0;
  const size_t end = s.size();
  if (pos < end && (s[pos] == '-' || s[pos] == '+')) {
    out.negative = s[pos] == '-';
    ++pos;
  }
  while (pos < end && s[pos] == '0') ++pos;
  size_t start = pos;
  while (pos < end && IsDigit(s[pos])) ++pos;
  out.num = s.substr(start, pos - start);
  if (pos < end && s[pos] == '.') {
    start = ++pos;
    while (pos < end && IsDigit(s[pos])) ++pos;
    out.denom = s.substr(start, pos - start);
  }
  start = pos;
  while (pos < end && std::string_view("eEinumkKMGTP").find(s[pos]) != std::string_view::npos) ++pos;
  if (pos < end && (s[pos] == '+' || s[pos] == '-')) ++pos;
  while (pos < end && IsDigit(s[pos])) ++pos;
  if (pos != end) return std::nullopt;
  out.suffix = s.substr(start);
  return out;
}

struct Suffix {
  int base;  // 10 or 2
  int64_t exponent;
  Quantity::Format format;
};

std::optional<Suffix> Interpret(std::string_view suffix) {
  using F = Quantity::Format;
  static constexpr std::pair<std::string_view, int> kDecimal[] = {
      {"n", -9}, {"u", -6}, {"m", -3}, {"", 0}, {"k", 3}, {"M", 6}, {"G", 9}, {"T", 12}, {"P", 15}, {"E", 18}};
  static constexpr std::pair<std::string_view, int> kBinary[] = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30},
                                                                 {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  for (const auto& [name, exp] : kDecimal) {
    if (suffix == name) return Suffix{10, exp, F::kDecimalSi};
  }
  for (const auto& [name, exp] : kBinary) {
    if (suffix == name) return Suffix{2, exp, F::kBinarySi};
  }
  if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return std::nullopt;
  std::string_view rest = suffix.substr(1);
  bool negative = false;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : rest) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Exponents are 32-bit; anything wider is not a suffix we can read.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + (negative ? 1 : 0)) return std::nullopt;
  }
  return Suffix{10, negative ? -value : value, F::kDecimalExponent};
}

// Decimal digit strings used as unsigned big integers (most significant first).

void MultiplySmall(std::string& digits, uint32_t factor) {
  uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    uint64_t v = uint64_t(*it - '0') * factor + carry;
    *it = char('0' + v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    digits.insert(digits.begin(), char('0' + carry % 10));
    carry /= 10;
  }
}

// Adds one; "" counts as zero.
void Increment(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  digits.insert(digits.begin(), '1');
}

// Moves trailing zeros into the exponent and drops leading zeros.
void Normalize(std::string& digits, int64_t& exponent) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    digits.clear();
    exponent = 0;
    return;
  }
  digits.erase(0, first);
  size_t last = digits.find_last_not_of('0');
  exponent += int64_t(digits.size() - 1 - last);
  digits.resize(last + 1);
}

// Compares two normalized non-negative values digits * 10^exponent.
std::strong_ordering CompareMagnitude(std::string_view a, int64_t ae, std::string_view b, int64_t be) {
  if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
  // With no leading zeros, size + exponent is the position of the leading digit.
  int64_t ao = int64_t(a.size()) + ae;
  int64_t bo = int64_t(b.size()) + be;
  if (ao != bo) return ao <=> bo;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char ca = i < a.size() ? a[i] : '0';
    char cb = i < b.size() ? b[i] : '0';
    if (ca != cb) return ca <=> cb;
  }
  return std::strong_ordering::equal;
}

// Magnitude of a normalized value rounded away from zero to a whole number,
// if it fits in 64 bits unsigned.
std::optional<uint64_t> RoundedMagnitude(std::string digits, int64_t exponent) {
  if (digits.empty()) return 0;
  if (exponent < 0) {
    uint64_t drop = uint64_t(-exponent);
    // Normalized digits end in a non-zero digit, so any dropped part is non-zero.
    if (drop >= digits.size()) return 1;
    digits.resize(digits.size() - drop);
    Increment(digits);
  } else {
    if (int64_t(digits.size()) + exponent > 20) return std::nullopt;
    digits.append(size_t(exponent), '0');
  }
  if (digits.size() > 20) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : digits) v = v * 10 + unsigned(c - '0');
  if (v > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return uint64_t(v);
}

std::optional<int64_t> SignedFromMagnitude(bool negative, uint64_t magnitude) {
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return int64_t(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  return int64_t(0 - magnitude);
}

}  // namespace

util::Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty()) return util::Error(std::string(kFormatWrong));
  std::optional<Scanned> scanned = Scan(text);
  if (!scanned) return util::Error(std::string(kFormatWrong));
  std::optional<Suffix> suffix = Interpret(scanned->suffix);
  if (!suffix) return util::Error(std::string(kSuffixWrong));

  Quantity q;
  q.format_ = suffix->format;
  q.negative_ = scanned->negative;
  q.digits_.reserve(scanned->num.size() + scanned->denom.size());
  q.digits_.append(scanned->num).append(scanned->denom);
  q.exponent_ = -int64_t(scanned->denom.size());
  if (suffix->base == 10) {
    q.exponent_ += suffix->exponent;
  } else {
    for (int64_t i = 0; i < suffix->exponent; i += 10) MultiplySmall(q.digits_, 1024);
  }
  Normalize(q.digits_, q.exponent_);

  // Any non-zero amount, however small, stays non-zero: round away from zero
  // to the smallest unit the server keeps.
  if (!q.digits_.empty() && q.exponent_ < kNanoExponent) {
    uint64_t drop = uint64_t(kNanoExponent - q.exponent_);
    if (drop >= q.digits_.size()) {
      q.digits_ = "1";
    } else {
      q.digits_.resize(q.digits_.size() - drop);
      Increment(q.digits_);
    }
    q.exponent_ = kNanoExponent;
    Normalize(q.digits_, q.exponent_);
  }

  if (q.format_ == Format::kBinarySi && !q.digits_.empty()) {
    if (CompareMagnitude(q.digits_, q.exponent_, kMaxInt64, 0) > 0) {
      q.digits_ = std::string(kMaxInt64);
      q.exponent_ = 0;
    }
    if (CompareMagnitude(q.digits_, q.exponent_, "1", 0) < 0) q.format_ = Format::kDecimalSi;
  }
  if (q.digits_.empty()) q.negative_ = false;
  return q;
}

util::Result<Quantity> Quantity::ParseLoose(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  auto trim = [&](std::string_view s) {
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
  };
  text = trim(text);
  if (text == "null") return Quantity();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = trim(text.substr(1, text.size() - 2));
  return Parse(text);
}

Quantity Quantity::FromInt64(int64_t value) {
  Quantity q;
  q.negative_ = value < 0;
  uint64_t magnitude = q.negative_ ? 0 - uint64_t(value) : uint64_t(value);
  q.digits_ = std::to_string(magnitude);
  Normalize(q.digits_, q.exponent_);
  if (q.digits_.empty()) q.negative_ = false;
  return q;
}

std::string Quantity::String() const {
  if (digits_.empty()) return "0";
  std::string out = negative_ ? "-" : "";

  if (format_ == Format::kBinarySi && exponent_ >= 0 && CompareMagnitude(digits_, exponent_, "1024", 0) >= 0) {
    // Binary values are capped at 2^63-1 when parsed, so they fit.
    std::optional<uint64_t> magnitude = RoundedMagnitude(digits_, exponent_);
    if (magnitude) {
      static constexpr std::string_view kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
      uint64_t m = *magnitude;
      size_t power = 0;
      while (power + 1 < std::size(kBinary) && m % 1024 == 0) {
        m /= 1024;
        ++power;
      }
      return out + std::to_string(m) + std::string(kBinary[power]);
    }
  }

  // Decimal: make the exponent a multiple of three, as large as it can be
  // without fractional digits.
  std::string digits = digits_;
  int64_t exponent = exponent_;
  int64_t down = ((exponent % 3) + 3) % 3;
  digits.append(size_t(down), '0');
  exponent -= down;
  out += digits;
  if (format_ == Format::kDecimalExponent) {
    if (exponent != 0) out += fmt::format("e{}", exponent);
    return out;
  }
  // Beyond exa there is no decimal suffix: keep the number in exa.
  if (exponent > 18) {
    out.append(size_t(exponent - 18), '0');
    exponent = 18;
  }
  switch (exponent) {
    case -9:
      return out + "n";
    case -6:
      return out + "u";
    case -3:
      return out + "m";
    case 3:
      return out + "k";
    case 6:
      return out + "M";
    case 9:
      return out + "G";
    case 12:
      return out + "T";
    case 15:
      return out + "P";
    case 18:
      return out + "E";
    default:
      return out;
  }
}

std::optional<int64_t> Quantity::AsInt64() const {
  if (digits_.empty()) return 0;
  if (exponent_ < 0) return std::nullopt;
  std::optional<uint64_t> magnitude = RoundedMagnitude(digits_, exponent_);
  if (!magnitude) return std::nullopt;
  return SignedFromMagnitude(negative_, *magnitude);
}

std::optional<int64_t> Quantity::ScaledValue(int scale) const {
  if (digits_.empty()) return 0;
  std::optional<uint64_t> magnitude = RoundedMagnitude(digits_, exponent_ - scale);
  if (!magnitude) return std::nullopt;
  return SignedFromMagnitude(negative_, *magnitude);
}

std::strong_ordering Quantity::operator<=>(const Quantity& other) const {
  int a = Sign();
  int b = other.Sign();
  if (a != b) return a <=> b;
  std::strong_ordering m = CompareMagnitude(digits_, exponent_, other.digits_, other.exponent_);
  if (a >= 0) return m;
  return 0 <=> m;
}

}  // namespace orbika::kube
