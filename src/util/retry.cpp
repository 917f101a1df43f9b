/*
 * Works out the pause after a failed attempt and draws the random number that can vary it.
 */
#include "util/retry.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace orbika::util {

RetryWait Backoff::After(int failed_attempt, double random) const {
  const double cap_us = static_cast<double>(cap.count());
  double wait = static_cast<double>(first.count());
  // Growth stops once the cap is reached: first 100, factor 2 and cap 300 go 100, 200, 400, then
  // are cut to 300.
  for (int i = 1; i < failed_attempt && wait < cap_us; ++i) wait *= factor;
  wait = std::min(wait, cap_us);
  switch (jitter) {
    case Jitter::kNone:
      break;
    case Jitter::kScaled:
      wait *= 0.5 + random;
      break;
    case Jitter::kFull:
      wait *= random;
      break;
    case Jitter::kTenth:
      wait += wait / 10 * random;
      break;
  }
  // A cap near the largest wait cannot be held exactly as a double.
  if (wait >= cap_us) return cap;
  // At least 1, so a zero resolution cannot lead to a division by zero.
  const double step = static_cast<double>(std::max<RetryWait::rep>(1, resolution.count()));
  return RetryWait(static_cast<RetryWait::rep>(std::floor(wait / step) * step));
}

double UniformRandom() {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace orbika::util
