/*
 * Runs two tables of timestamps through parseTimestamp, each row naming the text form it is read
 * under. Rows of the first table must parse, and the result goes through formatTimestamp, so zone
 * shift, date carry and fraction are all compared as one UTC text. Rows of the second table must
 * give an empty result. Both tables use the constants R and S, and every failure message carries
 * the input text, which tells the rows apart.
 */
#include "common/text/rfc3339.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

struct Parsed {
  const char* text;
  TimeForm form;
  // Seldom equal to the input: the offset is taken off, trailing zeros of the fraction are dropped
  // and digits past the ninth are cut.
  const char* utc;  // formatted result
};

class ParsesTo : public testing::TestWithParam<Parsed> {};

TEST_P(ParsesTo, InstantInUtc) {
  const Parsed& c = GetParam();
  auto t = parseTimestamp(c.text, c.form);
  // An ASSERT, not an EXPECT: it ends the case here, so the next line never dereferences an empty
  // optional.
  ASSERT_TRUE(t.has_value()) << c.text;
  // The formatter takes part in the comparison, so a failing row can come from either function.
  // timefmt_test.cpp tests the formatter alone.
  EXPECT_EQ(formatTimestamp(*t), c.utc) << c.text;
}

constexpr auto R = TimeForm::Rfc3339;
constexpr auto S = TimeForm::Suricata;

INSTANTIATE_TEST_SUITE_P(
    Forms, ParsesTo,
    testing::Values(
        // The filter log's own form.
        Parsed{"2024-05-01T13:45:10.120+02:00", R, "2024-05-01T11:45:10.12Z"},
        Parsed{"2024-05-01T13:45:11Z", R, "2024-05-01T13:45:11Z"},
        Parsed{"2024-05-01T23:30:00.000000500-01:00", R, "2024-05-02T00:30:00.0000005Z"},
        Parsed{"2024-05-01T13:45:10.1234567891234Z", R, "2024-05-01T13:45:10.123456789Z"},
        Parsed{"2024-05-01T13:45:10.000000000Z", R, "2024-05-01T13:45:10Z"},
        Parsed{"2024-05-01T13:45:10.5+23:59", R, "2024-04-30T13:46:10.5Z"},
        Parsed{"2024-01-01T00:30:00+01:00", R, "2023-12-31T23:30:00Z"},
        Parsed{"2024-12-31T23:59:59.999999999-00:01", R, "2025-01-01T00:00:59.999999999Z"},
        Parsed{"2024-02-29T00:00:00Z", R, "2024-02-29T00:00:00Z"},
        Parsed{"2000-02-29T12:00:00Z", R, "2000-02-29T12:00:00Z"},
        Parsed{"1970-01-01T00:00:00Z", R, "1970-01-01T00:00:00Z"},
        Parsed{"1969-12-31T23:59:59.5Z", R, "1969-12-31T23:59:59.5Z"},
        Parsed{"0000-01-01T00:00:00Z", R, "0000-01-01T00:00:00Z"},
        Parsed{"9999-12-31T23:59:59Z", R, "9999-12-31T23:59:59Z"},
        // Suricata's EVE form.
        Parsed{"2024-05-01T13:45:10.123456+0200", S, "2024-05-01T11:45:10.123456Z"},
        Parsed{"2024-05-01T13:45:10.500000-0130", S, "2024-05-01T15:15:10.5Z"},
        Parsed{"2024-05-01T13:45:10+0000", S, "2024-05-01T13:45:10Z"},
        Parsed{"2024-05-01T13:45:10.123400+0200", S, "2024-05-01T11:45:10.1234Z"},
        Parsed{"2024-05-01T13:45:10,25+0000", S, "2024-05-01T13:45:10.25Z"},
        Parsed{"2024-05-01T3:45:10+0000", S, "2024-05-01T03:45:10Z"},
        Parsed{"2024-05-01T03:45:10.0000000019999+0000", S, "2024-05-01T03:45:10.000000001Z"}));

// Has no expected text, since the only result looked for is an empty one.
struct Refused {
  const char* text;
  TimeForm form;
};

class Refuses : public testing::TestWithParam<Refused> {};

TEST_P(Refuses, Nothing) {
  const Refused& c = GetParam();
  // The parser gives no reason for a refusal, so a row tests its rule only as long as the rest of
  // its text is valid. Keep new rows to one defect.
  EXPECT_FALSE(parseTimestamp(c.text, c.form).has_value()) << c.text;
}

// Several rows are refused only because of the form they are paired with: the one-digit hour, the
// comma before the fraction and the offset without a colon all appear as valid S rows in the table
// above. The February rows pin the century rule: 1900 divides by 100 but not by 400 and has no
// 29th, while 2000 is accepted above.
INSTANTIATE_TEST_SUITE_P(
    Forms, Refuses,
    testing::Values(Refused{"", R}, Refused{"", S}, Refused{"-", R}, Refused{"-", S},
                    // Zone forms.
                    Refused{"2024-05-01T13:45:10.120+0200", R},      // offset without colon
                    Refused{"2024-05-01T13:45:10.120", R},           // no zone
                    Refused{"2024-05-01T13:45:10z", R},              // lower-case z
                    Refused{"2024-05-01T13:45:10+02", R},            // offset hours only
                    Refused{"2024-05-01T13:45:10+2:00", R},          // one-digit offset hour
                    Refused{"2024-05-01T13:45:10+24:00", R},         // offset hour out of range
                    Refused{"2024-05-01T13:45:10+02:60", R},         // offset minute out of range
                    Refused{"2024-05-01T13:45:10.123456Z", S},       // Z in the EVE form
                    Refused{"2024-05-01T13:45:10.123456+02:00", S},  // colon offset in the EVE form
                    Refused{"2024-05-01T13:45:10.123456", S},        // no zone
                    Refused{"2024-05-01T13:45:10+020", S},           // short offset
                    // Separators.
                    Refused{"2024-05-01 13:45:10Z", R},  // space instead of T
                    Refused{"2024-05-01t13:45:10Z", R},  // lower-case t
                    Refused{"2024-05-01t13:45:10+0000", S},
                    Refused{"2024-05-01T13:45:10,5Z", R},  // comma only in the EVE form
                    Refused{"2024-05-01T13:45:10.Z", R},   // point without digits
                    Refused{"2024-05-01T13:45:10.+0000", S}, Refused{"2024/05/01T13:45:10Z", R},
                    // Field widths.
                    Refused{"2024-05-01T3:45:10Z", R},  // one-digit hour only in the EVE form
                    Refused{"2024-5-01T13:45:10Z", R}, Refused{"24-05-01T13:45:10Z", R},
                    Refused{"2024-05-01T13:5:10Z", R}, Refused{"2024-05-01T13:45:1Z", R},
                    Refused{"2024-05-01T123:45:10+0000", S},
                    // Calendar and clock ranges.
                    Refused{"2024-02-30T00:00:00Z", R}, Refused{"2023-02-29T00:00:00Z", R},
                    Refused{"1900-02-29T00:00:00Z", R}, Refused{"2023-02-29T00:00:00+0000", S},
                    Refused{"2024-04-31T00:00:00Z", R}, Refused{"2024-00-10T00:00:00Z", R},
                    Refused{"2024-13-10T00:00:00Z", R}, Refused{"2024-05-00T00:00:00Z", R},
                    Refused{"2024-05-32T00:00:00Z", R}, Refused{"2024-05-01T24:00:00Z", R},
                    Refused{"2024-05-01T24:00:00+0000", S}, Refused{"2024-05-01T13:60:00Z", R},
                    Refused{"2024-05-01T13:45:60Z", R},  // no leap second
                    // Anything after the zone.
                    Refused{"2024-05-01T13:45:10Z ", R}, Refused{"2024-05-01T13:45:10ZZ", R},
                    Refused{"2024-05-01T13:45:10+02:00x", R},
                    Refused{"2024-05-01T13:45:10+02000", S}, Refused{" 2024-05-01T13:45:10Z", R}));

}  // namespace
}  // namespace agent
