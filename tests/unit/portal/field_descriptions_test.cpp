// Field descriptions: each dialect's type texts give their column type, the title falls back in its order,
// and the label source comes from the description's own items, its status entity or a user type.
#include "portal/field_descriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "table/description_table.h"

namespace {

using btx::ColumnType;
using btx::FieldDialect;

// Takes one description through the same two steps for every test: the reply is decoded, its facts
// are read by the dialect, and the column is made from them. The facts are read inside the
// callback, while the decoded value is at hand, and only the finished column is carried out.
btx::ColumnDescription describe(FieldDialect dialect, const std::string& code, const std::string& json) {
  btx::ColumnDescription described;
  const bool decoded = btx::json::visit_reply(json, [&](btx::json::ReplyValue& value) {
    described = btx::describe_field(dialect, code, btx::read_field_facts(dialect, value));
  });
  // This check does not stop the test: for text that is no JSON the callback's result is missing
  // and a default column is returned, so later mismatches in the same row follow from this one.
  EXPECT_TRUE(decoded) << json;
  return described;
}

struct TypeCase {
  FieldDialect dialect;
  const char* description;
  ColumnType type;
  bool multiple;
};

// The same type text can mean different things by dialect: `char` is boolean for crm but text for
// tasks, and `crm` is text for crm but json for tasks. A type that is unknown, absent or not a
// text falls back to text, so a new portal type never fails a description.
TEST(FieldDescriptions, TypeTextsGiveTheirColumnTypes) {
  using D = FieldDialect;
  // A field with several values becomes json whatever its single type is. Each dialect has its own
  // mark for that: crm wants the JSON value `true`, so `"isMultiple":"Y"` leaves an integer field
  // as it is, while lists use `"MULTIPLE":"Y"`.
  const std::vector<TypeCase> cases = {
      {D::crm, R"({"type":"integer"})", ColumnType::integer, false},
      {D::crm, R"({"type":"int"})", ColumnType::integer, false},
      {D::crm, R"({"type":"user"})", ColumnType::integer, false},
      {D::crm, R"({"type":"employee"})", ColumnType::integer, false},
      {D::crm, R"({"type":"crm_company"})", ColumnType::integer, false},
      {D::crm, R"({"type":"crm_contact"})", ColumnType::integer, false},
      {D::crm, R"({"type":"crm_lead"})", ColumnType::integer, false},
      {D::crm, R"({"type":"crm_deal"})", ColumnType::integer, false},
      {D::crm, R"({"type":"crm_quote"})", ColumnType::integer, false},
      {D::crm, R"({"type":"crm_category"})", ColumnType::integer, false},
      {D::crm, R"({"type":"double"})", ColumnType::number, false},
      {D::crm, R"({"type":"char"})", ColumnType::boolean, false},
      {D::crm, R"({"type":"boolean"})", ColumnType::boolean, false},
      {D::crm, R"({"type":"date"})", ColumnType::date, false},
      {D::crm, R"({"type":"datetime"})", ColumnType::datetime, false},
      {D::crm, R"({"type":"crm_multifield"})", ColumnType::json, false},
      {D::crm, R"({"type":"file"})", ColumnType::json, false},
      {D::crm, R"({"type":"array"})", ColumnType::json, false},
      {D::crm, R"({"type":"location"})", ColumnType::json, false},
      {D::crm, R"({"type":"address"})", ColumnType::json, false},
      {D::crm, R"({"type":"integer","isMultiple":true})", ColumnType::json, true},
      {D::crm, R"({"type":"integer","isMultiple":"Y"})", ColumnType::integer, false},
      {D::crm, R"({"type":"string"})", ColumnType::text, false},
      {D::crm, R"({"type":"enumeration"})", ColumnType::text, false},
      {D::crm, R"({"type":"crm_status"})", ColumnType::text, false},
      {D::crm, R"({"type":"crm_currency"})", ColumnType::text, false},
      {D::crm, R"({"type":"url"})", ColumnType::text, false},
      {D::crm, R"({"type":"money"})", ColumnType::text, false},
      {D::crm, R"({"type":"crm"})", ColumnType::text, false},
      {D::crm, R"({"type":"Integer"})", ColumnType::text, false},  // type texts match byte for byte
      {D::crm, R"({"type":"never_seen"})", ColumnType::text, false},
      {D::crm, R"({"type":7})", ColumnType::text, false},
      {D::crm, R"({})", ColumnType::text, false},
      {D::crm, R"("not an object")", ColumnType::text, false},
      {D::tasks, R"({"type":"integer"})", ColumnType::integer, false},
      {D::tasks, R"({"type":"double"})", ColumnType::number, false},
      {D::tasks, R"({"type":"datetime"})", ColumnType::datetime, false},
      {D::tasks, R"({"type":"enum"})", ColumnType::text, false},
      {D::tasks, R"({"type":"string"})", ColumnType::text, false},
      {D::tasks, R"({"type":"array"})", ColumnType::json, false},
      {D::tasks, R"({"type":"crm"})", ColumnType::json, false},
      {D::tasks, R"({"type":"disk_file"})", ColumnType::json, false},
      {D::tasks, R"({"type":"char"})", ColumnType::text, false},
      {D::lists, R"({"TYPE":"S","MULTIPLE":"N"})", ColumnType::text, false},
      {D::lists, R"({"TYPE":"N"})", ColumnType::number, false},
      {D::lists, R"({"TYPE":"L"})", ColumnType::text, false},
      {D::lists, R"({"TYPE":"F"})", ColumnType::text, false},
      {D::lists, R"({"TYPE":"G"})", ColumnType::integer, false},
      {D::lists, R"({"TYPE":"E"})", ColumnType::integer, false},
      {D::lists, R"({"TYPE":"S:Date"})", ColumnType::date, false},
      {D::lists, R"({"TYPE":"S:DateTime"})", ColumnType::datetime, false},
      {D::lists, R"({"TYPE":"S:HTML"})", ColumnType::text, false},
      {D::lists, R"({"TYPE":"E:EList"})", ColumnType::integer, false},
      {D::lists, R"({"TYPE":"N:Sequence"})", ColumnType::integer, false},
      {D::lists, R"({"TYPE":"S:employee"})", ColumnType::integer, false},
      {D::lists, R"({"TYPE":"N","MULTIPLE":"Y"})", ColumnType::json, true},
      {D::lists, R"({"type":"integer"})", ColumnType::text, false},  // lists read TYPE alone
      {D::user, R"("Имя")", ColumnType::text, false},
  };
  for (const TypeCase& c : cases) {
    const btx::ColumnDescription d = describe(c.dialect, "CODE", c.description);
    // Compared by name so that a failure prints readable types instead of enumerator values.
    EXPECT_EQ(btx::column_type_name(d.type), btx::column_type_name(c.type)) << c.description;
    EXPECT_EQ(d.multiple, c.multiple) << c.description;
  }
}

// For crm the order is listLabel, formLabel, title, name and at last the code. A candidate that is
// empty or not a text is passed over: with listLabel an object and formLabel empty, the title `T`
// is taken.
TEST(FieldDescriptions, TitlesFallBackInOrder) {
  struct Case {
    FieldDialect dialect;
    const char* description;
    const char* title;
  };
  using D = FieldDialect;
  // The other dialects look in one place before the code: `title` for tasks, `NAME` for lists and,
  // for user, the description itself, which is a plain text. Keys are case-sensitive, so `NAME`
  // gives crm no title.
  const std::vector<Case> cases = {
      {D::crm, R"({"title":"UF_CRM_1","listLabel":"New Field","formLabel":"Form"})", "New Field"},
      {D::crm, R"({"title":"UF_CRM_1","listLabel":"","formLabel":"Form"})", "Form"},
      {D::crm, R"({"title":"T","listLabel":{"en":"x"},"formLabel":""})", "T"},
      {D::crm, R"({"name":"Catalog name"})", "Catalog name"},
      {D::crm, R"({"title":"","name":""})", "CODE"},
      {D::crm, R"({"NAME":"upper-case NAME is not a crm title"})", "CODE"},
      {D::tasks, R"({"title":"Task title","listLabel":"not read"})", "Task title"},
      {D::lists, R"({"NAME":"Price","title":"not read"})", "Price"},
      {D::user, R"("Имя")", "Имя"},
      {D::user, R"({"title":"not a text"})", "CODE"},
  };
  for (const Case& c : cases) {
    // `CODE` is passed as the field's code, so seeing it as the title shows that every candidate
    // was passed over.
    EXPECT_EQ(describe(c.dialect, "CODE", c.description).title, c.title) << c.description;
  }
}

// The label source says where the readable names of stored values come from: `items` for the
// description's own list, `status:` with an entity for a status list, `users` for people, and an
// empty text for none.
TEST(FieldDescriptions, LabelSourcesAndTheirItems) {
  using Items = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    FieldDialect dialect;
    const char* description;
    // The expected text of the source, empty when the column has none.
    const char* labels;
    Items items;
  };
  using D = FieldDialect;
  // Items come in two shapes: crm sends an array of ID and VALUE objects, tasks and lists a map
  // from identifier to label. In the crm row the number 80 becomes the text `80`, and the entries
  // without a VALUE or that are no object are dropped. A list that is present but empty still
  // gives `items`, while an absent one gives no source. A status needs both the type `crm_status`
  // and a `statusType`; either alone gives none.
  const std::vector<Case> cases = {
      {D::crm,
       R"({"type":"enumeration","items":[{"ID":"79","VALUE":"List item #1"},{"ID":80,"VALUE":"#2"},
           {"ID":"81"},"x"]})",
       "items",
       {{"79", "List item #1"}, {"80", "#2"}}},
      {D::crm, R"({"type":"enumeration","isMultiple":true,"items":[]})", "items", {}},
      {D::crm, R"({"type":"enumeration"})", "", {}},
      {D::crm, R"({"type":"crm_status","statusType":"DEAL_STAGE"})", "status:DEAL_STAGE", {}},
      {D::crm, R"({"type":"crm_status"})", "", {}},
      {D::crm, R"({"type":"string","statusType":"SOURCE"})", "", {}},
      {D::crm, R"({"type":"user"})", "users", {}},
      {D::crm, R"({"type":"employee","isMultiple":true})", "users", {}},
      {D::tasks,
       R"({"type":"enum","values":{"1":"Low","2":"High"}})",
       "items",
       {{"1", "Low"}, {"2", "High"}}},
      {D::tasks, R"({"type":"integer"})", "", {}},
      {D::lists,
       R"({"TYPE":"L","DISPLAY_VALUES_FORM":{"5":"Red","6":"Blue"}})",
       "items",
       {{"5", "Red"}, {"6", "Blue"}}},
      {D::lists, R"({"TYPE":"L","DISPLAY_VALUES_FORM":[]})", "items", {}},
      {D::lists, R"({"TYPE":"S:employee"})", "users", {}},
  };
  for (const Case& c : cases) {
    // A field with several values keeps its source although its column type turns to json, as the
    // `isMultiple` rows show.
    const btx::ColumnDescription d = describe(c.dialect, "CODE", c.description);
    EXPECT_EQ(btx::label_source_text(d), c.labels) << c.description;
    // Compares the pairs in order as well, so the items must keep the sequence of the reply.
    EXPECT_EQ(d.items, c.items) << c.description;
  }
}

// The portal's text is kept unmapped, so `S:DateTime` survives beside the column type made from
// it. A user description is only a title and names no type, hence the empty text.
TEST(FieldDescriptions, SourceTypeIsThePortalsText) {
  EXPECT_EQ(describe(FieldDialect::crm, "A", R"({"type":"crm_status"})").source_type, "crm_status");
  EXPECT_EQ(describe(FieldDialect::lists, "A", R"({"TYPE":"S:DateTime"})").source_type, "S:DateTime");
  EXPECT_EQ(describe(FieldDialect::user, "A", R"("Title")").source_type, "");
}

// The method's name picks the dialect, and parameters after the `?` do not disturb it. The catalog
// method is read as crm, which is where the crm fallback to `name` in the title test matters.
TEST(FieldDescriptions, DialectOfEachFieldsMethod) {
  EXPECT_EQ(btx::field_dialect("tasks.task.getFields"), FieldDialect::tasks);
  EXPECT_EQ(btx::field_dialect("lists.field.get?&IBLOCK_TYPE_ID=lists&IBLOCK_ID=7"), FieldDialect::lists);
  EXPECT_EQ(btx::field_dialect("user.fields"), FieldDialect::user);
  EXPECT_EQ(btx::field_dialect("crm.item.fields?&entityTypeId=177"), FieldDialect::crm);
  EXPECT_EQ(btx::field_dialect("catalog.catalog.getFields"), FieldDialect::crm);
}

}  // namespace
