// The remote shell quoting rule on a table of words and their quoted forms.
#include <gtest/gtest.h>

#include "backend/ssh/ssh.h"

namespace quorvane {
namespace {

struct Quoted {
  std::string_view word;
  const char* quoted;
};

TEST(ShellQuote, Table) {
  const Quoted cases[] = {
      {"stat", "stat"},
      {"/etc/os-release", "/etc/os-release"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"a!b", "'a'\\!'b'"},
      {"%a", "'%a'"},
      // Every safe character, alone and together, stays bare.
      {"AZaz09+,-./=_", "AZaz09+,-./=_"},
      {"+", "+"},
      // Anything else, even one character, is quoted; only ' and ! are
      // rewritten inside the quotes.
      {"'", "''\\'''"},
      {"!", "''\\!''"},
      {"~", "'~'"},
      {"$HOME", "'$HOME'"},
      {"a\\b", "'a\\b'"},
      {"a\nb", "'a\nb'"},
      {"\"", "'\"'"},
      {"*", "'*'"},
      {"x:y", "'x:y'"},
      {"\xc3\xa9t\xc3\xa9", "'\xc3\xa9t\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
  }
}

// In command position an assignment or a reserved word would not name a
// program: those are quoted too; everything else as in any position.
TEST(ShellQuote, ProgramWord) {
  const Quoted cases[] = {
      {"stat", "stat"},   {"/usr/bin/env", "/usr/bin/env"},
      {"A=1", "'A=1'"},   {"done", "'done'"},
      {"if", "'if'"},     {"time", "'time'"},
      {"dones", "dones"}, {"a b", "'a b'"},
      {"", "''"},         {"x=$y", "'x=$y'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote_program(c.word), c.quoted) << c.word;
  }
}

}  // namespace
}  // namespace quorvane
