# Writes a C++ source that carries the migration files as raw string literals.
# Invoked at build time: cmake -DOUT=<file.cpp> -DFILES=<a|b|...> -P embed_migrations.cmake
string(REPLACE "|" ";" files "${FILES}")
set(body "")
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" sql)
  string(FIND "${sql}" ")tamberlo_sql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw string delimiter")
  endif()
  string(APPEND body "    {\"${name}\", R\"tamberlo_sql(${sql})tamberlo_sql\"},\n")
endforeach()
set(text "// Generated from src/db/migrations at build time; do not edit.
#include \"db/migrations_embedded.h\"

namespace tamberlo::db::detail {
namespace {
constexpr EmbeddedFile kFiles[] = {
${body}};
} // namespace

std::span<const EmbeddedFile> embeddedMigrationFiles() { return kFiles; }

} // namespace tamberlo::db::detail
")
# Rewrite only on change so dependants are not rebuilt needlessly.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
