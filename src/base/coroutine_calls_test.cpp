// GCC 12 destroys some temporaries of a co_await'ed call twice: a lambda's
// closure (also when it becomes a std::function parameter), a braced
// aggregate and the value of a conditional expression. With a shared_ptr or
// a string inside, that is a use after free that shows only under load. This
// scan keeps such arguments out of the tree: pass a named local instead
// (std::move it in).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace wrenmoor::base {
namespace {

// The text with comments and string and character literals blanked out, so
// that their brackets don't count. Line breaks stay where they were.
std::string CodeOnly(const std::string& s) {
  std::string out = s;
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out.size(); ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (s.compare(i, 2, "//") == 0) {
      std::size_t end = s.find('\n', i);
      if (end == std::string::npos) end = n;
      blank(i, end);
      i = end;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      std::size_t end = s.find("*/", i + 2);
      end = end == std::string::npos ? n : end + 2;
      blank(i, end);
      i = end;
      continue;
    }
    bool word_before = i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_');
    if (s[i] == 'R' && !word_before && i + 1 < n && s[i + 1] == '"') {
      std::size_t open = s.find('(', i + 2);
      if (open != std::string::npos) {
        std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
        std::size_t end = s.find(close, open);
        end = end == std::string::npos ? n : end + close.size();
        blank(i + 1, end);
        i = end;
        continue;
      }
    }
    if (s[i] == '"' || (s[i] == '\'' && !word_before)) {
      char quote = s[i];
      std::size_t j = i + 1;
      while (j < n && s[j] != quote) j += s[j] == '\\' ? 2 : 1;
      blank(i + 1, j);
      i = j + 1;
      continue;
    }
    ++i;
  }
  return out;
}

struct Finding {
  int line;
  std::string kind;
};

// Lambdas, braced temporaries and conditionals among the arguments of
// co_await'ed calls.
std::vector<Finding> TemporariesInAwaitedCalls(const std::string& source) {
  std::string code = CodeOnly(source);
  std::vector<Finding> found;
  auto line_of = [&](std::size_t at) {
    return 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  };
  const std::string keyword = "co_await";
  for (std::size_t at = code.find(keyword); at != std::string::npos; at = code.find(keyword, at + 1)) {
    bool word_before = at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_');
    char after = at + keyword.size() < code.size() ? code[at + keyword.size()] : ' ';
    if (word_before || std::isalnum(static_cast<unsigned char>(after)) || after == '_') continue;
    int depth = 0;
    char previous = ' ';
    for (std::size_t j = at + keyword.size(); j < code.size(); ++j) {
      char c = code[j];
      if (c == '(' || c == '[' || c == '{') {
        bool argument_start = depth >= 1 && (previous == '(' || previous == ',');
        if (c == '[' && argument_start) {
          found.push_back({line_of(j), "lambda"});
          break;  // its body is not an argument list
        }
        bool after_name = std::isalnum(static_cast<unsigned char>(previous)) || previous == '_' || previous == '>';
        if (c == '{' && depth >= 1 && (argument_start || after_name)) found.push_back({line_of(j), "braced"});
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (--depth < 0) break;
      } else if (c == '?' && depth >= 1) {
        found.push_back({line_of(j), "conditional"});
      } else if (c == ';' && depth == 0) {
        break;
      }
      if (!std::isspace(static_cast<unsigned char>(c))) previous = c;
    }
  }
  return found;
}

TEST(CoroutineCalls, ScanFindsTheTemporariesThatBreak) {
  struct Case {
    std::string source;
    std::vector<std::string> kinds;
  } cases[] = {
      {"co_await Route(client, [p](int) -> Task<bool> { co_return true; });", {"lambda"}},
      {"co_await Dial(Destination{host, 443});", {"braced"}},
      {"co_await Send({host, 443}, data);", {"braced"}},
      {"auto r = co_await Get(std::string{\"x\"});", {"braced"}},
      {"co_await Route(client, std::move(reply));", {}},
      {"co_await stream->Write(asio::buffer(reply));", {}},
      {"co_await Dial(destination); auto f = [x] { return Point{1, 2}; };", {}},
      {"co_await Send(\"{[\", 'x'); // f({a}) [x]", {}},
      {"co_await f(R\"({\"a\":[1]})\");", {}},
      {"co_await timers[0].async_wait(token);", {}},
      {"co_await answer(found ? Error::New(\"none\") : found.error());", {"conditional"}},
      {"auto n = found ? 1 : 2; co_await answer(n);", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<std::string> kinds;
    for (const auto& finding : TemporariesInAwaitedCalls(c.source)) kinds.push_back(finding.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(CoroutineCalls, NoAwaitedCallTakesALambdaOrBracedTemporary) {
  const std::filesystem::path root = std::filesystem::path(WRENMOOR_SOURCE_ROOT) / "src";
  std::ostringstream report;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    if (entry.path().filename() == "coroutine_calls_test.cpp") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (source.find("co_await") == std::string::npos) continue;
    for (const auto& finding : TemporariesInAwaitedCalls(source)) {
      report << std::filesystem::relative(entry.path(), root).string() << ":" << finding.line << ": " << finding.kind
             << " temporary in a co_await'ed call; pass a named local\n";
    }
  }
  EXPECT_EQ(report.str(), "");
}

}  // namespace
}  // namespace wrenmoor::base
