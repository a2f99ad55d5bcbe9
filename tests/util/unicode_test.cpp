// The Unicode facts the client relies on. They come from ICU's common library and
// its built-in tables; the Windows build links ICU with its stub data only, and
// runs these same cases under Wine.
#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kc {
namespace {

TEST(UnicodeTest, TrimsEveryKindOfUnicodeWhiteSpace) {
  // Tab, LF, CR, no-break space, ogham space, em space, line separator, ideographic space.
  const std::string white = "\t\n\r \u00A0\u1680\u2003\u2028\u3000";
  EXPECT_EQ(trim_unicode(white + "Привет, мир" + white), "Привет, мир");
  EXPECT_EQ(trim_unicode(white), "");
  // Zero-width space and the byte-order mark are not white space.
  EXPECT_EQ(trim_unicode("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  EXPECT_EQ(split_words("  один\u00A0два\u3000три "), (std::vector<std::string_view>{"один", "два", "три"}));
}

TEST(UnicodeTest, LowerCasesFullyWithTheRootLocale) {
  struct Case {
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"ПРИВЕТ, Мир", "привет, мир"},
      {"QUIT", "quit"},
      {"\u212A", "k"},                   // KELVIN SIGN
      {"\u0130", "i\u0307"},             // I WITH DOT ABOVE: two characters in full lower-casing
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // ΟΔΟΣ: final sigma by context
      {"\u1E9E", "\u00DF"},              // capital sharp s
      {"ЁЛКА Ǆ", "ёлка ǆ"},
      {"READ", "read"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_full(c.upper), c.lower) << c.upper;
}

TEST(UnicodeTest, CountsCharactersNotBytes) {
  EXPECT_EQ(count_chars("Проект «Север»"), 14u);
  EXPECT_EQ(count_chars("😀é"), 2u);
  EXPECT_EQ(count_chars("a\xFF\xFE" "b"), 4u);  // each invalid byte counts as one
  EXPECT_EQ(first_chars("Привет", 3), "При");
}

}  // namespace
}  // namespace kc
