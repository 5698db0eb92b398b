// Cutting a viewer "text" message into runs, Return and Tab; the key events
// of the keyboard test.
#include "text/split.h"
#include "input/type_lab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using text::TextPiece;

// "R2" is a run of two units, "E" Enter, "T" Tab.
std::string shape(const std::vector<TextPiece>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += ' ';
    if (p.kind == TextPiece::Enter) out += 'E';
    if (p.kind == TextPiece::Tab) out += 'T';
    if (p.kind == TextPiece::Run) out += "R" + std::to_string(p.units.size());
  }
  return out;
}

std::string runs20(int n) {
  std::string out = "R20";
  for (int i = 1; i < n; ++i) out += " R20";
  return out;
}

TEST(TextSplit, Pieces) {
  const std::string letters19(19, 'q');
  const struct {
    core::Json message;
    std::string want;
  } cases[] = {
      {{{"s", "ab\r\ncd\te"}}, "R2 E R2 T R1"},
      {{{"s", std::string(45, 'x')}}, "R20 R20 R5"},
      {{{"s", letters19 + "😀"}}, "R19 R2"},
      {{{"s", "\r"}}, "E"},
      {{{"s", "\n\n"}}, "E E"},
      {{{"s", "\r\r\n"}}, "E E"},
      {{{"s", "ab\u0007cd\u007f"}}, "R4"},
      {{{"s", ""}}, ""},
      {{{"s", 5}}, ""},
      {{{"x", "ab"}}, ""},
      {{{"s", std::string(4000, 'a')}}, runs20(200)},
      {{{"s", std::string(4001, 'a')}}, ""},
      {{{"s", std::string(3999, 'a') + "😀"}}, ""},  // 4001 units
  };
  for (const auto& c : cases) EXPECT_EQ(shape(text::split_text_input(c.message, 20)), c.want) << c.message.dump();
}

TEST(TextSplit, RunsKeepTheirUnitsAndPairs) {
  const auto pieces = text::split_text_input({{"s", "한😀x\xff"}}, 2);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].units, u"한");  // the pair does not fit behind it
  EXPECT_EQ(pieces[1].units, u"😀");
  EXPECT_EQ(pieces[2].units, u"x\ufffd");
  EXPECT_EQ(text::utf16_of("a\xff\xc3\xa9"), u"a\ufffdé");
  EXPECT_EQ(shape(text::split_text_input({{"s", "abc"}}, 0)), "R2 R1");  // at least 2 units a run
}

TEST(TextSplit, KeyboardTestEvents) {
  EXPECT_EQ(input::type_lab_events("korean").size(), 50u);
  EXPECT_EQ(input::type_lab_events("english").size(), 26u);
  EXPECT_TRUE(input::type_lab_events("English").empty());
  const auto english = input::type_lab_events("english");
  EXPECT_EQ(english[0].code, "ShiftLeft");
  EXPECT_TRUE(english[0].down);
  EXPECT_EQ(english[1].code, "KeyV");
  EXPECT_EQ(english[3].code, "ShiftLeft");
  EXPECT_FALSE(english[3].down);
}

}  // namespace
