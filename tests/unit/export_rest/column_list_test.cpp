/*
 * Feeds ready-made portal replies to columns_from_fields_reply and compares the resulting column
 * names, their order and their descriptions with expected tables. A StringBodyWriter stands where
 * the response would go, so the tests tell three endings apart: columns built with nothing
 * written, a portal error written to the body, or RequestAbandoned thrown with the body still
 * empty. The lists that need no reply go through build_column_list instead. The later tests read
 * the descriptions that come beside the columns, which must match them index by index.
 */
#include "export_rest/column_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/abandon.h"
#include "table/description_table.h"

namespace {

using Names = std::vector<std::string>;

// Keeps the built order, so comparing the result with an expected list checks the order of the
// columns as well as their presence.
Names names_of(const btx::ColumnListResult& built) {
  Names names;
  for (const auto& column : built.columns) {
    names.push_back(column.name);
  }
  return names;
}

// The order here is part of the expectation: these columns come in this fixed sequence, not
// sorted, ahead of whatever the reply adds. FixedColumnsAreTitledByTheirCodes relies on the same
// sequence.
const Names kListElementColumns = {"ID",   "IBLOCK_ID",     "IBLOCK_SECTION_ID", "CREATED_BY", "BP_PUBLISHED",
                                   "CODE", "ACTIVE_FROM_X", "ACTIVE_FROM",       "ACTIVE_TO",  "MODIFIED_BY"};

// Works on a copy, so the shared constant stays as it is for the next case. The tail holds just
// the reply's own columns, without names already among the fixed ten.
Names with_element_columns(const Names& tail) {
  Names all = kListElementColumns;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// One reply and the columns it must give. The two methods belong with the reply's shape: the field
// object lies directly in result for some pairs, and under fields or catalog for others.
struct FieldsCase {
  const char* what;
  const char* fields_method;
  const char* list_method;
  // Empty means no narrowing: the cases that leave it empty expect every field of the reply.
  Names select;
  const char* reply;
  Names expected;
};

// Names are sorted by bytes before tasks names are converted, and duplicates go after conversion.
// For example, A_B, AB and a_b sort to AB, A_B, a_b, because 'B' is a lower byte than '_'. They
// convert to ab, aB, aB, the second aB is dropped, and tags is appended since no field gave it.
TEST(ColumnList, BuildsColumnsFromTheFieldObject) {
  const std::vector<FieldsCase> cases = {
      {"byte-wise sort puts upper-case first",
       "crm.quote.fields",
       "crm.quote.list",
       {},
       R"({"result":{"amount":{},"UF_X":{},"TITLE":{},"ID":{}}})",
       {"ID", "TITLE", "UF_X", "amount"}},
      {"member values are ignored",
       "user.fields",
       "user.get",
       {},
       R"({"result":{"NAME":"Имя","ID":7,"ACTIVE":null}})",
       {"ACTIVE", "ID", "NAME"}},
      {"non-ASCII names sort after ASCII by bytes",
       "crm.product.fields",
       "crm.product.list",
       {},
       R"({"result":{"Ярлык":{},"z":{},"A":{}}})",
       {"A", "z", "Ярлык"}},
      {"empty field object", "crm.status.fields", "crm.status.list", {}, R"({"result":{}})", {}},
      {"repeated names and a repeated result",
       "crm.status.fields",
       "crm.status.list",
       {},
       R"({"result":{"X":{}},"result":{"B":{},"A":1,"B":[],"\u0043":{}}})",
       {"A", "B", "C"}},
      {"select narrows exactly, no case folding",
       "crm.quote.fields",
       "crm.quote.list",
       {"TITLE", "id", "ID ", "UF_X"},
       R"({"result":{"ID":{},"TITLE":{},"UF_X":{}}})",
       {"TITLE", "UF_X"}},
      {"select naming nothing leaves no column",
       "crm.quote.fields",
       "crm.quote.list",
       {"NOPE"},
       R"({"result":{"ID":{}}})",
       {}},
      {"items: fields of result",
       "crm.item.fields?&entityTypeId=7",
       "crm.item.list",
       {},
       R"({"result":{"fields":{"title":{},"id":{}}}})",
       {"id", "title"}},
      {"categories: fields of result",
       "crm.category.fields?&entityTypeId=2",
       "crm.category.list",
       {},
       R"({"result":{"fields":{"name":{},"id":{}}}})",
       {"id", "name"}},
      {"catalogues: catalog of result",
       "catalog.catalog.getFields",
       "catalog.catalog.list",
       {},
       R"({"result":{"catalog":{"name":{},"id":{}}}})",
       {"id", "name"}},
      {"list elements: ten fixed columns first, a repeated ID skipped",
       "lists.field.get?&IBLOCK_ID=3",
       "lists.element.get",
       {},
       R"({"result":{"PROPERTY_5":{},"NAME":{},"ID":{},"CODE":{}}})",
       with_element_columns({"NAME", "PROPERTY_5"})},
      {"list elements: fixed columns ignore the select list",
       "lists.field.get?&IBLOCK_ID=3",
       "lists.element.get",
       {"NAME"},
       R"({"result":{"PROPERTY_5":{},"NAME":{}}})",
       with_element_columns({"NAME"})},
      {"tasks: camel case after the sort, lower-case tags last",
       "tasks.task.getFields",
       "tasks.task.list",
       {},
       R"({"result":{"fields":{"UF_CRM_TASK":{},"RESPONSIBLE_ID":{},"ID":{},"TITLE":{}}}})",
       {"id", "responsibleId", "title", "ufCrmTask", "tags"}},
      {"tasks: TAGS gives one tags column at its sorted place",
       "tasks.task.getFields",
       "tasks.task.list",
       {},
       R"({"result":{"fields":{"ZZZ":{},"TAGS":{},"A":{}}}})",
       {"a", "tags", "zzz"}},
      {"tasks: names equal after conversion appear once",
       "tasks.task.getFields",
       "tasks.task.list",
       {},
       R"({"result":{"fields":{"A_B":{},"AB":{},"a_b":{}}}})",
       {"ab", "aB", "tags"}},
      {"tasks: select converted too",
       "tasks.task.getFields",
       "tasks.task.list",
       {"RESPONSIBLE_ID", "tags"},
       R"({"result":{"fields":{"RESPONSIBLE_ID":{},"ID":{}}}})",
       {"responsibleId", "tags"}},
      {"tasks: empty field object gives tags alone",
       "tasks.task.getFields",
       "tasks.task.list",
       {},
       R"({"result":{"fields":{}}})",
       {"tags"}},
  };
  // A mismatch is recorded with the case's label and the loop goes on, so one run shows every
  // failing case.
  for (const auto& c : cases) {
    // A new writer for each case, so text written by one cannot show up in the check of another.
    btx::StringBodyWriter w;
    const auto built = btx::columns_from_fields_reply(c.reply, c.fields_method, c.list_method, c.select, w);
    EXPECT_EQ(built.outcome, btx::ColumnListResult::Outcome::built) << c.what;
    EXPECT_EQ(names_of(built), c.expected) << c.what;
    // Building columns must leave the body untouched; text here would mean an error was relayed
    // although the outcome says built.
    EXPECT_EQ(w.body, "") << c.what;
  }
}

// The two fixed lists need no portal call (the webhook here leads nowhere) and ignore the select list.
TEST(ColumnList, FixedListsNeedNoPortalCall) {
  // Shared by both calls, so the single check at the end covers them together.
  btx::StringBodyWriter w;
  // X matches none of the fixed names, so a list that obeyed the select would come back empty
  // here.
  const auto lists = btx::build_column_list("http://127.0.0.1:1/x/", "lists.fields", "lists.get", {"X"}, w);
  // The parentheses around the braced list are needed: the preprocessor does not group by braces
  // and would split the macro's arguments at the commas.
  EXPECT_EQ(names_of(lists), (Names{"ID", "NAME", "ACTIVE"}));
  EXPECT_EQ(lists.outcome, btx::ColumnListResult::Outcome::built);
  const auto fields =
      btx::build_column_list("http://127.0.0.1:1/x/", "lists.field.fields", "lists.field.get", {}, w);
  EXPECT_EQ(names_of(fields), (Names{"FIELD_ID", "NAME", "TYPE", "MULTIPLE"}));
  EXPECT_EQ(fields.outcome, btx::ColumnListResult::Outcome::built);
  EXPECT_EQ(w.body, "");
}

// The reply and the exact body it must produce: a one-column table with error_query as its header
// row and the error text as its only record.
struct RelayCase {
  const char* reply;
  const char* body;
};

// A portal error is relayed once, in full form (the rate limit included: the fields call is not repeated).
TEST(ColumnList, RelaysPortalErrors) {
  // The text is the code followed by the description in parentheses, whatever the order of the
  // members; a missing description leaves the parentheses empty, as in "E ()". The bodies use the
  // raw-string delimiter j because they contain a parenthesis followed by a quote, which would end
  // a plain raw string early.
  const std::vector<RelayCase> cases = {
      {R"({"error":"QUERY_LIMIT_EXCEEDED","error_description":"Too many requests"})",
       R"j([["error_query"],["QUERY_LIMIT_EXCEEDED (Too many requests)"]])j"},
      {R"({"error_description":"D","error":"E"})", R"j([["error_query"],["E (D)"]])j"},
      {R"({"error":"E"})", R"j([["error_query"],["E ()"]])j"},
      {R"(["error"])", R"j([["error_query"],["Ошибка 403"]])j"},
  };
  for (const auto& c : cases) {
    btx::StringBodyWriter w;
    const auto built = btx::columns_from_fields_reply(c.reply, "crm.quote.fields", "crm.quote.list", {}, w);
    // The caller learns from this outcome that the body already holds the answer.
    EXPECT_EQ(built.outcome, btx::ColumnListResult::Outcome::error_relayed) << c.reply;
    EXPECT_EQ(w.body, c.body) << c.reply;
  }
}

// No expected value is needed, since every case must end in the same exception with nothing
// written.
struct ShapeCase {
  const char* fields_method;
  const char* list_method;
  const char* reply;
};

// The place of the field object depends on the methods: {"result":{"id":{}}} has the shape a
// crm.quote reply may have, but for crm.item it lacks the fields member and is refused. The object
// itself must be an object too, so an array or a string in its place is refused as well.
TEST(ColumnList, AbandonsRepliesOfAnotherShape) {
  const std::vector<ShapeCase> cases = {
      {"crm.quote.fields", "crm.quote.list", "error"},  // the REST client's failure text
      {"crm.quote.fields", "crm.quote.list", ""},
      {"crm.quote.fields", "crm.quote.list", "[]"},
      {"crm.quote.fields", "crm.quote.list", "null"},
      {"crm.quote.fields", "crm.quote.list", R"({"total":1})"},
      {"crm.quote.fields", "crm.quote.list", R"({"result":["ID"]})"},
      {"crm.quote.fields", "crm.quote.list", R"({ "error":"E"})"},  // not an error body, and no result
      {"crm.item.fields?&entityTypeId=7", "crm.item.list", R"({"result":{"id":{}}})"},
      {"crm.item.fields?&entityTypeId=7", "crm.item.list", R"({"result":{"fields":[]}})"},
      {"tasks.task.getFields", "tasks.task.list", R"({"result":{"ID":{}}})"},
      {"catalog.catalog.getFields", "catalog.catalog.list", R"({"result":{"catalog":"x"}})"},
  };
  for (const auto& c : cases) {
    // Declared outside the macro so that the body can still be inspected after the exception.
    btx::StringBodyWriter w;
    EXPECT_THROW(btx::columns_from_fields_reply(c.reply, c.fields_method, c.list_method, {}, w),
                 btx::RequestAbandoned)
        << c.reply;
    EXPECT_EQ(w.body, "") << c.reply;
  }
}

// Names are lower-cased, then an underscore followed by a letter is dropped and that letter
// raised. So A__B becomes a__b and then a_B: the first underscore precedes another underscore and
// stays. It also stays before a digit (x_1) and at the end (end_), while a leading one goes,
// turning _a into A. Non-ASCII letters are lower-cased as well.
TEST(ColumnList, FieldsToLowerMakesCamelCase) {
  const Names input = {"UF_CRM_TASK", "RESPONSIBLE_ID", "TAGS", "A__B", "X_1", "END_", "_a", "ЗАДАЧА_ID", ""};
  const Names expected = {"ufCrmTask", "responsibleId", "tags", "a_B", "x_1", "end_", "A", "задачаId", ""};
  const Names before = input;
  EXPECT_EQ(btx::camel_case_names(input), expected);
  EXPECT_EQ(input, before);
}

}  // namespace

namespace {

// code, title, type as the description answer names it
using Described = std::vector<std::vector<std::string>>;

// Flattens each description to plain strings, with the type under its public name, so whole lists
// compare with == and a failure prints readable text.
Described described_of(const btx::ColumnListResult& built) {
  Described out;
  for (const btx::ColumnDescription& d : built.descriptions) {
    out.push_back({d.code, d.title, std::string(btx::column_type_name(d.type))});
  }
  return out;
}

// Each column comes with its own field's description, whatever the renaming, the sort, the duplicates and
// the select list did to the columns.
TEST(ColumnList, DescriptionsGoWithTheirColumns) {
  struct Case {
    const char* what;
    const char* fields_method;
    const char* list_method;
    Names select;
    const char* reply;
    Described expected;
  };
  // The cases also fix how title and type are chosen. A listLabel wins over title, so UF_CRM_1 is
  // titled Budget, and double is reported as number. A multiple enumeration becomes json, as its
  // value is a list. A field given as a bare string supplies the title, with type text. The first
  // case selects UF_CRM_1 before ID yet expects ID first: select filters and does not reorder.
  const std::vector<Case> cases = {
      {"crm fields, sorted, selected",
       "crm.deal.fields",
       "crm.deal.list",
       {"UF_CRM_1", "ID"},
       R"({"result":{"UF_CRM_1":{"type":"double","title":"UF_CRM_1","listLabel":"Budget"},
           "TITLE":{"type":"string","title":"Name"},"ID":{"type":"integer","title":"ID"}}})",
       {{"ID", "ID", "integer"}, {"UF_CRM_1", "Budget", "number"}}},
      {"a repeated name keeps the first description",
       "crm.deal.fields",
       "crm.deal.list",
       {},
       R"({"result":{"A":{"type":"date","title":"first"},"A":{"type":"integer","title":"second"}}})",
       {{"A", "first", "date"}}},
      {"tasks under camel-case names, TAGS becoming tags",
       "tasks.task.getFields",
       "tasks.task.list",
       {},
       R"({"result":{"fields":{"RESPONSIBLE_ID":{"type":"integer","title":"Assignee"},
           "TAGS":{"type":"array","title":"Tags"},"DEADLINE":{"type":"datetime","title":"Deadline"}}}})",
       {{"deadline", "Deadline", "datetime"},
        {"responsibleId", "Assignee", "integer"},
        {"tags", "Tags", "json"}}},
      {"tasks without TAGS get the fixed tags column",
       "tasks.task.getFields",
       "tasks.task.list",
       {"ID", "TAGS"},
       R"({"result":{"fields":{"ID":{"type":"integer","title":"ID"},"TITLE":{"type":"string"}}}})",
       {{"id", "ID", "integer"}, {"tags", "tags", "json"}}},
      {"crm.item names as the portal writes them",
       "crm.item.fields?&entityTypeId=177",
       "crm.item.list",
       {},
       R"({"result":{"fields":{"id":{"type":"integer","title":"ID"},
           "ufCrm44_1":{"type":"enumeration","isMultiple":true,"title":"List","upperName":"UF_CRM_44_1"}}}})",
       {{"id", "ID", "integer"}, {"ufCrm44_1", "List", "json"}}},
      {"catalog titles by name",
       "catalog.catalog.getFields",
       "catalog.catalog.list",
       {},
       R"({"result":{"catalog":{"iblockId":{"type":"integer","name":"Infoblock"}}}})",
       {{"iblockId", "Infoblock", "integer"}}},
      {"user fields are titles alone",
       "user.fields",
       "user.get",
       {},
       R"({"result":{"NAME":"First name","ID":"ID"}})",
       {{"ID", "ID", "text"}, {"NAME", "First name", "text"}}},
  };
  for (const Case& c : cases) {
    btx::StringBodyWriter w;
    const auto built = btx::columns_from_fields_reply(c.reply, c.fields_method, c.list_method, c.select, w);
    EXPECT_EQ(described_of(built), c.expected) << c.what;
    // An ASSERT, because the loop below indexes descriptions by the columns' count and would read
    // past the end if there were fewer.
    ASSERT_EQ(built.descriptions.size(), built.columns.size()) << c.what;
    for (std::size_t i = 0; i < built.columns.size(); ++i) {
      // Compares against the final column name, so a description still carrying the name from
      // before the camel-case conversion fails here.
      EXPECT_EQ(built.descriptions[i].code, built.columns[i].name) << c.what;
    }
  }
}

// The reply describes ID as "Not this one", but the fixed column wins: its title stays ID and the
// reply's entry adds no second column. PROPERTY_5 is not fixed, so its title and type come from
// the reply, S:Date giving date.
TEST(ColumnList, FixedColumnsAreTitledByTheirCodes) {
  btx::StringBodyWriter w;
  const auto elements = btx::columns_from_fields_reply(
      R"({"result":{"ID":{"TYPE":"N","NAME":"Not this one"},"PROPERTY_5":{"TYPE":"S:Date","NAME":"Due"}}})",
      "lists.field.get?&IBLOCK_TYPE_ID=lists&IBLOCK_ID=3", "lists.element.get", {}, w);
  Described expected = {{"ID", "ID", "integer"},
                        {"IBLOCK_ID", "IBLOCK_ID", "integer"},
                        {"IBLOCK_SECTION_ID", "IBLOCK_SECTION_ID", "integer"},
                        {"CREATED_BY", "CREATED_BY", "integer"},
                        {"BP_PUBLISHED", "BP_PUBLISHED", "boolean"},
                        {"CODE", "CODE", "text"},
                        {"ACTIVE_FROM_X", "ACTIVE_FROM_X", "text"},
                        {"ACTIVE_FROM", "ACTIVE_FROM", "text"},
                        {"ACTIVE_TO", "ACTIVE_TO", "text"},
                        {"MODIFIED_BY", "MODIFIED_BY", "integer"},
                        {"PROPERTY_5", "Due", "date"}};
  EXPECT_EQ(described_of(elements), expected);
  // Index 3 is CREATED_BY in the fixed order above; a change to that order must move this index
  // too.
  EXPECT_EQ(btx::label_source_text(elements.descriptions[3]), "users");

  const auto lists = btx::build_column_list("http://127.0.0.1:1/x/", "lists.fields", "lists.get", {}, w);
  EXPECT_EQ(described_of(lists),
            (Described{{"ID", "ID", "integer"}, {"NAME", "NAME", "text"}, {"ACTIVE", "ACTIVE", "boolean"}}));
  const auto fields =
      btx::build_column_list("http://127.0.0.1:1/x/", "lists.field.fields", "lists.field.get", {}, w);
  EXPECT_EQ(described_of(fields), (Described{{"FIELD_ID", "FIELD_ID", "text"},
                                             {"NAME", "NAME", "text"},
                                             {"TYPE", "TYPE", "text"},
                                             {"MULTIPLE", "MULTIPLE", "boolean"}}));
}

}  // namespace
