// The README's commands, run as a reader would type them, so that a command
// the page shows and that stops working fails the suite; and the Markdown
// pages' links and line widths.
//
// The fenced blocks of README.md are taken in page order and run in one
// fresh folder, which stands for the source tree's top (a link "build"
// there leads to this build) and is HOME as well; the built trelvane and
// zvkdump come first on the PATH, as after an install. By the block's
// language:
//   sh       run by /bin/sh -e: every command must succeed
//   console  each "$ " line run, its standard output and error (merged)
//            compared byte for byte with the lines under it
//   python   run by the first python3 on the PATH that has numpy and scipy
//   octave   run by octave-cli (or octave)
//   text     not a command
// An HTML comment on the line before a block changes that:
//   <!-- readme-test: ci -->            each command is a line of .ci/run,
//                                       which CI runs (make run, make test)
//   <!-- readme-test: needs TOOL -->    run only where TOOL is on the PATH
//   <!-- readme-test: not run (WHY) --> never run; WHY says why
// A block whose interpreter is missing is named as not run; any other
// language or comment fails the test, so that nothing is left out unseen.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

const std::string kSourceDir = TRELVANE_SOURCE_DIR;
const std::string kMarker = "<!-- readme-test: ";

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A command line without its trailing comment (" # ..."), trimmed.
std::string withoutComment(const std::string& line) {
  const std::string text = trim(line);
  if (startsWith(text, "#")) return std::string();
  const size_t comment = text.find(" #");
  return trim(comment == std::string::npos ? text : text.substr(0, comment));
}

struct Block {
  int line = 0;          // the opening fence's, counted from 1
  std::string language;  // what follows the opening fence
  std::string rule;      // the readme-test comment's text, or empty
  std::string text;      // the lines between the fences
};

// The fenced blocks of a Markdown page, each with the readme-test comment
// on the line before it. A comment that stands before no block is an error.
std::vector<Block> fencedBlocks(const std::vector<std::string>& lines,
                                std::vector<std::string>* errors) {
  std::vector<Block> blocks;
  Block* open = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (open != nullptr) {
      if (startsWith(line, "```")) {
        open = nullptr;
      } else {
        open->text += line + "\n";
      }
      continue;
    }
    if (startsWith(line, kMarker) && (i + 1 == lines.size() || !startsWith(lines[i + 1], "```"))) {
      errors->push_back("line " + std::to_string(i + 1) +
                        ": a readme-test comment before no block");
    }
    if (!startsWith(line, "```")) continue;
    Block block;
    block.line = static_cast<int>(i + 1);
    block.language = trim(line.substr(3));
    if (i > 0 && startsWith(lines[i - 1], kMarker)) {
      const std::string& marker = lines[i - 1];
      const size_t end = marker.rfind(" -->");
      block.rule = end == std::string::npos || end < kMarker.size()
                       ? marker
                       : marker.substr(kMarker.size(), end - kMarker.size());
    }
    blocks.push_back(block);
    open = &blocks.back();
  }
  if (open != nullptr) errors->push_back("line " + std::to_string(open->line) + ": unclosed block");
  return blocks;
}

bool isExecutable(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Every executable `name` on the PATH, in order.
std::vector<std::string> onPath(const std::string& name) {
  std::vector<std::string> found;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (isExecutable(candidate)) found.push_back(candidate);
  }
  return found;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

class ReadmeSession {
 public:
  ReadmeSession() : dir_(makeTempDir()), scripts_(makeTempDir()) {
    // The README's commands name the build folder as "build", from the tree's top.
    EXPECT_EQ(symlink(TRELVANE_BUILD_DIR, (dir_ + "/build").c_str()), 0);
    const char* path = std::getenv("PATH");
    path_ = folderOf(TRELVANE_EXE) + ":" + folderOf(TRELVANE_CMAKE) + ":" +
            (path != nullptr ? path : "/usr/bin:/bin");
  }
  ~ReadmeSession() {
    removeTree(dir_);
    removeTree(scripts_);
  }

  // Runs `args` with `exe` in the session's folder.
  ProgramRun run(const std::string& exe, const std::vector<std::string>& args) const {
    RunOptions options;
    options.exe = exe;
    options.workDir = dir_;
    options.env = {{"PATH", path_}, {"HOME", dir_}};
    options.timeoutSeconds = 600.0;
    return runProgram(args, options);
  }

  // The block's text as a script file outside the folder the blocks see.
  std::string script(const Block& block, const std::string& suffix) const {
    const std::string name = scripts_ + "/block-" + std::to_string(block.line) + suffix;
    std::ofstream(name, std::ios::binary) << block.text;
    return name;
  }

 private:
  std::string dir_;
  std::string scripts_;
  std::string path_;
};

std::string failureOf(const ProgramRun& run) {
  return "exit status " + std::to_string(run.exitStatus) +
         (run.termSignal != 0 ? ", signal " + std::to_string(run.termSignal) : "") +
         (run.timedOut ? ", timed out" : "") + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

// The first python3 on the PATH that can load a result file, or empty.
std::string pythonWithScipy(const ReadmeSession& session) {
  for (const std::string& python : onPath("python3")) {
    if (session.run(python, {"-c", "import numpy, scipy.io"}).exitStatus == 0) return python;
  }
  return std::string();
}

// The console block's "$ " lines, each with the text it must print.
std::vector<std::pair<std::string, std::string>> consoleCommands(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> commands;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (startsWith(line, "$ ")) {
      commands.push_back({line.substr(2), std::string()});
    } else if (!commands.empty()) {
      commands.back().second += line + "\n";
    }
  }
  return commands;
}

TEST(Readme, EveryCommandRunsAsShown) {
  std::vector<std::string> errors;
  const std::vector<Block> blocks = fencedBlocks(linesOf(kSourceDir + "/README.md"), &errors);
  for (const std::string& error : errors) ADD_FAILURE() << "README.md " << error;
  ASSERT_FALSE(blocks.empty());

  std::set<std::string> ciLines;
  for (const std::string& line : linesOf(kSourceDir + "/.ci/run")) {
    ciLines.insert(withoutComment(line));
  }
  ReadmeSession session;
  const std::string python = pythonWithScipy(session);
  std::vector<std::string> octaves = onPath("octave-cli");
  if (octaves.empty()) octaves = onPath("octave");
  int ran = 0;
  for (const Block& block : blocks) {
    SCOPED_TRACE("README.md line " + std::to_string(block.line) + " (" + block.language + ")");
    const std::string& rule = block.rule;
    if (block.language == "text" || block.language.empty()) {
      EXPECT_EQ(rule, "") << "a rule for a block that holds no commands";
      continue;
    }
    if (startsWith(rule, "not run (") && rule.back() == ')') {
      std::printf("[ not run  ] README.md line %d: %s\n", block.line, rule.c_str());
      continue;
    }
    if (rule == "ci") {
      std::stringstream lines(block.text);
      std::string line;
      while (std::getline(lines, line)) {
        const std::string command = withoutComment(line);
        if (command.empty()) continue;
        EXPECT_EQ(ciLines.count(command), 1u) << "\"" << command << "\" is not run by .ci/run";
      }
      std::printf("[ in CI    ] README.md line %d\n", block.line);
      continue;
    }
    if (startsWith(rule, "needs ")) {
      const std::string tool = rule.substr(6);
      if (onPath(tool).empty()) {
        std::printf("[ not run  ] README.md line %d: %s is not installed\n", block.line,
                    tool.c_str());
        continue;
      }
    } else {
      ASSERT_EQ(rule, "") << "an unknown readme-test rule";
    }

    if (block.language == "sh") {
      const ProgramRun run = session.run("/bin/sh", {"-e", session.script(block, ".sh")});
      ASSERT_EQ(run.exitStatus, 0) << block.text << failureOf(run);
    } else if (block.language == "console") {
      const auto commands = consoleCommands(block.text);
      ASSERT_FALSE(commands.empty()) << "a console block without a \"$ \" line";
      for (const auto& command : commands) {
        const ProgramRun run = session.run("/bin/sh", {"-c", "exec 2>&1\n" + command.first});
        ASSERT_EQ(run.exitStatus, 0) << "$ " << command.first << "\n" << failureOf(run);
        EXPECT_EQ(run.out, command.second) << "$ " << command.first;
      }
    } else if (block.language == "python") {
      if (python.empty()) {
        std::printf("[ not run  ] README.md line %d: no python3 with numpy and scipy\n",
                    block.line);
        continue;
      }
      const ProgramRun run = session.run(python, {session.script(block, ".py")});
      ASSERT_EQ(run.exitStatus, 0) << block.text << failureOf(run);
    } else if (block.language == "octave") {
      if (octaves.empty()) {
        std::printf("[ not run  ] README.md line %d: no GNU Octave\n", block.line);
        continue;
      }
      const ProgramRun run =
          session.run(octaves.front(), {"--quiet", "--norc", session.script(block, ".m")});
      ASSERT_EQ(run.exitStatus, 0) << block.text << failureOf(run);
    } else {
      FAIL() << "no rule runs a block of this language: mark it text, or say how to run it";
    }
    std::printf("[ ran      ] README.md line %d (%s)\n", block.line, block.language.c_str());
    ++ran;
  }
  EXPECT_GT(ran, 0);
}

// ---- The Markdown pages --------------------------------------------------------------

const char* const kPages[] = {"README.md", "CHANGELOG.md", "docs/design.md", "bench/README.md"};

// A heading's anchor as the code-hosting sites make it: lower case, blanks
// to hyphens, other punctuation dropped.
std::string anchorOf(const std::string& heading) {
  std::string anchor;
  for (unsigned char c : trim(heading)) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
      anchor += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

std::set<std::string> anchorsOf(const std::string& path) {
  std::set<std::string> anchors;
  bool inBlock = false;
  for (const std::string& line : linesOf(path)) {
    if (startsWith(line, "```")) inBlock = !inBlock;
    if (inBlock || !startsWith(line, "#")) continue;
    anchors.insert(anchorOf(line.substr(line.find_first_not_of('#'))));
  }
  return anchors;
}

// Every relative link of the pages leads to a file of the tree, and every
// "#anchor" to a heading of it.
TEST(MarkdownPages, LinksLeadToFilesAndHeadings) {
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    const std::string folder = folderOf(kSourceDir + "/" + page);
    EXPECT_FALSE(linesOf(kSourceDir + "/" + page).empty()) << "no such page";
    bool inBlock = false;
    int lineNumber = 0;
    for (const std::string& line : linesOf(kSourceDir + "/" + page)) {
      ++lineNumber;
      if (startsWith(line, "```")) inBlock = !inBlock;
      if (inBlock) continue;
      for (size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
        const size_t end = line.find(')', at + 2);
        if (end == std::string::npos) continue;
        const std::string target = line.substr(at + 2, end - at - 2);
        if (startsWith(target, "http://") || startsWith(target, "https://")) continue;
        const size_t hash = target.find('#');
        const std::string file = target.substr(0, hash);
        const std::string path = file.empty() ? kSourceDir + "/" + page : folder + "/" + file;
        struct stat info;
        EXPECT_EQ(stat(path.c_str(), &info), 0) << "line " << lineNumber << ": " << target;
        if (hash != std::string::npos) {
          EXPECT_EQ(anchorsOf(path).count(target.substr(hash + 1)), 1u)
              << "line " << lineNumber << ": no heading for " << target;
        }
      }
    }
  }
}

// Lines of at most 100 columns (characters, not bytes), as in the sources.
TEST(MarkdownPages, LinesFitInOneHundredColumns) {
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    int lineNumber = 0;
    for (const std::string& line : linesOf(kSourceDir + "/" + page)) {
      ++lineNumber;
      size_t columns = 0;
      for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
      EXPECT_LE(columns, 100u) << "line " << lineNumber << ": " << line;
    }
  }
}

}  // namespace
