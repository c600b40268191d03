// The title of a real error box, from a program copied under the file names
// users might give it: the name up to its first ".", every character after
// the first lowered.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of the test's own, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "report-title-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
  TemporaryFolder folder;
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
