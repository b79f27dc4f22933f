/*
 * Checks how the reply to a portal's fields call becomes the column list of an export. Most tests
 * hand a literal reply to columns_from_fields_reply and look at the outcome, the column names in
 * order and the text left in the writer. A built list leaves the writer empty, a portal error
 * fills it with a complete error table, and a reply of an unexpected shape throws RequestAbandoned
 * with nothing written. build_column_list is called for two list methods whose columns are fixed.
 */
#include "export_rest/column_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/abandon.h"

namespace {

using Names = std::vector<std::string>;

// Keeps order and repeats, so one comparison with a Names value checks which columns there are,
// their sequence and that none comes twice.
Names names_of(const btx::ColumnListResult& built) {
  Names names;
  for (const auto& column : built.columns) {
    names.push_back(column.name);
  }
  return names;
}

// The expected order, deliberately not sorted: ACTIVE_FROM_X stands before ACTIVE_FROM. Sorting
// this constant would break the list element cases.
const Names kListElementColumns = {"ID",   "IBLOCK_ID",     "IBLOCK_SECTION_ID", "CREATED_BY", "BP_PUBLISHED",
                                   "CODE", "ACTIVE_FROM_X", "ACTIVE_FROM",       "ACTIVE_TO",  "MODIFIED_BY"};

// The tail is appended as given, neither sorted nor checked for repeats, so a case must pass it in
// byte order and without the names already among the fixed ones.
Names with_element_columns(const Names& tail) {
  Names all = kListElementColumns;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// Some fields methods carry their own query, as in "crm.item.fields?&entityTypeId=7", while the
// list method is the bare name. An empty select keeps every field, while one that matches nothing
// keeps none.
struct FieldsCase {
  const char* what;
  const char* fields_method;
  const char* list_method;
  Names select;
  const char* reply;
  Names expected;
};

TEST(ColumnList, BuildsColumnsFromTheFieldObject) {
  // Sorting comes before conversion. For tasks, A_B, AB and a_b sort to AB, A_B, a_b, convert to
  // ab, aB, aB, and the second aB is dropped before tags is added. For list elements the reply's
  // names sort to CODE, ID, NAME, PROPERTY_5; the first two already stand among the fixed columns,
  // so only NAME and PROPERTY_5 follow them.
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
  for (const auto& c : cases) {
    btx::StringBodyWriter w;
    const auto built = btx::columns_from_fields_reply(c.reply, c.fields_method, c.list_method, c.select, w);
    // An empty list counts as built too: neither an empty field object nor a select that matches
    // nothing is an error.
    EXPECT_EQ(built.outcome, btx::ColumnListResult::Outcome::built) << c.what;
    EXPECT_EQ(names_of(built), c.expected) << c.what;
    EXPECT_EQ(w.body, "") << c.what;
  }
}

// The two fixed lists need no portal call (the webhook here leads nowhere) and ignore the select list.
TEST(ColumnList, FixedListsNeedNoPortalCall) {
  btx::StringBodyWriter w;
  // X names none of the three columns, so a select that was applied would leave the list empty.
  const auto lists = btx::build_column_list("http://127.0.0.1:1/x/", "lists.fields", "lists.get", {"X"}, w);
  EXPECT_EQ(names_of(lists), (Names{"ID", "NAME", "ACTIVE"}));
  EXPECT_EQ(lists.outcome, btx::ColumnListResult::Outcome::built);
  const auto fields =
      btx::build_column_list("http://127.0.0.1:1/x/", "lists.field.fields", "lists.field.get", {}, w);
  EXPECT_EQ(names_of(fields), (Names{"FIELD_ID", "NAME", "TYPE", "MULTIPLE"}));
  EXPECT_EQ(fields.outcome, btx::ColumnListResult::Outcome::built);
  // One writer served both calls, so this holds for the two of them.
  EXPECT_EQ(w.body, "");
}

// The body is compared whole, so it must be the complete error table and nothing else.
struct RelayCase {
  const char* reply;
  const char* body;
};

// A portal error is relayed once, in full form (the rate limit included: the fields call is not repeated).
TEST(ColumnList, RelaysPortalErrors) {
  // The order of the two members does not matter, and a missing description leaves empty
  // parentheses. An error body that is an array has no members to read and gets the fixed text.
  // The raw strings need the j delimiter because the expected texts contain a parenthesis followed
  // by a quote, which would end a plain raw string.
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
    EXPECT_EQ(built.outcome, btx::ColumnListResult::Outcome::error_relayed) << c.reply;
    EXPECT_EQ(w.body, c.body) << c.reply;
  }
}

struct ShapeCase {
  const char* fields_method;
  const char* list_method;
  const char* reply;
};

// These replies decode to something without the expected object, or do not decode at all. The
// place looked in depends on the list method: {"result":{"id":{}}} would do for crm.quote.list,
// but crm.item.list needs the object under "fields".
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
    btx::StringBodyWriter w;
    EXPECT_THROW(btx::columns_from_fields_reply(c.reply, c.fields_method, c.list_method, {}, w),
                 btx::RequestAbandoned)
        << c.reply;
    // The throw comes before any output, so the caller still has an untouched response.
    EXPECT_EQ(w.body, "") << c.reply;
  }
}

// An underscore goes only when a letter follows directly, and that letter is raised. So A__B
// lower-cases to a__b, keeps its first underscore and gives a_B; X_1 and END_ keep theirs, and _a
// becomes A. Lower-casing covers Cyrillic as well.
TEST(ColumnList, FieldsToLowerMakesCamelCase) {
  const Names input = {"UF_CRM_TASK", "RESPONSIBLE_ID", "TAGS", "A__B", "X_1", "END_", "_a", "ЗАДАЧА_ID", ""};
  const Names expected = {"ufCrmTask", "responsibleId", "tags", "a_B", "x_1", "end_", "A", "задачаId", ""};
  const Names before = input;
  EXPECT_EQ(btx::camel_case_names(input), expected);
  // The list handed in keeps its own spelling; the converted names come back as a new list.
  EXPECT_EQ(input, before);
}

}  // namespace
