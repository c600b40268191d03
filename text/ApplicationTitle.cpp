/*
 * Cuts a program path down to its title: the folder goes first, so that dots in folder names do
 * not count, then everything from the name's first dot, and last the capitals after the first
 * whole character are lowered.
 */
#include "text/ApplicationTitle.h"

#include "text/Utf8.h"

namespace text {
namespace {

using text::isUtf8ContinuationByte;

// Where the character that starts at `start` ends.
std::size_t endOfCharacter(std::string_view text, std::size_t start) {
  std::size_t end = start + 1;
  while (end < text.size() && isUtf8ContinuationByte(static_cast<unsigned char>(text[end]))) ++end;
  return end;
}

std::string_view fileNameOf(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string applicationTitle(std::string_view programPath) {
  std::string_view name = fileNameOf(programPath);
  name = name.substr(0, name.find('.'));
  if (name.empty()) return {};
  std::string title(name);
  // Starts after the whole first character: at byte 1 for "CLIENT", at byte 3 for "접속CHAT".
  for (std::size_t i = endOfCharacter(name, 0); i < title.size(); ++i)
    if (title[i] >= 'A' && title[i] <= 'Z') title[i] = static_cast<char>(title[i] - 'A' + 'a');
  return title;
}

}  // namespace text
