// The line rule on its own: chunks go in as separate receives would bring
// them, lines come out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/LineInput.h"
#include "net/SocketError.h"
#include "protocol/Protocol.h"

namespace {

struct Case {
  const char* name;
  std::vector<std::string> chunks;  // each appended as one receive
  std::vector<std::string> lines;   // complete lines taken, in order
  // Lines taken before the limit broke still count: "GoodLineThenOverlong" expects "ok" and then
  // the exception.
  bool overlong;                    // the limit breaks after those lines
  // Compared only when overlong is false; the 0 in the overlong rows is a filler.
  std::size_t leftover;             // bytes still buffered at the end
};

// Parentheses matter: in braces the two arguments would be read as a list of characters.
std::string bytes(std::size_t n, char c = 'x') { return std::string(n, c); }

// The limit counts the bytes before the LF, a CR among them.
constexpr std::size_t kLimit = protocol::kMaxLineLength;

// At the limit, kLimit - 1 bytes and a CR make exactly kLimit before the LF and pass, while kLimit
// bytes and a CR are one too many. The limit also holds before any LF arrives: kLimit - 384 and
// then 385 bytes add up to kLimit + 1 and are refused.
const std::vector<Case> kCases = {
    {"CrLf", {"hello\r\n"}, {"hello"}, false, 0},
    {"LfAlone", {"hello\n"}, {"hello"}, false, 0},
    {"CrCrLfKeepsOneCr", {"hello\r\r\n"}, {"hello\r"}, false, 0},
    {"CrInTheMiddleStays", {"a\rb\r\n"}, {"a\rb"}, false, 0},
    {"EmptyLineCrLf", {"\r\n"}, {""}, false, 0},
    {"EmptyLineLf", {"\n"}, {""}, false, 0},
    {"LoneCrIsNoLine", {"\r"}, {}, false, 1},
    {"SplitOverManyReads", {"na", "me> ", "mess", "age\r", "\n"}, {"name> message"}, false, 0},
    {"TwoLinesInOneRead", {"one\r\ntwo\n"}, {"one", "two"}, false, 0},
    {"RestStaysBuffered", {"one\r\ntw"}, {"one"}, false, 2},
    {"NulAndHighBytes", {std::string("a\0b\xff\r\n", 6)}, {std::string("a\0b\xff", 4)}, false, 0},
    {"KoreanUtf8", {"철수> 안녕하세요\r\n"}, {"철수> 안녕하세요"}, false, 0},
    {"KoreanSplitMidCharacter", {"\xec\x95", "\x88\n"}, {"\xec\x95\x88"}, false, 0},
    {"LimitWithLfAlone", {bytes(kLimit) + "\n"}, {bytes(kLimit)}, false, 0},
    {"LimitWithCrLf", {bytes(kLimit - 1) + "\r\n"}, {bytes(kLimit - 1)}, false, 0},
    {"OverLimitWithLf", {bytes(kLimit + 1) + "\n"}, {}, true, 0},
    {"OverLimitWithCrLf", {bytes(kLimit) + "\r\n"}, {}, true, 0},
    {"LimitWaitingWithoutLf", {bytes(kLimit)}, {}, false, kLimit},
    {"OverLimitWaitingWithoutLf", {bytes(kLimit - 384), bytes(385)}, {}, true, 0},
    {"GoodLineThenOverlong", {"ok\n" + bytes(kLimit + 1)}, {"ok"}, true, 0},
};

// GoogleTest finds this through the namespace of Case, so the two must stay together; without it a
// failing case is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LineInputCases : public ::testing::TestWithParam<Case> {};

TEST_P(LineInputCases, CutsLinesByTheRule) {
  const Case& c = GetParam();
  net::LineInput input;
  std::vector<std::string> taken;
  bool overlong = false;
  try {
    for (const auto& chunk : c.chunks) {
      // Both calls sit inside the try, so the test does not depend on which of them throws. Lines
      // are drained after each chunk, and an empty line does not end the loop, which stops only
      // when no line is left.
      input.append(chunk);
      while (auto line = input.takeLine()) taken.push_back(*line);
    }
  } catch (const net::MaxLineLengthExceeded& e) {
    overlong = true;
    EXPECT_STREQ(e.what(), "Max line length exceeded.");
  }
  EXPECT_EQ(taken, c.lines);
  EXPECT_EQ(overlong, c.overlong);
  if (!c.overlong) {
    EXPECT_EQ(input.size(), c.leftover);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LineInputCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           // This becomes part of the test's name, so each row needs a unique name
                           // of letters, digits or underscores.
                           return std::string(param.param.name);
                         });

}  // namespace

namespace {

TEST(LineInputViews, EveryBufferedLineStaysIntactUntilTheNextAppend) {
  net::LineInput input;
  input.append("first\r\nsecond\nthird");
  const auto first = input.takeLineView();
  const auto second = input.takeLineView();
  ASSERT_TRUE(first && second);
  // "third" has no LF yet, so no view is given, and this failed attempt must leave the two earlier
  // views intact.
  EXPECT_FALSE(input.takeLineView().has_value());
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(*second, "second");
  // The views are not read again from here on, as they hold only until an append. The LF completes
  // the "third" left in the buffer.
  input.append("\n");
  EXPECT_EQ(input.takeLine(), "third");
  input.releaseIfEmpty();
  EXPECT_TRUE(input.empty());
}

}  // namespace
