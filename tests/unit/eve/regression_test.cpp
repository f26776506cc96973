// Inputs the fuzz targets (fuzz/) found to break a promise, kept so the fault stays fixed.

#include <gtest/gtest.h>

#include <string>

#include "common/eve/suricata.h"
#include "common/text/rfc3339.h"
#include "common/text/timefmt.h"

namespace agent {
namespace {

// An offset could carry an instant past the four-digit years: it was written as
// "10000-01-01T00:00:59Z" or "-0001-12-31T23:59:00Z", which is no RFC 3339 time and which
// the event's own reader refused. Such a time now counts as unusable, like any other.
TEST(TimestampRegression, InstantsBeyondFourDigitYearsAreRefused) {
  struct Case {
    const char* text;
    TimeForm form;
    bool accepted;
  };
  const Case cases[] = {
      {"9999-12-31T23:59:59-00:01", TimeForm::Rfc3339, false},
      {"9999-12-31T23:01:00-23:59", TimeForm::Rfc3339, false},
      {"0000-01-01T00:00:00+00:01", TimeForm::Rfc3339, false},
      {"0000-01-01T00:59:59.999999999+01:00", TimeForm::Rfc3339, false},
      {"9999-12-31T23:59:59-0001", TimeForm::Suricata, false},
      {"0000-01-01T0:00:00+0001", TimeForm::Suricata, false},
      // The edges themselves stay.
      {"0000-01-01T01:00:00+01:00", TimeForm::Rfc3339, true},
      {"9999-12-31T22:59:59.999999999-01:00", TimeForm::Rfc3339, true},
      {"0000-01-01T00:00:00+0000", TimeForm::Suricata, true},
      {"9999-12-31T23:59:59.999999999+0000", TimeForm::Suricata, true},
  };
  for (const Case& c : cases) {
    std::optional<UtcTime> t = parseTimestamp(c.text, c.form);
    ASSERT_EQ(t.has_value(), c.accepted) << c.text;
    if (!t) continue;
    // What is accepted is written in a form that reads back as the same instant.
    std::string written = formatTimestamp(*t);
    EXPECT_EQ(parseTimestamp(written, TimeForm::Rfc3339), t) << c.text << " -> " << written;
  }
}

TEST(TimestampRegression, AlertTimeBeyondFourDigitYearsBecomesTheCurrentTime) {
  std::string ts = suricataTimestampToRFC3339Nano("9999-12-31T23:59:59.5-2359");
  ASSERT_TRUE(parseTimestamp(ts, TimeForm::Rfc3339).has_value()) << ts;
  EXPECT_FALSE(ts.starts_with("10000")) << ts;
}

}  // namespace
}  // namespace agent
