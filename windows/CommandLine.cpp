/*
 * Turns the words of a command line into a CommandLine value, and that value into output and an
 * exit code. Parsing writes nothing: a bad option or argument comes back as a Refuse action with
 * its error line, which answer() later prints. As answer() returns 0 for Run as well as for Help
 * and Version, a caller has to look at the action to know whether to go on. The name in the
 * messages comes from the syntax it is given.
 */
#include "windows/CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <cstdlib>
#include <stdexcept>

#include "version.h"

namespace windows {
namespace {

QStringList argumentListOf(const std::vector<std::string>& words) {
  // QCommandLineParser skips the first word: the program's name.
  QStringList list{QStringLiteral("program")};
  // The words are decoded from the local 8-bit encoding here, and values and the argument are
  // encoded back to it before their checks see them.
  for (const std::string& word : words) list << QString::fromLocal8Bit(word.data(), static_cast<qsizetype>(word.size()));
  return list;
}

CommandLine refused(std::string error, std::string hint = {}) {
  CommandLine line;
  line.action = CommandLine::Action::Refuse;
  line.error = std::move(error);
  line.hint = std::move(hint);
  return line;
}

// Qt's own options that Qt programs take on their command line; these
// programs refuse them before Qt sees them, and Qt reads the same from the
// environment.
struct QtOption {
  // Without its dash, the form in which the parser reports unknown options.
  const char* name;
  const char* variable;
  const char* example;
};
constexpr QtOption kQtOptions[] = {
    {"platform", "QT_QPA_PLATFORM", "offscreen"},
    {"display", "DISPLAY", ":0"},
};

// Gives the hint for the first table entry found among the unknown options, or an empty string
// when none of them is Qt's.
std::string hintFor(const QStringList& unknownOptions) {
  for (const QtOption& option : kQtOptions)
    if (unknownOptions.contains(QLatin1String(option.name)))
      return std::string("-") + option.name + " is Qt's; set the environment variable " + option.variable +
             " instead, as in " + option.variable + "=" + option.example + " PROGRAM";
  return {};
}

// `text` with PROGRAM replaced by the program's name.
std::string withProgram(std::string text, const std::string& program) {
  const std::string placeholder = "PROGRAM";
  // The search goes on after the inserted name, so a program whose own name contains PROGRAM does
  // not make the loop replace it without end.
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + program.size()))
    text.replace(at, placeholder.size(), program);
  return text;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& words,
                             const std::function<void(const std::string&)>& checkArgument,
                             const std::vector<ValueOption>& options) {
  QCommandLineParser parser;
  // A single dash before a word makes one option of it, as Qt programs take
  // "-platform": one unknown option, not one for each of its letters.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  // The description is left empty because usage() writes the help text itself.
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
  parser.addOption(help);
  parser.addOption(version);
  // Kept in the order of `options`: the loop that takes the values pairs the two by index.
  std::vector<QCommandLineOption> valued;
  for (const ValueOption& option : options) {
    valued.emplace_back(QString::fromStdString(option.name), QString(), QString::fromStdString(option.valueName));
    parser.addOption(valued.back());
  }
  // parse() reports failure to its caller, where process() would print a message and end the
  // program. An unknown option is refused here even beside --help.
  if (!parser.parse(argumentListOf(words)))
    return refused(parser.errorText().toStdString(), hintFor(parser.unknownOptionNames()));
  CommandLine line;
  // Tested before the positional arguments are counted, so "--help a b" still shows the help.
  if (parser.isSet(help)) {
    line.action = CommandLine::Action::Help;
    return line;
  }
  if (parser.isSet(version)) {
    line.action = CommandLine::Action::Version;
    return line;
  }
  const QStringList positional = parser.positionalArguments();
  if (positional.size() > 1)
    return refused("one argument at most, but \"" + positional.at(1).toStdString() + "\" follows \"" +
                   positional.at(0).toStdString() + "\"");
  // A value that throws stops the loop: later options are not taken and the argument is not
  // checked, but the earlier options have already been taken. Exceptions other than
  // std::invalid_argument pass through to the caller.
  try {
    for (std::size_t i = 0; i < options.size(); ++i)
      if (parser.isSet(valued[i])) options[i].take(parser.value(valued[i]).toLocal8Bit().toStdString());
  } catch (const std::invalid_argument& bad) {
    return refused(bad.what());
  }
  // With no positional argument, checkArgument is not called and `argument` stays unset, so any
  // default is the caller's to choose.
  if (positional.isEmpty()) return line;
  line.argument = positional.at(0).toLocal8Bit().toStdString();
  try {
    checkArgument(*line.argument);
  } catch (const std::invalid_argument& bad) {
    return refused(bad.what());
  }
  return line;
}

std::vector<std::string> wordsOf(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

std::string programName(const char* argv0) {
  // A null argv0 becomes an empty name, as a std::string may not be built from a null pointer.
  const std::string path = argv0 ? argv0 : "";
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string startedAs(const char* argv0) {
  const char* launcher = std::getenv(kStartedAsVariable);
  // An empty variable counts as unset. The name is copied before the variable is removed, since
  // `launcher` points into the environment. A second call no longer finds the variable and falls
  // back to argv0.
  std::string name = launcher && *launcher ? launcher : programName(argv0);
  ::unsetenv(kStartedAsVariable);
  return name;
}

const char* programVersion() noexcept { return LANCHAT_VERSION; }

std::string usage(const CommandLineSyntax& syntax) {
  return "Usage: " + syntax.program + " [OPTION] " + syntax.argument + "\n" + syntax.summary + "\n\n" +
         syntax.details +
         "\n"
         "  -h, --help     show this help and exit\n"
         "  -v, --version  show the version and exit\n"
         "\n" +
         syntax.exitCodes;
}

int answer(const CommandLine& line, const CommandLineSyntax& syntax, std::ostream& out, std::ostream& err) {
  switch (line.action) {
    case CommandLine::Action::Help:
      out << usage(syntax) << std::flush;
      return 0;
    case CommandLine::Action::Version:
      out << syntax.program << ' ' << programVersion() << '\n' << std::flush;
      return 0;
    case CommandLine::Action::Refuse:
      err << syntax.program << ": " << line.error << '\n';
      // The name is filled in only here, so parsing needs no knowledge of it: for "Server",
      // "-platform" yields a hint ending in "QT_QPA_PLATFORM=offscreen Server".
      if (!line.hint.empty()) err << syntax.program << ": " << withProgram(line.hint, syntax.program) << '\n';
      err << "Try '" << syntax.program << " --help' for more information.\n" << std::flush;
      return kBadArgumentExitCode;
    case CommandLine::Action::Run:
      break;
  }
  return 0;  // nothing to answer: the program runs
}

}  // namespace windows
