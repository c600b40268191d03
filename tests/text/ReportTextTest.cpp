// The report box's text rules: its title from the program's file name, the
// full stop after its message, and its text as one line on stderr.

#include <gtest/gtest.h>

#include "text/ApplicationTitle.h"
#include "text/FullStop.h"
#include "text/OneLine.h"

namespace {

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
  for (const Case& c : cases) EXPECT_EQ(text::applicationTitle(c.path), c.expected) << c.path;
}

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
  for (const Case& c : cases) EXPECT_EQ(text::withFullStop(c.message), c.expected) << c.message;
}

// stderr and the journal get each error as one line; the box keeps its lines.
TEST(OneLine, EveryRunOfLineBreaksBecomesAColonAndASpace) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"Socket Error # 10061\r\nConnection refused.", "Socket Error # 10061: Connection refused."},
      {"Socket Error # 12345\r\n", "Socket Error # 12345"},  // no sentence: no ": " left dangling
      {"Could not bind socket. Address and port are already in use.",
       "Could not bind socket. Address and port are already in use."},
      {"first\n\nsecond\rthird", "first: second: third"},
      {"접속\r\n안녕", "접속: 안녕"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::oneLine(c.text), c.line) << c.text;
}

}  // namespace
