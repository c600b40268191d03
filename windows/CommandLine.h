#pragma once

// The command line both programs take: at most one positional argument
// (where the relay listens, or where the window connects), --help and
// --version, and the options with a value that a program declares.
// QCommandLineParser does the parsing, inside; the interface is
// plain C++ and needs no application object and no display, so that a bad
// argument is refused before anything opens, binds or connects.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace windows {

// What one program's command line looks like, for its usage text.
struct CommandLineSyntax {
  std::string program;   // as the user called it: "Server"
  std::string argument;  // how the positional argument is written: "[ADDRESS][:PORT]"
  std::string summary;   // one line: what the program does
  std::string details;   // lines on the argument's parts, each ended by "\n"
  std::string exitCodes; // lines on the exit codes, each ended by "\n"
};

struct CommandLine {
  enum class Action { Run, Help, Version, Refuse };
  Action action = Action::Run;
  std::optional<std::string> argument;  // the positional argument, when one was given
  std::string error;                    // Refuse: one line that says what is wrong
  // Refuse: one more line on what to do instead, for an option of Qt's own
  // that Qt programs take and these take from the environment (-platform:
  // QT_QPA_PLATFORM), with PROGRAM standing for the program's name; else
  // empty.
  std::string hint;
};

// An option that takes a value, "--NAME VALUE" or "--NAME=VALUE", as a
// program declares it. Given more than once, the last one counts.
struct ValueOption {
  std::string name;       // without its dashes: "cluster"
  std::string valueName;  // how the value is written: "URL"
  // Checks the value and keeps it; throws std::invalid_argument (one line
  // in what()) when it does not parse.
  std::function<void(const std::string&)> take;
};

// The exit code of a refused command line; 0 and 1 stay the programs' own.
inline constexpr int kBadArgumentExitCode = 2;

// Reads the words after the program's name. `checkArgument` is given the
// positional argument, if there is one, and throws std::invalid_argument
// (one line in what()) when it does not parse; the command line is then
// refused with that line. Each of `options` that was given is taken the
// same way before it, in the order declared. Help wins over version, and
// both over the rest.
CommandLine parseCommandLine(const std::vector<std::string>& words,
                             const std::function<void(const std::string&)>& checkArgument,
                             const std::vector<ValueOption>& options = {});

// The words after the program's name, as main() receives them.
std::vector<std::string> wordsOf(int argc, const char* const* argv);

// The file name the program was started by, without its folder.
std::string programName(const char* argv0);

// The launchers (lanchat-server, lanchat-client) exec the programs under
// their own file names, from which the boxes take their titles and the
// window its class; the name the user typed comes in this variable.
inline constexpr const char* kStartedAsVariable = "LANCHAT_STARTED_AS";

// The name the user started the program by, for its usage and its
// refusals: the launcher's name, else programName(argv0). The variable is
// removed, so that nothing the program starts inherits it.
std::string startedAs(const char* argv0);

// The version that --version shows.
const char* programVersion() noexcept;

// The usage text, ending in a line break.
std::string usage(const CommandLineSyntax& syntax);

// Carries out a command line that does not run the program: help (to
// `out`) or the version (to `out`), exit code 0; or the error line, the
// hint when there is one, and a pointer to --help (to `err`, two or three
// lines a log keeps readable), exit code 2. A command line that runs the program has no answer (nothing written,
// 0).
int answer(const CommandLine& line, const CommandLineSyntax& syntax, std::ostream& out, std::ostream& err);

}  // namespace windows
