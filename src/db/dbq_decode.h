// Text-format column decoding and argument encoding for the query layer
// (internal to dbq). Sessions run in UTC with ISO dates and hex bytea.
#pragma once

#include "common/error.h"
#include "common/time.h"
#include "common/uuid.h"
#include "db/db.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::dbq::detail {

Status decode(std::string_view text, Uuid &out);
Status decode(std::string_view text, std::string &out);
Status decode(std::string_view text, std::int32_t &out);
Status decode(std::string_view text, std::int64_t &out);
Status decode(std::string_view text, bool &out);
Status decode(std::string_view text, Timestamp &out);
Status decode(std::string_view text, Date &out);
Status decode(std::string_view text, std::vector<std::uint8_t> &out);

// A column that must not be NULL.
template <typename T> Status scanColumn(const db::Rows &rows, int row, int col, T &out) {
  if (rows.isNull(row, col))
    return fail("cannot scan NULL into a non-optional value");
  return decode(rows.text(row, col), out);
}

template <typename T>
Status scanColumn(const db::Rows &rows, int row, int col, std::optional<T> &out) {
  if (rows.isNull(row, col)) {
    out.reset();
    return {};
  }
  T value{};
  if (auto st = decode(rows.text(row, col), value); !st)
    return st;
  out = std::move(value);
  return {};
}

// Decodes consecutive columns starting at `first` into the given fields.
template <typename... Fields>
Status scanColumns(const db::Rows &rows, int row, int first, Fields &...fields) {
  if (rows.columns() < first + static_cast<int>(sizeof...(Fields)))
    return fail("result has " + std::to_string(rows.columns()) + " columns, want " +
                std::to_string(first + sizeof...(Fields)));
  Status st;
  int col = first;
  auto one = [&](auto &field) {
    if (!st)
      return;
    if (auto s = scanColumn(rows, row, col, field); !s)
      st = fail(std::move(s.error()).wrap("can't scan column " + std::to_string(col)));
    ++col;
  };
  (one(fields), ...);
  return st;
}

std::string encodeDate(const Date &date);
db::Arg dateArg(const std::optional<Date> &date);
// A uuid[] literal: {a,b,...}.
std::string encodeUuidArray(std::span<const Uuid> ids);

} // namespace tamberlo::dbq::detail
