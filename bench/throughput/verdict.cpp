/*
 * Compares one case's figures with fixed limits and renders the outcome as text. judge picks the
 * checks by batch size and mode, and each check carries its own status and a text already holding
 * both limit and figure. describe only joins those texts and adds the outcome word, so it needs no
 * knowledge of the limits. Nothing here is measured or stored between calls.
 */
#include "throughput/verdict.h"

#include <fmt/core.h>

namespace agent::bench {

namespace {

// These limits are also formatted into the check texts, so changing one changes the printed line
// that the tests compare word for word.
constexpr double kFloorMultiple = 2.0;
constexpr double kMaxSpread = 1.3;
constexpr double kMaxPeakMiB = 16.0;
constexpr double kSlowLinesPerSecond = 30'000;
constexpr double kFilterLogReferenceMicros = 1.5;
constexpr double kEveReferenceMicros = 0.6;

Status metIf(bool met) {
  return met ? Status::kMet : Status::kMissed;
}

// CPU per line at most kFloorMultiple times the sum of the floors; not judged when one of
// them was not measured.
Check floorsCheck(const CaseFigures& f, bool withPosting) {
  // Names each floor that is absent, so two zeros give "no read floor, no posting floor". Without
  // posting, a zero posting floor is ignored.
  std::string absent;
  if (f.readFloor <= 0) absent = "no read floor";
  if (withPosting && f.postFloor <= 0) {
    absent += absent.empty() ? "no posting floor" : ", no posting floor";
  }
  if (!absent.empty()) {
    std::string text = withPosting ? fmt::format("<= {}x (read + posting floors)", kFloorMultiple)
                                   : fmt::format("<= {}x read-and-find floor", kFloorMultiple);
    return {Check::kFloors, Status::kNotJudged, text, absent};
  }
  if (!withPosting) {
    const double limit = kFloorMultiple * f.readFloor;
    return {Check::kFloors, metIf(f.microsPerLine <= limit),
            fmt::format("<= {}x read-and-find floor ({:.3f} us/line): {:.3f}", kFloorMultiple,
                        limit, f.microsPerLine)};
  }
  // Floors of 0.25 and 0.5 give a limit of 2 x 0.75 = 1.5 us/line; 1.5 itself is met and 1.51 is
  // missed.
  const double limit = kFloorMultiple * (f.readFloor + f.postFloor);
  return {Check::kFloors, metIf(f.microsPerLine <= limit),
          fmt::format("<= {}x (read {:.3f} + posting {:.3f} floors) = {:.3f} us/line: {:.3f}",
                      kFloorMultiple, f.readFloor, f.postFloor, limit, f.microsPerLine)};
}

Check memoryCheck(const CaseFigures& f) {
  // Strictly below the limit: a peak of exactly 16 MiB is a miss.
  return {Check::kMemory, metIf(f.peakMiB < kMaxPeakMiB),
          fmt::format("< {} MiB ({:.1f})", kMaxPeakMiB, f.peakMiB)};
}

std::string reference(const CaseFigures& f, double micros) {
  return fmt::format("(reference machine: <= {} us/line; here {:.3f})", micros, f.microsPerLine);
}

}  // namespace

std::optional<Verdict> judge(const CaseFigures& f) {
  // Any other batch size ends here, before the mode is looked at, so even lost lines bring no
  // verdict for it.
  if (f.batch != kDefaultBatchSize) return std::nullopt;
  Verdict v;
  if (f.mode == "filterlog") {
    v.checks.push_back(floorsCheck(f, true));
    // One run always has a max/min of 1, which would pass without showing anything, so the check
    // is left out.
    if (f.runs > 1) {
      v.checks.push_back({Check::kSpread, metIf(f.spread < kMaxSpread),
                          fmt::format("max/min < {} ({:.2f})", kMaxSpread, f.spread)});
    }
    v.checks.push_back(memoryCheck(f));
    v.beside = reference(f, kFilterLogReferenceMicros);
  } else if (f.mode == "eve") {
    v.checks.push_back(floorsCheck(f, false));
    v.checks.push_back(memoryCheck(f));
    v.beside = reference(f, kEveReferenceMicros);
  } else if (f.mode == "filterlog-slow") {
    v.checks.push_back(
        {Check::kRate, metIf(f.linesPerSecond >= kSlowLinesPerSecond),
         fmt::format(">= {:.0f} lines/s ({:.0f})", kSlowLinesPerSecond, f.linesPerSecond)});
  } else {
    // Modes are compared whole, so filterlog-gzip ends up here despite its prefix.
    return std::nullopt;
  }
  // Added only when lines were lost, so a delivery check is never seen as met; its absence means
  // nothing was missing.
  if (f.missing > 0) {
    v.checks.push_back({Check::kDelivery, Status::kMissed, fmt::format("{} lines", f.missing)});
  }
  return v;
}

std::string describe(const Verdict& v) {
  std::string text;
  for (const Check& c : v.checks) {
    if (!text.empty()) text += ", ";
    text += c.text;
    switch (c.status) {
      case Status::kMet:
        text += " met";
        break;
      case Status::kMissed:
        // Lost lines read "3 lines MISSING", which keeps them distinct from a target that was
        // MISSED.
        text += c.kind == Check::kDelivery ? " MISSING" : " MISSED";
        break;
      case Status::kNotJudged:
        text += " not judged (" + c.missing + ")";
        break;
    }
  }
  if (!v.beside.empty()) text += " " + v.beside;
  return text;
}

}  // namespace agent::bench
