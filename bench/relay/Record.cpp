/*
 * Keeps named values in the order they were first set and writes them as one JSON object on a
 * single line. set and setOptional fill the list, and json walks it, picking the text form by the
 * type each value holds.
 */
#include "bench/relay/Record.h"

#include <cmath>
#include <cstdio>

namespace bench {
namespace {

std::string jsonNumber(double value) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char text[64];
  // Six significant digits: 1234567.0 becomes 1.23457e+06, while 64-bit integers are written in
  // full.
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string jsonValue(const Value& value) {
  struct Writer {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(double v) const { return jsonNumber(v); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return jsonString(v); }
    // Inserted unescaped, so it must already be valid JSON.
    std::string operator()(const Raw& v) const { return v.json; }
  };
  return std::visit(Writer{}, value);
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and turn
    // into spaces.
    if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out + "\"";
}

Record& Record::set(const std::string& key, Value value) {
  for (auto& [name, old] : fields_) {
    if (name == key) {
      // Overwriting keeps the field's original place, and keys stay unique.
      old = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(key, std::move(value));
  return *this;
}

Record& Record::setOptional(const std::string& key, std::optional<double> value) {
  if (value) return set(key, *value);
  // The key is kept with null, so an absent measurement still shows in the output.
  return set(key, std::monostate{});
}

const Value* Record::find(const std::string& key) const {
  for (const auto& [name, value] : fields_) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string Record::json() const {
  std::string out = "{";
  for (const auto& [name, value] : fields_) {
    if (out.size() > 1) out += ", ";
    out += jsonString(name) + ": " + jsonValue(value);
  }
  return out + "}";
}

}  // namespace bench
