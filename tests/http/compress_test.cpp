// Content codings: what a client's Accept-Encoding takes.
#include "http/compress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::http {
namespace {

TEST(AcceptsEncoding, Table) {
  struct Case {
    std::string header, coding;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "gzip", false},
      {"gzip, deflate, br", "br", true},
      {"GZIP", "gzip", true},
      {"gzip;q=0", "gzip", false},
      {"gzip; q=0.000", "gzip", false},
      {"gzip;q=0.001", "gzip", true},
      {"*", "br", true},
      {"*;q=0, gzip", "br", false},
      {"br;q=0, *", "br", false},
      {"identity", "gzip", false},
      {"xgzip, gzipx", "gzip", false},
      // Identity is taken unless refused.
      {"", "identity", true},
      {"gzip", "identity", true},
      {"identity;q=0, gzip", "identity", false},
      {"*;q=0", "identity", false},
      {"*;q=0, Identity", "identity", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(acceptsEncoding(c.header, c.coding), c.want) << c.header << " / " << c.coding;
}

} // namespace
} // namespace tamberlo::http
