// The feed's entity types: identifiers for column names, the key, the types from the descriptions.
#include "odata/entity_model.h"

#include <gtest/gtest.h>

#include "support/described_column.h"

namespace btx::odata {
namespace {

using test::described_column;

// Invalid characters turn into `_` one for one instead of being dropped, so `crm.deal` gives
// `crm_deal`. A leading digit is kept behind an added `_`, and empty text still gives a name, `_`.
TEST(IdentifierOf, KeepsLettersDigitsAndUnderscoreOnly) {
  struct Case {
    std::string text;
    std::string identifier;
  };
  // The stray byte's literal is split because a hex escape takes as many hex digits as follow, and
  // `b` is one. The last case fixes the length limit: 200 characters are cut to 128.
  const Case cases[] = {
      {"ID", "ID"},
      {"UF_CRM_1700000000", "UF_CRM_1700000000"},
      {"1C_CODE", "_1C_CODE"},
      {"", "_"},
      {"DATE CREATE", "DATE_CREATE"},
      {"crm.deal", "crm_deal"},
      {"Сумма", "_____"},  // each Cyrillic letter one `_`
      {"a\xff"
       "b",
       "a_b"},  // a stray byte one `_`
      {std::string(200, 'x'), std::string(128, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(identifier_of(c.text), c.identifier);
  }
}

// Uniqueness is judged after the conversion to an identifier: `A B`, `A_B` and `A.B` all become
// `A_B`, so the second and third get `_2` and `_3`.
TEST(UniqueIdentifier, NumbersTheNamesThatMeetAgain) {
  // One list serves all the calls and the test adds nothing to it, so each call must record the
  // name it returns. The expectations therefore depend on the order of the calls.
  std::vector<std::string> taken;
  EXPECT_EQ(unique_identifier("A B", taken), "A_B");
  EXPECT_EQ(unique_identifier("A_B", taken), "A_B_2");
  EXPECT_EQ(unique_identifier("A.B", taken), "A_B_3");
  // A name that was itself made by numbering counts as taken, so asking for it gives `A_B_2_2`.
  EXPECT_EQ(unique_identifier("A_B_2", taken), "A_B_2_2");
  const std::string long_name(128, 'y');
  EXPECT_EQ(unique_identifier(long_name, taken), long_name);
  // The 129 characters are cut to 128 and meet the name before. The suffix has to fit the limit
  // too, so the base shrinks to 126: 126 + 2 = 128.
  EXPECT_EQ(unique_identifier(long_name + "z", taken), std::string(126, 'y') + "_2");
}

TEST(EntityTypeOf, TypesEveryColumnAndMakesTheIdentifierTheKey) {
  const std::vector<ColumnDescription> columns = {
      described_column("TITLE", ColumnType::text, false, "Название"),
      described_column("ID", ColumnType::number),
      described_column("OPPORTUNITY", ColumnType::number),
      described_column("CLOSED", ColumnType::boolean),
      described_column("BEGINDATE", ColumnType::date),
      described_column("DATE_CREATE", ColumnType::datetime),
      described_column("UF_JSON", ColumnType::json),
      described_column("UF_LIST", ColumnType::integer, true),
  };
  const EntityType type = entity_type_of("crm_deal", columns, "ID");
  ASSERT_EQ(type.properties.size(), columns.size());
  EXPECT_FALSE(type.generated_key());
  // The key is an index into `properties`, not a column code; ID stands second, hence 1.
  EXPECT_EQ(type.key, 1u);
  struct Expected {
    const char* name;
    EdmType type;
    bool nullable;
    bool collection;
  };
  // Rows run parallel to `columns`. ID and OPPORTUNITY are both number columns, yet only the key
  // becomes an integer, and only the key is not nullable.
  const Expected expected[] = {
      {"TITLE", EdmType::string, true, false},
      {"ID", EdmType::int64, false, false},  // a number identifier is an integer key
      {"OPPORTUNITY", EdmType::double_number, true, false},
      {"CLOSED", EdmType::boolean, true, false},
      {"BEGINDATE", EdmType::date, true, false},
      {"DATE_CREATE", EdmType::date_time_offset, true, false},
      {"UF_JSON", EdmType::string, true, false},
      {"UF_LIST", EdmType::int64, true, true},
  };
  for (std::size_t i = 0; i < columns.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(type.properties[i].name, expected[i].name);
    EXPECT_EQ(type.properties[i].type, expected[i].type);
    EXPECT_EQ(type.properties[i].nullable, expected[i].nullable);
    EXPECT_EQ(type.properties[i].collection, expected[i].collection);
    // With no generated key in front, a property's position equals that of its column.
    EXPECT_EQ(type.properties[i].column, i);
  }
  EXPECT_EQ(type.properties[0].title, "Название");
  EXPECT_EQ(type.properties[1].title, "");
}

TEST(EntityTypeOf, GeneratesARowKeyWithoutAnIdentifierColumn) {
  struct Case {
    const char* key_code;
    std::vector<ColumnDescription> columns;
  };
  // The key falls back to a generated one when no code is given, when the column is absent, or
  // when it holds several values. In the last case a real column already bears the generated key's
  // name.
  const Case cases[] = {
      {"", {described_column("NAME", ColumnType::text)}},
      {"ID", {described_column("NAME", ColumnType::text)}},
      {"ID", {described_column("ID", ColumnType::integer, true)}},  // a multiple column is no key
      {"ID", {described_column("_row", ColumnType::text)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_code);
    const EntityType type = entity_type_of("t", c.columns, c.key_code);
    ASSERT_TRUE(type.generated_key());
    EXPECT_EQ(type.key, 0u);
    EXPECT_EQ(type.properties[0].name, "_row");
    EXPECT_EQ(type.properties[0].type, EdmType::int64);
    EXPECT_FALSE(type.properties[0].nullable);
    EXPECT_EQ(type.properties.size(), c.columns.size() + 1);
    // Each case has one column, so it sits at index 1 behind the generated key. A column called
    // `_row` has to yield its name, or the type would declare two properties alike.
    EXPECT_NE(type.properties[1].name, "_row");
  }
}

TEST(EntityTypeOf, MakesATextIdentifierAStringKey) {
  const EntityType type =
      entity_type_of("status", {described_column("STATUS_ID", ColumnType::text)}, "STATUS_ID");
  // Unlike a number identifier, a text one keeps its string type, but it loses its nullability all
  // the same.
  EXPECT_EQ(type.properties[type.key].type, EdmType::string);
  EXPECT_FALSE(type.properties[type.key].nullable);
}

}  // namespace
}  // namespace btx::odata
