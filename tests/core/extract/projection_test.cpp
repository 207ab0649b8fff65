// Projections: building trees from field paths, and the projected parse checked both against
// worked examples and against a full parse pruned afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/extract/projection.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "extract/prune_reference.hpp"

namespace json = quvo::json;
using quvo::extract::build_projection;
using quvo::extract::parse_projected;
using quvo::extract::ProjectionNode;

namespace {

// A tree as text: "*" for keep_whole, "{key:child,...}" otherwise.
std::string render(const ProjectionNode& n) {
  if (n.keep_whole) return "*";
  std::string s = "{";
  for (const auto& [key, child] : n.children) {
    if (s.size() > 1) s += ',';
    s += key + ":" + render(child);
  }
  return s + "}";
}

std::string built(const std::vector<std::string>& fields) {
  auto p = build_projection(fields);
  return p ? render(**p) : "error: " + p.error().message();
}

struct BuildCase {
  std::vector<std::string> fields;
  std::string tree;
};

void PrintTo(const BuildCase& c, std::ostream* os) {
  for (const auto& f : c.fields) *os << '"' << f << "\" ";
}

class Build : public ::testing::TestWithParam<BuildCase> {};

TEST_P(Build, TreeOrError) { EXPECT_EQ(built(GetParam().fields), GetParam().tree); }

INSTANTIATE_TEST_SUITE_P(
    Table, Build,
    ::testing::Values(
        BuildCase{{}, "error: a projection needs at least one field"},
        BuildCase{{"a"}, "{a:*}"},
        BuildCase{{"a.b", "a.c", "d"}, "{a:{b:*,c:*},d:*}"},
        // A shorter path covers longer ones, in either order.
        BuildCase{{"a", "a.b"}, "{a:*}"}, BuildCase{{"a.b", "a"}, "{a:*}"},
        BuildCase{{"a.b.c", "a.b"}, "{a:{b:*}}"},
        // Trimming: ASCII and other Unicode whitespace around the path, never inside it.
        BuildCase{{" a.b \t\n"}, "{a:{b:*}}"},
        BuildCase{{"\u3000c\u00a0", "\u2003d\u2028", "\xc2\x85" "e"}, "{c:*,d:*,e:*}"},
        BuildCase{{"a. b"}, "{a:{ b:*}}"}, BuildCase{{"\xc3\xa9.x"}, "{\xc3\xa9:{x:*}}"},
        BuildCase{{""}, "error: empty field path"}, BuildCase{{" \t "}, "error: empty field path"},
        BuildCase{{"\u2003\u3000"}, "error: empty field path"},
        BuildCase{{"a."}, "error: invalid field path 'a.'"},
        BuildCase{{".a"}, "error: invalid field path '.a'"},
        BuildCase{{"a..b"}, "error: invalid field path 'a..b'"},
        BuildCase{{"  a. "}, "error: invalid field path 'a.'"},
        BuildCase{{"."}, "error: invalid field path '.'"},
        // Order matters for validation only: a covered path stops being checked at the
        // segment taken on the covering node, which itself must still be non-empty.
        BuildCase{{"a.b."}, "error: invalid field path 'a.b.'"},
        BuildCase{{"a", "a.b."}, "{a:*}"}, BuildCase{{"a", "a.b..c"}, "{a:*}"},
        BuildCase{{"a.b.", "a"}, "error: invalid field path 'a.b.'"},
        BuildCase{{"a", "a..b"}, "error: invalid field path 'a..b'"},
        // The first failing path decides the message.
        BuildCase{{"x", " ", "a."}, "error: empty field path"},
        BuildCase{{"x", "a.", " "}, "error: invalid field path 'a.'"}));

std::string projected(const std::vector<std::string>& fields, std::string_view payload) {
  auto p = build_projection(fields);
  if (!p) return "bad projection: " + p.error().message();
  auto v = parse_projected(payload, **p);
  return v ? json::to_text(*v) : "error: " + v.error().message();
}

struct ParseCase {
  std::vector<std::string> fields;
  std::string payload;
  std::string result;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.payload; }

class Projected : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Projected, KeepsOnlyTheFields) {
  EXPECT_EQ(projected(GetParam().fields, GetParam().payload), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Projected,
    ::testing::Values(
        // Arrays are traversed at the same node; scalar elements stay as they are.
        ParseCase{{"units.id", "units.pos.x"},
                  R"({"time":5,"units":[{"id":1,"pos":{"x":1,"y":2},"hp":3},7,{"id":2,"hp":4}]}%)",
                  R"({"units":[{"id":1,"pos":{"x":1}},7,{"id":2}]})"},
        ParseCase{{"a"}, R"([{"a":1,"b":2},{"b":3},"s"])", R"([{"a":1},{},"s"])"},
        ParseCase{{"a.b"}, R"({"a":[[{"b":1,"c":2}],[]]})", R"({"a":[[{"b":1}],[]]})"},
        // Kept whole, with everything below.
        ParseCase{{"a"}, R"({"a":{"b":[1,{"c":2}]},"d":1})", R"({"a":{"b":[1,{"c":2}]}})"},
        ParseCase{{"a.b", "a"}, R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1,"c":2}})"},
        // Present without wanted keys: empty object; absent: missing.
        ParseCase{{"a.b"}, R"({"a":{"z":1}})", R"({"a":{}})"},
        ParseCase{{"a"}, R"({"z":{"a":1}})", "{}"},
        // A scalar where an object was expected is kept.
        ParseCase{{"a.b"}, R"({"a":5,"c":6})", R"({"a":5})"},
        ParseCase{{"a.b"}, R"({"a":null})", R"({"a":null})"},
        ParseCase{{"a"}, "42%", "42"}, ParseCase{{"a"}, R"("x"%)", R"("x")"},
        // Later duplicates replace earlier ones, kept parts included.
        ParseCase{{"a.b"}, R"({"a":1,"a":{"b":2,"c":3}})", R"({"a":{"b":2}})"},
        ParseCase{{"a.b"}, R"({"a":{"b":1},"a":{"c":2}})", R"({"a":{}})"},
        // Keys are compared after unescaping; segments are case-sensitive.
        ParseCase{{"a", "\xc3\xa9"}, R"({"\u0061":1,"\u00e9":2,"A":3})", R"({"a":1,"é":2})"},
        // The first complete value is used, whatever follows.
        ParseCase{{"a"}, R"({"a":1,"b":"}"}%{"a":2})", R"({"a":1})"},
        ParseCase{{"a"}, " \n{\"a\":[1,2]}%%", R"({"a":[1,2]})"},
        // Skipped members are still checked.
        ParseCase{{"a"}, R"({"a":1,"b":[1,]})", "error: syntax error"},
        ParseCase{{"a"}, R"({"a":1,"b":tru})", "error: invalid literal"},
        ParseCase{{"a"}, "{\"a\":1,\"b\":\"\x01\"}",
                  "error: unescaped control character in string"},
        ParseCase{{"a"}, "{\"a\":1,\"b\":\"\xff\"}", "error: invalid UTF-8"},
        ParseCase{{"a"}, R"({"a":1,"b":01})", "error: invalid number"},
        ParseCase{{"a"}, R"({"a":1,"b":{"c":1})", "error: unexpected end of input"},
        ParseCase{{"a"}, "", "error: empty input"}));

std::string nest(std::size_t depth, bool closed) {
  std::string s = "{\"a\":1,\"skip\":";
  for (std::size_t i = 0; i < depth; ++i) s += "[";
  if (closed)
    for (std::size_t i = 0; i < depth; ++i) s += "]";
  return s + (closed ? "}%" : "");
}

TEST(ProjectedDepth, LimitAppliesToSkippedMembersToo) {
  // The outer object is one level: 127 nested arrays inside make 128.
  EXPECT_EQ(projected({"a"}, nest(json::kMaxDepth - 1, true)), R"({"a":1})");
  EXPECT_EQ(projected({"a"}, nest(json::kMaxDepth, true)), "error: nesting too deep");
  for (bool closed : {false, true})
    EXPECT_TRUE(projected({"a"}, nest(100000, closed)).starts_with("error: ")) << closed;
}

std::string dotted(std::size_t segments) {
  std::string path = "a";
  for (std::size_t i = 1; i < segments; ++i) path += ".a";
  return path;
}

TEST(BuildDepth, PathsEndAtTheReadersNestingLimit) {
  // The deepest path that can still match: 128 nested objects hold the value.
  std::string payload = "1";
  for (std::size_t i = 0; i < json::kMaxDepth; ++i) payload = R"({"a":)" + payload + "}";
  EXPECT_EQ(projected({dotted(json::kMaxDepth)}, payload), payload);
  EXPECT_EQ(built({dotted(json::kMaxDepth + 1)}), "error: field path deeper than 128 levels");
  // A covered path is never walked that far, so its length does not matter.
  EXPECT_EQ(built({"a", dotted(json::kMaxDepth + 1)}), "{a:*}");
}

TEST(BuildDepth, HugePathIsRefusedWithoutExhaustingTheStack) {
  // In a child: before the limit, tearing such a tree down overflowed the stack.
  EXPECT_EXIT(
      {
        bool refused = !build_projection({dotted(500000)});
        std::exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProjectedLifetime, TreeOutlivesItsFieldList) {
  quvo::extract::Projection p;
  {
    std::vector<std::string> fields{"a.b"};
    p = *build_projection(fields);
  }
  auto v = parse_projected(R"({"a":{"b":1,"c":2}})", *p);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v), R"({"a":{"b":1}})");
}

using quvo::extract::testing::prune;

// Random payload text over a small key alphabet, so projections hit, miss and collide.
class PayloadGen {
 public:
  explicit PayloadGen(std::uint64_t seed) : rng_(seed) {}

  std::string value(int depth) {
    std::string s;
    emit(s, depth);
    return s;
  }

  std::vector<std::string> fields() {
    std::vector<std::string> out;
    const int count = 1 + pick(3);
    for (int i = 0; i < count; ++i) {
      std::string path = key();
      for (int d = pick(3); d > 0; --d) path += "." + key();
      out.push_back(path);
    }
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  std::string key() { return std::string(1, static_cast<char>('a' + pick(3))); }
  std::string ws() { return pick(4) == 0 ? " \n" : ""; }

  void emit(std::string& s, int depth) {
    const int kind = depth <= 0 ? 2 + pick(5) : pick(7);
    switch (kind) {
      case 0: {
        s += "{" + ws();
        for (int n = pick(5), i = 0; i < n; ++i) {
          if (i) s += ",";
          s += "\"" + key() + "\"" + ws() + ":";
          emit(s, depth - 1);
        }
        s += "}";
        break;
      }
      case 1: {
        s += "[";
        for (int n = pick(4), i = 0; i < n; ++i) {
          if (i) s += "," + ws();
          emit(s, depth - 1);
        }
        s += "]";
        break;
      }
      case 2: s += std::to_string(static_cast<std::int64_t>(rng_() % 2001) - 1000); break;
      case 3: s += pick(2) ? "1.25e3" : "-0.5"; break;
      case 4: s += pick(2) ? R"("t\u00e9xt")" : R"("a\"}]")"; break;
      case 5: s += pick(2) ? "true" : "null"; break;
      default: s += "false"; break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(ProjectedAgainstFullParse, RandomPayloadsAndProjections) {
  PayloadGen gen(20261212);
  for (int i = 0; i < 3000; ++i) {
    const std::string payload = gen.value(5) + (i % 2 ? "%" : "");
    const auto fields = gen.fields();
    auto p = build_projection(fields);
    ASSERT_TRUE(p);
    auto full = json::parse_prefix(payload);
    auto fast = parse_projected(payload, **p);
    ASSERT_TRUE(full) << payload;
    ASSERT_TRUE(fast) << payload;
    ASSERT_EQ(json::to_text(*fast), json::to_text(prune(*full, **p))) << payload;
  }
}

TEST(ProjectedAgainstFullParse, InvalidPayloadsFailAlike) {
  PayloadGen gen(7);
  const quvo::extract::Projection projection = *build_projection({"a"});
  const ProjectionNode& root = *projection;
  for (int i = 0; i < 2000; ++i) {
    std::string payload = gen.value(4);
    // Cut or corrupt one byte; both parsers must agree on success and on the description.
    const std::size_t at = static_cast<std::size_t>(i) % payload.size();
    if (i % 2) payload.resize(at);
    else payload[at] = "{}[],:\"x"[i % 8];
    auto full = json::parse_prefix(payload);
    auto fast = parse_projected(payload, root);
    ASSERT_EQ(full.ok(), fast.ok()) << payload;
    if (!full) ASSERT_EQ(full.error(), fast.error()) << payload;
  }
}

}  // namespace
