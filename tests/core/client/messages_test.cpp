// Outgoing message texts: every form, with and without a server header, fields unescaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client/messages.hpp"

using namespace quvo::client;

namespace {

// Each case holds the formatter's actual output next to the text it must equal, both built when
// the suite is instantiated; name becomes the test's suffix through the lambda passed last to
// INSTANTIATE_TEST_SUITE_P.
struct TextCase {
  const char* name;
  std::string got;
  std::string want;
};

class MessageTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(MessageTexts, AreExact) { EXPECT_EQ(GetParam().got, GetParam().want); }

// kParts is "xt" plus header "Z", command "c" and then kData, so format_parts(kParts) and
// format_raw_message("Z", "c", kData) must both give "%xt%Z%c%1%a%".
const std::vector<std::string> kNone;
const std::vector<std::string> kData = {"1", "a"};
const std::vector<std::string> kParts = {"xt", "Z", "c", "1", "a"};

// Every field is wrapped in %, so no parts give "%%" and two empty parts "%%%"; an empty header
// leaves an empty field, JSON bodies get a "1" field before them, and a % inside a field adds a
// separator.
INSTANTIATE_TEST_SUITE_P(
    Messages, MessageTexts,
    ::testing::Values(
        TextCase{"parts", format_parts(kParts), "%xt%Z%c%1%a%"},
        TextCase{"parts_equal_raw_message", format_parts(kParts), format_raw_message("Z", "c", kData)},
        TextCase{"no_parts", format_parts(kNone), "%%"},
        TextCase{"two_empty_parts", format_parts({std::string_view(), std::string_view()}), "%%%"},
        TextCase{"raw_without_header_or_data", format_raw_message("", "x", kNone), "%xt%%x%"},
        TextCase{"raw_with_data", format_raw_message("h", "cmd", kData), "%xt%h%cmd%1%a%"},
        TextCase{"keepalive_pin", format_raw_message("", "pin", {"<RoundHouseKick>"}), "%xt%%pin%<RoundHouseKick>%"},
        TextCase{"json_empty_object", format_json_message("", "x", "{}"), "%xt%%x%1%{}%"},
        TextCase{"json_with_header", format_json_message("srv", "gbd", "{\"a\":[1]}"), "%xt%srv%gbd%1%{\"a\":[1]}%"},
        TextCase{"xml", format_xml_message("sys", "verChk", "0", "<ver v='1'/>"),
                 "<msg t='sys'><body action='verChk' r='0'><ver v='1'/></body></msg>"},
        TextCase{"fields_are_not_escaped", format_raw_message("a%b", "c'd", {"<e>"}), "%xt%a%b%c'd%<e>%"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
