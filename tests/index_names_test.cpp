// The names a file is linked under: one run per name, holding every entry of that name in
// ascending order, whatever order the names first appear in.
#include "app/services/index_names.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/python_parser.h"

namespace zorbel {
namespace {

using Entries = std::map<std::string, std::vector<uint32_t>>;

// The table's runs as name -> indices; a name given two runs fails the test.
Entries entries_of(const IndexNames& names, IndexNames::Table table) {
  Entries out;
  for (const IndexNames::Run& run : names.runs[table]) {
    const std::string name(names.name_of(run));
    EXPECT_FALSE(out.contains(name)) << "two runs for " << name;
    std::vector<uint32_t>& list = out[name];
    for (uint32_t k = 0; k < run.count; ++k) list.push_back(names.indices[run.first + k]);
  }
  return out;
}

TEST(IndexNames, EachNameIsOneRunOfItsEntriesInOrder) {
  // Five hundred names, most called several times and interleaved with the others, so that the
  // grouping table grows and its probes collide.
  std::string text = "def main():\n";
  for (int round = 0; round < 4; ++round) {
    for (int n = 0; n < 500; n += 1 + round)
      text += "    f" + std::to_string((n * 37) % 500) + "(x.v" + std::to_string(n % 7) + ")\n";
  }
  for (int n = 0; n < 500; n += 50) text += "def f" + std::to_string(n) + "():\n    pass\n";
  PythonParser parser;
  const std::unique_ptr<ParseTree> tree = parser.get_tree(text);
  const SummarizedRecord analysed = analyze_and_summarize(tree.get(), text);
  const IndexNames names = index_names_of(analysed.record, &analysed.summary);

  Entries calls;
  for (uint32_t i = 0; i < analysed.record.calls.size(); ++i)
    calls[std::string(analysed.record.calls[i].name())].push_back(i);
  Entries functions;
  for (uint32_t i = 0; i < analysed.record.functions.size(); ++i)
    functions[std::string(analysed.record.functions[i].name())].push_back(i);
  Entries sites;
  for (uint32_t i = 0; i < analysed.summary.name_sites.size(); ++i)
    sites[analysed.summary.name_sites[i].name].push_back(i);

  ASSERT_EQ(calls.size(), 500u);
  EXPECT_EQ(entries_of(names, IndexNames::calls), calls);
  EXPECT_EQ(entries_of(names, IndexNames::functions), functions);
  ASSERT_FALSE(sites.empty());
  EXPECT_EQ(entries_of(names, IndexNames::name_sites), sites);
}

}  // namespace
}  // namespace zorbel
