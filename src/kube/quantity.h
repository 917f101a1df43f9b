#pragma once
// Resource quantities ("500m", "1536Mi", "1e3"): exact fixed-point numbers with
// the textual form the control plane reads and writes.
//
// Parse accepts the full grammar (sign, digits with an optional decimal point,
// then a binary suffix Ki..Ei, a decimal suffix n u m "" k M G T P E, or a
// decimal exponent e<int>/E<int>). The value is kept exactly, with arbitrary
// size, except that
//   - non-zero values are rounded away from zero to a whole nano-unit (1e-9);
//   - values written with a binary suffix are capped at 2^63-1 in magnitude.
// A quantity remembers the kind of suffix it was written with and String()
// prints it back in canonical form in that kind: the largest suffix or
// exponent that needs no fractional digits, no '+' sign. A binary quantity that
// is not a whole number of bytes, or below 1024 in magnitude, is printed with
// decimal suffixes ("0.5Ki" -> "512", "1.1Ki" -> "1126400m").

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::kube {

class Quantity {
 public:
  enum class Format {
    kDecimalSi,        // n u m "" k M G T P E
    kBinarySi,         // Ki Mi Gi Ti Pi Ei
    kDecimalExponent,  // e3, E-6
  };

  // Zero, decimal format.
  Quantity() = default;

  // Parses the textual form exactly; errors carry the texts the control plane uses:
  //   "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"
  //   "unable to parse quantity's suffix"
  static util::Result<Quantity> Parse(std::string_view text);

  // Parses a quantity as it may appear in JSON or on a command line: blanks
  // around it are ignored, surrounding double quotes are removed (blanks inside
  // them ignored too), and the bare word null gives a zero quantity.
  static util::Result<Quantity> ParseLoose(std::string_view text);

  // A whole number, decimal format.
  static Quantity FromInt64(int64_t value);

  // Canonical text ("0" for zero).
  std::string String() const;

  Format format() const { return format_; }
  bool IsZero() const { return digits_.empty(); }
  // -1, 0 or 1.
  int Sign() const { return digits_.empty() ? 0 : (negative_ ? -1 : 1); }

  // The value as a whole number when it is one and fits in 64 bits.
  std::optional<int64_t> AsInt64() const;
  // The value in units of 10^scale, rounded away from zero to a whole number
  // (Value: scale 0; MilliValue: scale -3); nullopt when it does not fit in 64 bits.
  std::optional<int64_t> ScaledValue(int scale) const;
  std::optional<int64_t> Value() const { return ScaledValue(0); }
  std::optional<int64_t> MilliValue() const { return ScaledValue(-3); }

  // Numeric comparison; the format plays no part.
  std::strong_ordering operator<=>(const Quantity& other) const;
  bool operator==(const Quantity& other) const { return (*this <=> other) == 0; }

 private:
  // value = (negative_ ? -1 : 1) * digits_ * 10^exponent_, where digits_ has
  // no leading or trailing zeros (empty for zero).
  bool negative_ = false;
  std::string digits_;
  int64_t exponent_ = 0;
  Format format_ = Format::kDecimalSi;
};

}  // namespace orbika::kube
