#pragma once

// A report sink for tests (net::Report): keeps every line it is given, from
// any thread, for the test to read.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class ReportedLines {
 public:
  // The sink; this object has to outlive whatever it is given to.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Every line, each ended by "\n", for a failure's message.
  std::string text() const {
    std::string all;
    for (const std::string& line : lines()) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support
