// The report box's text rules: its title from the program's file name, and
// the full stop after its message.

#include <gtest/gtest.h>

#include "windows/ApplicationTitle.h"
#include "windows/FullStop.h"

namespace {

// The name is cut at its first dot before any letter is lowered, so "my.chat.client" gives "my"
// and ".hidden" gives nothing. The first character stays as it is: "client" gains no capital, and
// in "접속Client" it is 접, so the C is lowered with the rest.
TEST(ApplicationTitle, FileNameUpToItsFirstDotWithTheRestLowered) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"Client", "Client"},
      {"/usr/local/bin/Client", "Client"},
      {"CLIENT.EXE", "Client"},
      {"C:/Program Files/SERVER.EXE", "Server"},
      {"client", "client"},
      {"my.chat.client", "my"},
      {"./bin/ChatClient.debug", "Chatclient"},
      {"/opt/접속Client", "접속client"},
      {"", ""},
      {".hidden", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(windows::applicationTitle(c.path), c.expected) << c.path;
}

// The rule goes by byte value, not by punctuation: a slash (0x2F), digits, "?" and the lead bytes
// of Korean are above the dot (0x2E) and gain one, while a line feed, space, comma and dash are
// below it and do not.
TEST(FullStop, AddedWhenTheLastCharacterIsAboveTheDot) {
  struct Case {
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"Not Connected", "Not Connected."},
      {"Connection Closed Gracefully.", "Connection Closed Gracefully."},
      {"Socket Error # 10061\r\nConnection refused.", "Socket Error # 10061\r\nConnection refused."},
      {"Socket Error # 12345\r\n", "Socket Error # 12345\r\n"},
      {"", ""},
      {"ends with a comma,", "ends with a comma,"},
      {"ends with a dash-", "ends with a dash-"},
      {"ends with a space ", "ends with a space "},
      {"ends with a slash/", "ends with a slash/."},
      {"ends with a digit 7", "ends with a digit 7."},
      {"ends with Korean 접속", "ends with Korean 접속."},
      {"question?", "question?."},
  };
  for (const Case& c : cases) EXPECT_EQ(windows::withFullStop(c.message), c.expected) << c.message;
}

}  // namespace
