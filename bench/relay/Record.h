#pragma once

// One scenario's figures against one target, in the order they were set,
// written as one flat JSON object.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace bench {

// A figure: a number, a flag, a text, raw JSON (a list), or missing (null).
struct Raw {
  std::string json;
};
using Value = std::variant<std::monostate, double, std::int64_t, bool, std::string, Raw>;

class Record {
 public:
  explicit Record(std::string scenario) { set("scenario", std::move(scenario)); }

  Record& set(const std::string& key, Value value);
  // A number that may not have been measured (null then).
  Record& setOptional(const std::string& key, std::optional<double> value);

  const Value* find(const std::string& key) const;
  const std::vector<std::pair<std::string, Value>>& fields() const noexcept { return fields_; }

  std::string json() const;

 private:
  std::vector<std::pair<std::string, Value>> fields_;
};

std::string jsonString(const std::string& text);

}  // namespace bench
