#pragma once

// A display name that no X server serves here, as a stale DISPLAY names
// one: the socket and the lock file of its number are both missing.

#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace testing_support {

inline std::string unusedDisplay() {
  for (int number = 99; number < 999; ++number) {
    const std::string n = std::to_string(number);
    struct stat info{};
    if (::stat(("/tmp/.X11-unix/X" + n).c_str(), &info) != 0 && ::stat(("/tmp/.X" + n + "-lock").c_str(), &info) != 0)
      return ":" + n;
  }
  throw std::runtime_error("every display number is taken");
}

}  // namespace testing_support
