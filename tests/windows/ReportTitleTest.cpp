// The title of a real error box, from a program copied under the file names
// users might give it: the name up to its first ".", every character after
// the first lowered.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/Process.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TemporaryFolder;

TEST(ReportTitle, TakenFromTheExecutablesFileName) {
  struct Case {
    const char* fileName;
    const char* title;
  };
  const Case cases[] = {
      {"CLIENT.EXE", "Client"},
      {"my.chat", "my"},
      {"접속CHAT.bin", "접속chat"},
  };
  TemporaryFolder folder("report-title");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    const fs::path program = folder.path() / c.fileName;
    fs::copy_file(PROBE_PATH, program);
    testing_support::Process probe(program.string(), {{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_EQ(probe.waitExit(30s), 0) << probe.stderrText();
    const std::string report = probe.stderrText();
    EXPECT_NE(report.find(std::string("Box title: ") + c.title + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find(std::string(c.title) + ": Not Connected.\n"), std::string::npos) << report;
  }
}

}  // namespace
