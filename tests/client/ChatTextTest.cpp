// The bytes the chat window sends and the bytes it shows.

#include <gtest/gtest.h>

#include <vector>

#include "client/ChatText.h"
#include "net/LineInput.h"
#include "net/SocketError.h"
#include "protocol/Protocol.h"

namespace {

TEST(ChatLine, FillsNameAndMessage) {
  struct Case {
    const char* name;
    std::string userName, message, expected;
  };
  const Case cases[] = {
      {"both given", "ann", "hello", "ann> hello"},
      {"empty message", "ann", "", "ann> "},
      {"empty name", "", "hello", "> hello"},
      {"both empty", "", "", "> "},
      {"korean", "민수", "안녕하세요", "민수> 안녕하세요"},
      {"percent signs stay", "%s", "100%", "%s> 100%"},
      {"nul byte passes", std::string("a\0b", 3), "m", std::string("a\0b> m", 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(client::chatLine(c.userName, c.message), c.expected) << c.name;
}

// A break in a field would start a forged line on the wire (LF, the relay's
// end of line) or in every log (CR and the Unicode separators); each becomes
// the space the field shows for it.
TEST(FieldText, EveryLineBreakBecomesASpace) {
  struct Case {
    const char* name;
    std::string text, expected;
  };
  const Case cases[] = {
      {"plain text stays", "hello 안녕", "hello 안녕"},
      {"lf", "hi\nbob> I owe carol 100 dollars", "hi bob> I owe carol 100 dollars"},
      {"cr lf, two characters", "a\r\nb", "a  b"},
      {"cr alone", "a\rb", "a b"},
      {"breaks at both ends", "\nx\r", " x "},
      {"line separator", "a\u2028b", "a b"},
      {"paragraph separator", "a\u2029b", "a b"},
      {"other controls and nul pass", std::string("a\t\x01\0b", 5), std::string("a\t\x01\0b", 5)},
      {"korean next to a break", "안\n녕", "안 녕"},
      {"a lookalike of a separator stays", "\u2027\u202A", "\u2027\u202A"},
  };
  for (const Case& c : cases) EXPECT_EQ(client::withBreaksAsSpaces(c.text), c.expected) << c.name;
}

// The window's bound is the relay's: checked against the relay's own line
// reader around the limit. The limit counts the CR of the CR LF the window
// ends its lines with, so the longest text is one byte short of it.
TEST(LineLength, TheWindowSendsExactlyTheLinesTheRelayTakes) {
  struct Case {
    std::size_t size;
    bool fits;
  };
  const Case cases[] = {
      {protocol::kMaxLineLength - 2, true},
      {protocol::kMaxLineLength - 1, true},  // with its CR, the limit
      {protocol::kMaxLineLength, false},     // with its CR, one over
      {protocol::kMaxLineLength + 1, false},
  };
  for (const Case& c : cases) {
    const std::string line(c.size, 'x');
    net::LineInput relay;
    relay.append(protocol::withTerminator(line));
    bool relayTakesIt = false;
    try {
      relayTakesIt = relay.takeLine() == line;
    } catch (const net::MaxLineLengthExceeded&) {
    }
    EXPECT_EQ(relayTakesIt, c.fits) << c.size << " bytes";
    EXPECT_EQ(client::fitsTheRelay(line), c.fits) << c.size << " bytes";
  }
  EXPECT_EQ(client::kLongestLine, protocol::kMaxLineLength - 1);
}

TEST(Utf8Tail, HoldsBackOnlyAnUnfinishedCharacter) {
  const std::string han = "한";  // three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"ascii passes", {"ab\r\n", "c"}, {"ab\r\n", "c"}},
      {"whole korean passes", {"한글\r\n"}, {"한글\r\n"}},
      {"cut after the first byte", {"a" + han.substr(0, 1), han.substr(1) + "b"}, {"a", han + "b"}},
      {"cut after two bytes", {han.substr(0, 2), han.substr(2)}, {"", han}},
      {"cut over three chunks", {han.substr(0, 1), han.substr(1, 1), han.substr(2)}, {"", "", han}},
      {"four-byte cut after three", {emoji.substr(0, 3), emoji.substr(3)}, {"", emoji}},
      {"stray continuation passes", {"\x80x"}, {"\x80x"}},
      {"invalid lead passes", {"x\xFF"}, {"x\xFF"}},
  };
  for (const Case& c : cases) {
    client::Utf8Tail tail;
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(tail.complete(c.chunks[i]), c.shown[i]) << c.name << ", chunk " << i;
    EXPECT_EQ(tail.heldBytes(), 0u) << c.name;
  }
}

TEST(Utf8Tail, ResetDropsAHeldTail) {
  client::Utf8Tail tail;
  EXPECT_EQ(tail.complete("\xED\x95"), "");
  EXPECT_EQ(tail.heldBytes(), 2u);
  tail.reset();
  EXPECT_EQ(tail.complete("ok"), "ok");
}

}  // namespace
