// The migration files compiled into the program (generated source).
#pragma once

#include <span>
#include <string_view>

namespace tamberlo::db::detail {

struct EmbeddedFile {
  std::string_view name; // "0002_core_library.up.sql"
  std::string_view text;
};

std::span<const EmbeddedFile> embeddedMigrationFiles();

} // namespace tamberlo::db::detail
