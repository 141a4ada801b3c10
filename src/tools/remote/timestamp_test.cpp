#include "tools/remote/timestamp.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tools::remote {
namespace {

struct Dated {
  Timestamp At;
  std::optional<Timestamp> Maybe;
  static constexpr auto kFields =
      std::make_tuple(json::Field("at", &Dated::At), json::Field("maybe", &Dated::Maybe));
};

TEST(TimestampTest, RoundTripsRFC3339) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2024-01-02T03:04:05.120000000+03:00", "2024-01-02T03:04:05.12+03:00"},
      {"1999-12-31t22:00:00.5z", "1999-12-31T22:00:00.5Z"},
      {"2024-01-01T00:30:00-01:30", "2024-01-01T00:30:00-01:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().What();
    EXPECT_EQ(FormatRFC3339(*t), c.out);
  }
  // The same instant in two zones.
  auto a = ParseRFC3339("2024-01-02T03:00:00+03:00"), b = ParseRFC3339("2024-01-02T00:00:00Z");
  EXPECT_EQ(a->seconds, b->seconds);
}

TEST(TimestampTest, RefusesOtherForms) {
  for (std::string bad : {"2024-01-02 03:04:05Z", "2024-01-02T03:04:05", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0300",
                          "2024-01-02T03:04:05.1234567890Z", "1717171717"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

TEST(TimestampTest, JsonNullKeepsTheValueAndBadTextFails) {
  auto d = json::Unmarshal<Dated>(R"({"at":null,"maybe":"2024-05-06T07:08:09Z"})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->At.IsZero());
  ASSERT_TRUE(d->Maybe);
  EXPECT_EQ(json::Marshal(*d).value(), R"({"at":"0001-01-01T00:00:00Z","maybe":"2024-05-06T07:08:09Z"})");
  EXPECT_FALSE(json::Unmarshal<Dated>(R"({"at":"06.05.2024"})"));
  EXPECT_FALSE(json::Unmarshal<Dated>(R"({"at":12})"));
}

}  // namespace
}  // namespace tools::remote
