// The page's list of operations (app/frontend/src/operations.ts) against the dispatch table: the
// same names with the same argument kinds, both ways, so that neither side calls what the other
// does not have.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/ops/dispatch.h"

namespace tw::app {
namespace {

using Kinds = std::vector<std::string>;

// "Name: ["string", "number"]," lines between "export const operations = {" and "} as const;".
// A line of any other shape in there fails the test: the list is read, not guessed at.
std::map<std::string, Kinds> PageOperations(const std::string& text) {
  std::map<std::string, Kinds> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false, closed = false;
  const std::regex entry(R"(^\s*(\w+)\s*:\s*\[(.*)\]\s*,?\s*$)");
  const std::regex kind(R"re(\s*"([^"]*)"\s*(,|$))re");
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line.find("export const operations = {") != std::string::npos;
      continue;
    }
    if (line.find("} as const") != std::string::npos) {
      closed = true;
      break;
    }
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line.compare(first, 2, "//") == 0) continue;
    std::smatch m;
    if (!std::regex_match(line, m, entry)) {
      ADD_FAILURE() << "unreadable line in the page's operations: " << line;
      continue;
    }
    Kinds kinds;
    std::string rest = m[2];
    for (std::sregex_iterator it(rest.begin(), rest.end(), kind), end; it != end; ++it) kinds.push_back((*it)[1]);
    EXPECT_TRUE(out.emplace(m[1], kinds).second) << "twice in the page's operations: " << m[1];
  }
  EXPECT_TRUE(inside) << "no \"export const operations = {\"";
  EXPECT_TRUE(closed) << "no \"} as const\"";
  return out;
}

TEST(Operations, ThePagesListEqualsTheDispatchTable) {
  std::ifstream file(TW_PAGE_OPERATIONS);
  ASSERT_TRUE(file) << "cannot read " << TW_PAGE_OPERATIONS;
  std::stringstream text;
  text << file.rdbuf();
  std::map<std::string, Kinds> page = PageOperations(text.str());

  std::map<std::string, Kinds> table;
  for (const auto& op : Operations()) {
    Kinds kinds;
    for (ArgKind k : op.args) kinds.emplace_back(KindName(k));
    table.emplace(std::string(op.name), kinds);
  }
  for (const auto& [name, kinds] : table) {
    auto it = page.find(name);
    if (it == page.end()) {
      ADD_FAILURE() << name << " is in the dispatch table but not in the page's operations";
      continue;
    }
    EXPECT_EQ(it->second, kinds) << "the argument kinds of " << name;
  }
  for (const auto& [name, kinds] : page) {
    EXPECT_TRUE(table.contains(name)) << name << " is in the page's operations but not in the dispatch table";
  }
}

}  // namespace
}  // namespace tw::app
