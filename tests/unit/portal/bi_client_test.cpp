// The BI connector request bodies, byte for byte, in their three forms.
#include "portal/bi_client.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The pieces as the connector receives them, spelled out independently of the client's constants.
std::string filter_body(const std::string& key, const std::string& select, const std::string& alias,
                        const std::string& low, const std::string& high) {
  return "{\n\t\t\t\"key\":\"" + key + "\"," + select +
         "\n\t\"dimensionsFilters\":[\n\t\t[\n\t\t\t{\n\t\t\t\t\"fieldName\":\"" + alias +
         "\",\n\t\t\t\t\"values\" : [" + low + "," + high +
         "],\n\t\t\t\t\"type\" : \"INCLUDE\",\n\t\t\t\t\"operator\" : \"BETWEEN\"\n\t\t\t}\n\t\t]\n\t]\n\t}";
}

std::string date_body(const std::string& key, const std::string& select, const std::string& start,
                      const std::string& end) {
  return "{\n\t\t\t\"key\":\"" + key + "\"," + select + "\n\t\t\"dateRange\":{\n\t\t\t\"startDate\":\"" +
         start + "\",\n\t\t\t\"endDate\":\"" + end + "\"\n\t\t}\t\t\n\t\t}";
}

std::string key_only_body(const std::string& key) { return "{\n\t\t\t\t\"key\":\"" + key + "\"}"; }

struct BodyCase {
  const char* name;
  const char* select;
  const char* low;
  const char* high;
  const char* key;
  const char* alias;
  const char* table;
  std::string expected;
};

// gtest prints the parameter in its test list and beside a failure: the case name, not the raw bytes.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

const std::string kSelect = "\n\t\"fields\":[\n\t\t{\"name\":\"ID\"},\n\t\t{\"name\":\"TITLE\"}\n\t],";

class BiConnectorBody : public testing::TestWithParam<BodyCase> {};

TEST_P(BiConnectorBody, IsExactBytes) {
  const BodyCase& c = GetParam();
  EXPECT_EQ(btx::bi_connector_body({c.select, c.low, c.high, c.key, c.alias, c.table}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BiConnectorBody,
    testing::Values(
        BodyCase{"IdentifierWindow", kSelect.c_str(), "18001", "36000", "abc123", "ID", "crm_deal",
                 filter_body("abc123", kSelect, "ID", "18001", "36000")},
        BodyCase{"EmptySelectRunsIntoTheFilter", "", "1", "18000", "k", "DEAL_ID", "crm_deal_uf",
                 filter_body("k", "", "DEAL_ID", "1", "18000")},
        BodyCase{"NegativeLowerBoundUnquoted", "", "-17999", "1", "k", "ID", "crm_lead",
                 filter_body("k", "", "ID", "-17999", "1")},
        BodyCase{"TelephonyDateWindow", kSelect.c_str(), "2001-01-01", "2024-05-31", "k", "CALL_ID",
                 "telephony_call", date_body("k", kSelect, "2001-01-01", "2024-05-31")},
        BodyCase{"StagesKeyOnly", kSelect.c_str(), "1", "18000", "secret", "ID", "crm_stages",
                 key_only_body("secret")},
        BodyCase{"EntityRelationKeyOnly", "", "", "", "secret", "", "crm_entity_relation",
                 key_only_body("secret")},
        BodyCase{"AutomatedSolutionKeyOnly", kSelect.c_str(), "-5", "7", "secret", "ID",
                 "crm_automated_solution", key_only_body("secret")},
        // The table name decides the form only as a whole text.
        BodyCase{"PrefixOfKeyOnlyTableIsFull", "", "1", "2", "k", "ID", "crm_stages_history",
                 filter_body("k", "", "ID", "1", "2")},
        BodyCase{"TelephonyLookalikeIsIdentifierWindow", "", "1", "2", "k", "ID", "telephony_calls",
                 filter_body("k", "", "ID", "1", "2")},
        BodyCase{"UpperCaseTableIsFull", "", "1", "2", "k", "ID", "CRM_STAGES",
                 filter_body("k", "", "ID", "1", "2")},
        // Values inside JSON strings are escaped minimally: the body stays valid JSON, non-ASCII and
        // markup characters pass unchanged. The select body is the exporter's and goes in as given.
        BodyCase{"KeyWithQuoteAndBackslash", "", "1", "2", "a\"b\\c", "ID", "crm_deal",
                 filter_body("a\\\"b\\\\c", "", "ID", "1", "2")},
        BodyCase{"AliasWithControlBytes", "", "1", "2", "k", "I\tD\x01", "crm_deal",
                 filter_body("k", "", "I\\tD\\u0001", "1", "2")},
        BodyCase{"OrdinaryNonAsciiUnchanged", "", "1", "2", "ключ<&>", "Идентификатор", "crm_deal",
                 filter_body("ключ<&>", "", "Идентификатор", "1", "2")},
        BodyCase{"DateBoundsEscaped", "", "2001-01-01\"", "2002\n", "k", "", "telephony_call",
                 date_body("k", "", "2001-01-01\\\"", "2002\\n")},
        BodyCase{"KeyOnlyKeyEscaped", "", "", "", "x\"y", "", "crm_stages", key_only_body("x\\\"y")},
        BodyCase{"SelectBodyNotTouched", "\"a\\\"b\",", "1", "2", "k", "ID", "crm_deal",
                 filter_body("k", "\"a\\\"b\",", "ID", "1", "2")}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// A creation range goes beside the identifier window as the dateRange, before the dimension filter; the date
// form and the key-only form leave it out (their windows are the range, or nothing narrows them).
TEST(BiConnectorBodyWithRange, DateRangeBesideTheIdentifierWindow) {
  const std::string range =
      "\n\t\t\"dateRange\":{\n\t\t\t\"startDate\":\"2024-01-01\",\n\t\t\t\"endDate\":\"2024-01-31\"\n\t\t},";
  const std::string body = btx::bi_connector_body(
      {kSelect, "198001", "200000", "k", "ID", "crm_deal", "2024-01-01", "2024-01-31"});
  EXPECT_EQ(body, filter_body("k", kSelect + range, "ID", "198001", "200000"));
  EXPECT_EQ(btx::bi_connector_body({"", "1", "2", "k", "ID", "crm_stages", "2024-01-01", "2024-01-31"}),
            key_only_body("k"));
  EXPECT_EQ(btx::bi_connector_body(
                {"", "2024-01-01", "2024-01-31", "k", "ID", "telephony_call", "2024-01-01", "x"}),
            date_body("k", "", "2024-01-01", "2024-01-31"));
}

}  // namespace
