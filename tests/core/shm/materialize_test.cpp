// Materialization of every FlexBuffer value type into JSON, hostile buffers included.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/json/writer.hpp"
#include "core/shm/materialize.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using namespace testing;

// One table row: a label that becomes the test name, a factory that builds the buffer, and the
// expected outcome.
struct MaterializeCase {
  const char* label;
  // Called once per run through GetParam().make(), so every run gets its own buffer.
  std::function<Flex()> make;
  std::string expected;  // JSON text, or "!" followed by the error's beginning
};

// Parameterised over MaterializeCase; the instantiation below names each instance after its label.
class Materialize : public ::testing::TestWithParam<MaterializeCase> {};

// Materialises the root value and compares its JSON text, or, for a '!' case, checks the beginning
// of the error message.
TEST_P(Materialize, ConvertsEveryType) {
  const Flex f = GetParam().make();
  auto v = materialize(f.view(), f.root());
  const std::string& expected = GetParam().expected;
  // A leading '!' marks an expected error, and the rest is only a prefix. For example, "!cannot
  // convert to JSON: " accepts any reason after the colon.
  if (expected[0] == '!') {
    // The streamed text is evaluated only when the assertion fails, that is, when v is ok, so
    // dereferencing v there is valid and prints the value produced.
    ASSERT_FALSE(v.ok()) << json::to_text(*v);
    // Only the first expected.size()-1 characters of the message are compared. "!cannot convert to
    // JSON: blob" therefore also matches a longer message such as "...: blobs have no JSON form".
    EXPECT_EQ(v.error().message().substr(0, expected.size() - 1), expected.substr(1)) << v.error().message();
  } else {
    // Conversely, the error message is streamed only when v is not ok.
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(json::to_text(*v), expected);
  }
}

// Hand-made buffers: a root of `type` with its one value byte at width 1.
Flex narrow(std::uint8_t type_code, std::uint8_t value) {
  // FlexBuffers ends a buffer with the root value, then its packed type byte (type in the upper
  // six bits, width code 0 for one byte in the lower two), then the root's byte width.
  return Flex{{value, static_cast<std::uint8_t>(type_code << 2), 1}};
}

// The stock builder covers the ordinary encodings of each type, ours() the producer's writer, and
// hand-made bytes the forms no builder writes or corrupt input. NaN and infinities become null.
// The stock builder's map comes out with keys sorted ("a" before "b") whatever order they were
// added in. A double keeps its fraction in text ("2.0"). Blobs, even nested ones, 8-bit floats,
// invalid UTF-8, cyclic vectors and reads beyond the bytes all fail.
INSTANTIATE_TEST_SUITE_P(
    Types, Materialize,
    ::testing::Values(
        MaterializeCase{"Null", [] { return stock([](auto& b) { b.Null(); }); }, "null"},
        MaterializeCase{"Bool", [] { return stock([](auto& b) { b.Bool(true); }); }, "true"},
        MaterializeCase{"Int", [] { return stock([](auto& b) { b.Int(-300000); }); }, "-300000"},
        MaterializeCase{"IntNonNegative", [] { return stock([](auto& b) { b.Int(5); }); }, "5"},
        MaterializeCase{"UintMax", [] { return stock([](auto& b) { b.UInt(UINT64_MAX); }); }, "18446744073709551615"},
        MaterializeCase{"IndirectInt", [] { return stock([](auto& b) { b.IndirectInt(-7); }); }, "-7"},
        MaterializeCase{"IndirectUint", [] { return stock([](auto& b) { b.IndirectUInt(70000); }); }, "70000"},
        MaterializeCase{"Float32", [] { return stock([](auto& b) { b.Float(2.5f); }); }, "2.5"},
        MaterializeCase{"Double", [] { return stock([](auto& b) { b.Double(0.1); }); }, "0.1"},
        MaterializeCase{"IndirectDouble", [] { return stock([](auto& b) { b.IndirectDouble(-0.1); }); }, "-0.1"},
        MaterializeCase{"IndirectFloat", [] { return stock([](auto& b) { b.IndirectFloat(-1.5f); }); }, "-1.5"},
        MaterializeCase{"NaN", [] { return stock([](auto& b) { b.Double(std::nan("")); }); }, "null"},
        MaterializeCase{"Infinity", [] { return stock([](auto& b) { b.Float(-INFINITY); }); }, "null"},
        MaterializeCase{"String", [] { return stock([](auto& b) { b.String("h\xc3\xa9\"llo"); }); }, "\"h\xc3\xa9\\\"llo\""},
        MaterializeCase{"Key", [] { return stock([](auto& b) { b.Key("k"); }); }, "\"k\""},
        MaterializeCase{"Map", [] { return stock([](auto& b) { b.Map([&] { b.Int("b", 1); b.String("a", "x"); }); }); },
                        R"({"a":"x","b":1})"},
        MaterializeCase{"Nested", [] { return ours(R"([{"a":[1,{"b":null}]},[],{}])"); }, R"([{"a":[1,{"b":null}]},[],{}])"},
        MaterializeCase{"TypedVector", [] { const std::int64_t v[] = {1, -2, 3}; return stock([&](auto& b) { b.Vector(v, 3); }); }, "[1,-2,3]"},
        MaterializeCase{"FixedVector", [] { const double v[] = {1.5, 2.0}; return stock([&](auto& b) { b.FixedTypedVector(v, 2); }); }, "[1.5,2.0]"},
        MaterializeCase{"BoolVector", [] { const bool v[] = {true, false}; return stock([&](auto& b) { b.Vector(v, 2); }); }, "[true,false]"},
        MaterializeCase{"KeyVector", [] { return stock([](auto& b) { b.TypedVector([&] { b.Key("x"); b.Key("y"); }); }); }, R"(["x","y"])"},
        MaterializeCase{"Blob", [] { return stock([](auto& b) { b.Blob("ab", 2); }); }, "!cannot convert to JSON: blob"},
        MaterializeCase{"BlobInside", [] { return stock([](auto& b) { b.Map([&] { b.Blob("x", "ab", 2); }); }); }, "!cannot convert to JSON: blob"},
        MaterializeCase{"Float8Bit", [] { return narrow(3, 0); }, "!cannot convert to JSON: float of 8 bits"},
        MaterializeCase{"BadUtf8", [] { return stock([](auto& b) { b.String("\xff"); }); }, "!cannot convert to JSON: string is not valid UTF-8"},
        // A vector holding itself: without a bound this recursion never ends.
        MaterializeCase{"SelfCycle", [] { return Flex{{1, 0, 40, 2, 40, 1}}; }, "!cannot convert to JSON: "},
        // A vector holding itself twice: exponential without a work budget.
        MaterializeCase{"DoubleCycle", [] { return Flex{{2, 0, 1, 40, 40, 4, 40, 1}}; }, "!cannot convert to JSON: "},
        MaterializeCase{"StringPastEnd", [] { return Flex{{9, 'a', 0, 2, 20, 1}}; }, "!Flexbuffer Read Error: offset or length outside the buffer"},
        MaterializeCase{"KeyUnterminated", [] { return Flex{{'a', 'b', 2, 16, 1}}; }, "!Flexbuffer Read Error: key is not terminated"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace quvo::shm
