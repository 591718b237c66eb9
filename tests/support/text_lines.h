#pragma once
// Splitting what a program printed: into lines, and a log line into its
// tab-separated columns.

#include <string>
#include <vector>

namespace orvel::test {

// The complete lines of `text`, without their "\n"; a last line without one
// is left out (it may still be arriving).
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

inline std::vector<std::string> SplitColumns(const std::string& line) {
  std::vector<std::string> columns;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    columns.push_back(line.substr(start, tab - start));
  columns.push_back(line.substr(start));
  return columns;
}

}  // namespace orvel::test
