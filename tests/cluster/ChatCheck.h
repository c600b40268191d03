#pragma once

// What the cluster tests send and what they look for: numbered lines
// "s<sender> <number>", and the check that every receiver saw the same
// sequence of them, each line once, each sender's lines in the order sent.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace cluster_tests {

inline std::string chatLine(int sender, int number) {
  return "s" + std::to_string(sender) + " " + std::to_string(number) + "\r\n";
}

// `count` lines of `sender`, numbered from `first`, as one piece of wire.
inline std::string chatLines(int sender, int first, int count) {
  std::string wire;
  for (int i = first; i < first + count; ++i) wire += chatLine(sender, i);
  return wire;
}

inline std::vector<std::string> linesOf(const std::string& received) {
  std::vector<std::string> lines;
  for (std::size_t begin = 0; begin < received.size();) {
    const std::size_t end = received.find("\r\n", begin);
    if (end == std::string::npos) {
      lines.push_back(received.substr(begin));  // an unfinished rest shows as a line of its own
      break;
    }
    lines.push_back(received.substr(begin, end - begin));
    begin = end + 2;
  }
  return lines;
}

// Every receiver's lines are the same sequence; in it every line of
// `sent` (sender -> lines sent, numbered from 0) comes once, each
// sender's in order, and nothing else comes.
inline void expectOneOrder(const std::vector<std::string>& received, const std::map<int, int>& sent) {
  ASSERT_FALSE(received.empty());
  const std::vector<std::string> first = linesOf(received.front());
  for (std::size_t r = 1; r < received.size(); ++r)
    EXPECT_TRUE(linesOf(received[r]) == first) << "receiver " << r << " saw another sequence than receiver 0 ("
                                               << linesOf(received[r]).size() << " lines against " << first.size()
                                               << ")";
  std::map<int, int> next;
  std::size_t expected = 0;
  for (const auto& [sender, count] : sent) {
    next[sender] = 0;
    expected += static_cast<std::size_t>(count);
  }
  int wrong = 0;
  for (const std::string& line : first) {
    int sender = -1, number = -1;
    if (std::sscanf(line.c_str(), "s%d %d", &sender, &number) != 2 || !next.count(sender) ||
        number != next[sender]) {
      if (++wrong <= 5) ADD_FAILURE() << "unexpected line \"" << line << "\"";
      continue;
    }
    ++next[sender];
  }
  EXPECT_EQ(wrong, 0) << "lines lost, doubled, reordered or foreign";
  EXPECT_EQ(first.size(), expected);
  for (const auto& [sender, count] : sent) EXPECT_EQ(next[sender], count) << "lines of sender " << sender;
}

// Runs `work(i)` for i below `count` on threads of their own and waits for
// all of them.
inline void onThreads(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(work, i);
  for (std::thread& thread : threads) thread.join();
}

// The bytes `sent` makes, for a reader's bounded wait.
inline std::size_t bytesOf(const std::map<int, int>& sent) {
  std::size_t bytes = 0;
  for (const auto& [sender, count] : sent) bytes += chatLines(sender, 0, count).size();
  return bytes;
}

}  // namespace cluster_tests
