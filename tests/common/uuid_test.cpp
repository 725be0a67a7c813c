// Identifiers as clients and the database write them.
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tamberlo {
namespace {

TEST(Uuid, ParseAndPrint) {
  const std::string canonical = "0123abcd-4567-89ef-0a1b-2c3d4e5f6789";
  const std::vector<std::pair<std::string, bool>> cases = {
      {canonical, true},
      {"0123ABCD-4567-89EF-0A1B-2C3D4E5F6789", true}, // capitals
      {"0123abcd456789ef0a1b2c3d4e5f6789", true},     // no separators
      {"0123abcd_4567_89ef_0a1b_2c3d4e5f6789", true}, // separators are not read
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f678", false}, // one digit short
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f67890", false},
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f678g", false}, // not a hexadecimal digit
      {"-0123abcd4567-89ef-0a1b-2c3d4e5f6789", false}, // a dash where a digit is
      {"0123abcd456789ef0a1b2c3d4e5f678", false},
      {"", false},
  };
  for (const auto &[text, valid] : cases) {
    const auto got = Uuid::parse(text);
    ASSERT_EQ(got.has_value(), valid) << text;
    if (valid) {
      EXPECT_EQ(got->toString(), canonical) << text;
    }
  }
}

} // namespace
} // namespace tamberlo
