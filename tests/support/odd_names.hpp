#pragma once
// The one table of file names that every reader of the engine's output is
// run against: names the engine's lines carry only in quotes, and names that
// are plain there but look like its syntax or hold what a parser might take
// for a separator. All are file names at the top of a project, but the last,
// which sits in a folder whose name ends with a blank.

#include <string>
#include <vector>

namespace corvane::testkit {

struct OddName {
  std::string name;
  bool quoted = false;  // the engine writes it in double quotes
};

inline const std::vector<OddName>& odd_names() {
  static const std::vector<OddName> table{
      {" notes.txt", true},
      {"trail.txt ", true},
      {"cover.png ", true},
      {"\xc2\xa0nbsp.txt", true},
      {"nbsp.txt\xc2\xa0", true},
      {"tab\tname.txt", true},
      {"line\nbreak.txt", true},
      {"cr\r.txt", true},
      {"\x01" "ctl\x7f.txt", true},
      {"\"quote.txt", true},
      {"\"both\"", true},
      {"bad\xff\xfe.txt", true},
      {" back\\slash \"q\".txt", true},
      {"back\\slash.txt", false},
      {"mid\"quote.txt", false},
      {"日本語 ノート.txt", false},
      {"a b.txt", false},
      {"-x.txt", false},
      {"--stdin", false},
      {"--revision", false},
      {"A x.txt", false},
      {"M  two.txt", false},
      {"Path: p.txt", false},
      {"Signature: s.txt", false},
      {"folder /in side.txt", false},
  };
  return table;
}

inline std::vector<std::string> odd_name_list() {
  std::vector<std::string> names;
  for (const auto& odd : odd_names()) names.push_back(odd.name);
  return names;
}

}  // namespace corvane::testkit
