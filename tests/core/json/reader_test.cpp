// The reader: whole texts and prefixes, numbers, strings, depth limits and invalid input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace json = quvo::json;
using json::Value;

namespace {

// A compact text of the outcome: the value's JSON text, or "error: <description>".
std::string outcome(const quvo::Result<Value>& r) {
  // Folds success and failure into one string, so a table row can hold either and a mismatch
  // prints both sides as text.
  return r ? json::to_text(*r) : "error: " + r.error().message();
}

// Each row's text is read twice: once as a whole document and once as a prefix, with one expected
// outcome for each.
struct Case {
  std::string text;
  std::string whole;   // outcome of parse
  std::string prefix;  // outcome of parse_prefix
};

// Makes gtest print the raw input text when a row fails, instead of a byte dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

class ReadCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReadCases, ParseAndPrefix) {
  EXPECT_EQ(outcome(json::parse(GetParam().text)), GetParam().whole) << GetParam().text;
  EXPECT_EQ(outcome(json::parse_prefix(GetParam().text)), GetParam().prefix) << GetParam().text;
}

// Trailing text is what separates the two readers: parse refuses it, while parse_prefix stops
// after the first complete value.
const std::string kTrailing = "error: trailing content";

// Unterminated input fails differently by mode: as a whole document it is a syntax error or an
// unclosed string, but as a prefix it is "unexpected end of input". Errors found inside the value
// itself read the same in both modes.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadCases,
    ::testing::Values(
        // Values alone, with whitespace around.
        Case{"[1,2]", "[1,2]", "[1,2]"},
        Case{" \t\n{\"a\" : [ ] }\r\n", R"({"a":[]})", R"({"a":[]})"},
        Case{"42", "42", "42"}, Case{"\"x\"", "\"x\"", "\"x\""}, Case{"null", "null", "null"},
        // Payload field terminators and other trailing text.
        Case{"[1,2]%", kTrailing, "[1,2]"}, Case{"{\"a\":1}%more", kTrailing, R"({"a":1})"},
        Case{"42%", kTrailing, "42"}, Case{"true%x", kTrailing, "true"},
        Case{"\"x\"%", kTrailing, "\"x\""}, Case{"[1] [2]", kTrailing, "[1]"},
        Case{"{\"a\":1}}", kTrailing, R"({"a":1})"},
        // Brackets and quotes inside strings, and a later bracket of the same kind.
        Case{R"({"a":"}"}%})", kTrailing, R"({"a":"}"})"},
        Case{R"(["\\"]])", kTrailing, R"(["\\"])"},
        Case{R"(["\"]"]%])", kTrailing, R"(["\"]"])"},
        Case{"[1,2]garbage]", kTrailing, "[1,2]"},
        Case{"{\"a\":[{}]}%{\"b\":2}", kTrailing, R"({"a":[{}]})"},
        // Invalid input, whole or as a prefix.
        Case{"", "error: empty input", "error: empty input"},
        Case{" \n ", "error: empty input", "error: empty input"},
        Case{"[1,2", "error: syntax error", "error: unexpected end of input"},
        Case{"[1,2%", "error: syntax error", "error: unexpected end of input"},
        Case{"[1,]%", "error: syntax error", "error: syntax error"},
        Case{"{\"a\"}", "error: syntax error", "error: syntax error"},
        Case{"[1 2]", "error: syntax error", "error: syntax error"},
        Case{"[tru]", "error: invalid literal", "error: invalid literal"},
        Case{"[01]", "error: invalid number", "error: invalid number"},
        Case{"%", "error: syntax error", "error: syntax error"},
        Case{"\"abc", "error: unclosed string", "error: unexpected end of input"},
        Case{"[\"a\x01\"]", "error: unescaped control character in string",
             "error: unescaped control character in string"},
        Case{"[\"\xff\"]", "error: invalid UTF-8", "error: invalid UTF-8"},
        Case{R"(["\x"])", "error: invalid string", "error: invalid string"},
        Case{"[1]\xff", kTrailing, "[1]"}));

// Non-negative integers read as Uint and negative ones as Int. "-0" still compares equal to
// Value(0). A fraction or exponent always makes a Float, even when the value is integral, which is
// why "-0.0" keeps its sign bit.
TEST(Read, NumbersKeepTheirKind) {
  EXPECT_EQ(json::parse("0")->kind(), Value::Kind::Uint);
  EXPECT_EQ(json::parse("7")->kind(), Value::Kind::Uint);
  EXPECT_EQ(json::parse("-7")->kind(), Value::Kind::Int);
  EXPECT_EQ(*json::parse("-0"), Value(0));
  EXPECT_EQ(*json::parse("-1"), Value(-1));
  // These two rows are the exact ends of the unsigned and signed 64-bit ranges; the next test goes
  // one step past each.
  EXPECT_EQ(*json::parse("18446744073709551615"),
            Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(*json::parse("-9223372036854775808"),
            Value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(*json::parse("1.5"), Value(1.5));
  EXPECT_EQ(*json::parse("1e2"), Value(100.0));
  EXPECT_EQ(*json::parse("1.0"), Value(1.0));
  const auto neg_zero = json::parse("-0.0");
  ASSERT_TRUE(neg_zero && neg_zero->kind() == Value::Kind::Float);
  EXPECT_TRUE(std::signbit(neg_zero->as_float()));
}

// Numbers a 64-bit integer or a finite double cannot hold are refused, not rounded.
TEST(Read, NumbersOutOfRangeAreRefused) {
  // These are one past each integer bound, plus an exponent that overflows a double. Underflow is
  // not refused: the 1e-400 row below reads as 0.0.
  for (const char* text : {"18446744073709551616", "-9223372036854775809", "[1e400]"})
    EXPECT_EQ(outcome(json::parse(text)), "error: invalid number") << text;
  EXPECT_EQ(*json::parse("1e-400"), Value(0.0));
}

TEST(Read, StringsAreUnescapedToUtf8) {
  EXPECT_EQ(json::parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")")->as_string(),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(json::parse(R"("\u0000")")->as_string(), std::string("\0", 1));
}

// Members come out ordered by key, and the second "b" replaces the first together with its
// position.
TEST(Read, ObjectsAreSortedAndLaterDuplicatesWin) {
  auto v = json::parse(R"({"b":1,"a":2,"b":{"x":3},"c":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v), R"({"a":2,"b":{"x":3},"c":[]})");
}

// Up to 39 members are drawn from 15 possible keys, so most objects repeat keys. The std::map
// overwrite mirrors last-write-wins, and its byte order mirrors the reader's ordering; n of 0
// checks "{}".
TEST(Read, ParsedObjectsOfEverySizeMatchAnOrderedMapWithLastWriteWins) {
  // Small objects are ordered by a path of their own; both must agree with a map.
  std::mt19937 rng(7);
  const char* tails[] = {"a", "b", "\u00e9", "Z", ""};
  for (int round = 0; round < 300; ++round) {
    const int n = static_cast<int>(rng() % 40);
    std::map<std::string, std::int64_t> expected;
    std::string text = "{";
    for (int i = 0; i < n; ++i) {
      // Zero to two 'k's plus one of five tails; zero 'k's with the empty tail gives the empty key
      // "". Each expected key is itself parsed from a JSON string, so it matches the reader's
      // decoding.
      std::string key = std::string(rng() % 3, 'k') + tails[rng() % 5];
      text += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
      expected[json::parse("\"" + key + "\"")->as_string()] = i;
    }
    auto v = json::parse(text + "}");
    ASSERT_TRUE(v) << text;
    const auto& o = v->as_object();
    ASSERT_EQ(o.size(), expected.size()) << text;
    auto it = expected.begin();
    for (const auto& [key, value] : o) {
      EXPECT_EQ(key, it->first);
      EXPECT_EQ(value, json::Value(it->second));
      ++it;
    }
  }
}

// The innermost value is always 1. With closed false, every level is left open.
std::string nest(std::size_t depth, bool objects, bool closed) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  if (closed)
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

// `depth` levels of mixed objects and arrays whose innermost container is empty.
std::string nest_empty(std::size_t depth) {
  // The loop adds depth-1 levels, alternating an object (odd i) and an array (even i). Example for
  // depth 3: {"k": then [0, then [] then ]} gives {"k":[0,[]]}, which is three levels.
  std::string open, close;
  for (std::size_t i = 1; i < depth; ++i) {
    open += i % 2 ? "{\"k\":" : "[0,";
    close.insert(0, i % 2 ? "}" : "]");
  }
  // The innermost empty container continues the alternation, so it is "[]" when depth is odd.
  return open + (depth % 2 ? "[]" : "{}") + close;
}

// Exactly kMaxDepth levels read and one more fails, for arrays and objects alike and in both
// modes. The "%" makes the prefix form stop at a terminator.
TEST(Read, DepthLimitIsExact) {
  for (bool objects : {false, true}) {
    EXPECT_TRUE(json::parse(nest(json::kMaxDepth, objects, true)));
    EXPECT_TRUE(json::parse_prefix(nest(json::kMaxDepth, objects, true) + "%"));
    EXPECT_EQ(outcome(json::parse(nest(json::kMaxDepth + 1, objects, true))),
              "error: nesting too deep");
    EXPECT_EQ(outcome(json::parse_prefix(nest(json::kMaxDepth + 1, objects, true) + "%")),
              "error: nesting too deep");
  }
  // An empty innermost container counts as a level too.
  EXPECT_TRUE(json::parse(nest_empty(json::kMaxDepth)));
  EXPECT_TRUE(json::parse_prefix(nest_empty(json::kMaxDepth) + "%"));
  EXPECT_EQ(outcome(json::parse(nest_empty(json::kMaxDepth + 1))), "error: nesting too deep");
  EXPECT_EQ(outcome(json::parse_prefix(nest_empty(json::kMaxDepth + 1) + "%")),
            "error: nesting too deep");
  // 129 bare brackets fail and 128 succeed, so this row also pins kMaxDepth at 128.
  EXPECT_EQ(outcome(json::parse(std::string(129, '[') + std::string(129, ']'))),
            "error: nesting too deep");
  // Depth errors never stick: the next document at the limit still reads.
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')));
}

// Hostile nesting far past the limit, closed or not, fails without exhausting the stack.
TEST(Read, VeryDeepInputFailsCleanly) {
  for (bool objects : {false, true}) {
    for (bool closed : {false, true}) {
      // 100000 levels is far past the limit. The open form is checked as well, so both modes must
      // fail before reaching the end of the input.
      const std::string text = nest(100000, objects, closed);
      EXPECT_FALSE(json::parse(text)) << objects << closed;
      EXPECT_FALSE(json::parse_prefix(text)) << objects << closed;
      // A terminator plus a single closing bracket after the open form still must not turn it into
      // a valid prefix.
      EXPECT_FALSE(json::parse_prefix(text + "%]")) << objects << closed;
    }
  }
}

// Each text is already in the writer's own form (sorted keys, -0.0, 1e-7, 1e16), so writing must
// reproduce it byte for byte, and reading that output back must compare equal.
TEST(Read, WriterOutputReadsBackEqual) {
  const char* texts[] = {
      R"({"a":[true,false,null,0,-1,18446744073709551615,1.5,-0.0,1e-7,1e16],"b":"\u0001\"é"})",
      R"([[],{},[[{"":""}]],"x"])",
      R"(1000000000000000.0)",
  };
  for (const char* t : texts) {
    auto v = json::parse(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(json::to_text(*v), t);
    auto again = json::parse(json::to_text(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
  }
}

// The reader keeps one parser per thread: results must not depend on earlier documents.
TEST(Read, EarlierDocumentsLeaveNoTrace) {
  // About 300000 objects, several megabytes, grow the reader's per-thread state before the small
  // documents below are read.
  std::string big = "[";
  for (int i = 0; i < 300000; ++i) big += "{\"k\":\"some text\"},";
  big += "0]";
  EXPECT_EQ(json::parse(big)->as_array().size(), 300001u);
  EXPECT_EQ(outcome(json::parse_prefix("[1]%")), "[1]");
  EXPECT_EQ(outcome(json::parse(nest(json::kMaxDepth + 1, false, true))),
            "error: nesting too deep");
}

// Runtime threads parse at the same time; each must see only its own documents.
TEST(Read, ConcurrentReadersDoNotShareState) {
  // Each thread counts misses only in its own slot, so the vector needs no lock and is checked
  // after every thread has joined.
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        // The input has "t" before "i", while the writer sorts keys, so the comparison text below
        // is built in sorted order. The string length varies from 0 to 49 so that documents differ
        // in size.
        const std::string expected = "{\"t\":" + std::to_string(t) + ",\"i\":[" +
                                     std::to_string(i) + ",\"" + std::string(i % 50, 'x') + "\"]}";
        auto v = json::parse_prefix(expected + "%");
        if (!v || json::to_text(*v) != R"({"i":[)" + std::to_string(i) + ",\"" +
                                          std::string(i % 50, 'x') + "\"],\"t\":" +
                                          std::to_string(t) + "}")
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
