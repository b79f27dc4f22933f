// Which incremental keys each table honours, the refusals in their order, and what the keys put into the
// export settings.
#include "service/incremental.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/intake.h"

namespace btx {
namespace {

// Passes the address, key and webhook checks, since the webhook's host is the address itself. It
// names no table and ends without "&", so each use that adds keys has to start them with "&".
const std::string kOk = "address=b24.example&key=k&webhook=https://b24.example/rest/1/t/";

// The message is pasted in without JSON escaping, so an expected message with a quote or a
// backslash would not give the body a JSON writer produces.
std::string envelope(const std::string& message) { return "[[\"error_query\"],[\"" + message + "\"]]"; }

// The keys of `query` as intake reads them.
IncrementalKeys keys_of(const std::string& query) { return read_request_values(query).incremental; }

// The first key of `query` that `requested` cannot honour, or "" (the row looked up as the dispatch does).
std::string refused_key(const std::string& requested, const std::string& query) {
  // The row is found by lookup_name, while the BI check is also given the table's own name.
  const NormalisedTable table = normalise_table_name(requested);
  const IncrementalKeys keys = keys_of(query);
  // The REST catalogue is asked first, and a name found there never reaches the BI catalogue.
  if (const RestCatalogueRow* row = find_rest_row(table.lookup_name)) {
    return std::string(rest_key_refused(*row, keys).key);
  }
  const BiCatalogueRow* row = find_bi_row(table.lookup_name);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in a
  // function that returns a string. The code therefore runs on with a null row, and the return
  // below has to guard against it.
  EXPECT_NE(row, nullptr) << requested;
  // "?" is neither a key nor the empty string that means "honoured", so a table without a row also
  // fails the caller's comparison.
  return row ? std::string(bi_key_refused(*row, table.name, keys).key) : "?";
}

// Every table is crossed with every key, so the map states what is refused as well as what is
// taken: a letter left out means that the key must be named in the refusal. A table added to
// either catalogue needs an entry here, or the count at the end fails.
TEST(IncrementalKeysPerTable, EachTableHonoursItsKeys) {
  // S: since_id, C: created_*, M: modified_*.
  const std::map<std::string, std::string> honoured = {
      {"api_user", "SCM"},
      {"api_department", "S"},
      {"api_crm_status", ""},
      {"api_task", "SCM"},
      {"api_crm_product", "SCM"},
      {"api_crm_productsection", "S"},
      {"api_catalog", "S"},
      {"api_crm_invoice", "SCM"},
      {"api_crm_quote", "SCM"},
      {"api_list", ""},
      {"api_list_element_7", "SC"},
      {"api_list_field_7", ""},
      {"api_crm_category_2", ""},
      {"api_crm_item_128", "SCM"},
      {"crm_deal", "SC"},
      {"crm_lead", "SC"},
      {"crm_deal_uf", "SC"},
      {"crm_lead_uf", "SC"},
      {"crm_deal_stage_history", "SC"},
      {"crm_lead_status_history", "SC"},
      {"crm_company", "SC"},
      {"crm_contact", "SC"},
      {"crm_company_uf", "SC"},
      {"crm_contact_uf", "SC"},
      {"crm_activity", "SC"},
      {"crm_lead_product_row", "SC"},
      {"crm_deal_product_row", "SC"},
      {"crm_smart_proc", "C"},
      {"crm_stages", ""},
      {"crm_entity_relation", ""},
      {"crm_automated_solution", ""},
      {"crm_automated_solution_3", "C"},
      {"user", "C"},
      {"task_stages", "C"},
      {"socialnetwork_group", "C"},
      {"crm_dynamic_items_128", "SC"},
      {"task", "SC"},
      {"crm_product", "SC"},
      {"crm_product_property", "C"},
      {"crm_product_property_value", "SC"},
      {"task_uf", "SC"},
      {"telephony_call", "C"},
  };
  // Each query holds one key, so a refusal can only be about that key. The creation dates are
  // whole days, the second one written as midnight, so that the whole-days rule of the BI tables
  // does not refuse them and blur the result. The offset's plus is escaped because a bare "+" in a
  // query reads as a space.
  const std::vector<std::pair<char, std::string>> keys = {
      {'S', "since_id=10"},
      {'C', "created_from=2024-01-01"},
      {'C', "created_to=2024-02-01T00:00:00%2B03:00"},
      {'M', "modified_from=2024-01-01T10:00:00Z"},
      {'M', "modified_to=2024-02-01"},
  };
  for (const auto& [table, letters] : honoured) {
    for (const auto& [letter, query] : keys) {
      // The text before "=" is the key's name, which is what a refusal hands back.
      const std::string key = query.substr(0, query.find('='));
      // For instance api_department has "S" alone: since_id is expected to give "", and
      // created_from, whose letter is C, is expected to give "created_from".
      const bool expected = letters.find(letter) != std::string::npos;
      EXPECT_EQ(refused_key(table, query), expected ? "" : key) << table << " " << query;
    }
  }
  // Every catalogue table is in the list above.
  std::set<std::string> names;
  // Names are reduced to their lookup names first, because the catalogue is keyed by those and not
  // by names with a number in them. Two entries that share a row count once and so cannot hide a
  // row that has no entry.
  for (const auto& [table, letters] : honoured) names.insert(normalise_table_name(table).lookup_name);
  EXPECT_EQ(names.size(), rest_catalogue().size() + bi_catalogue().size());
}

// The time part is allowed as long as it is midnight, with or without "Z". In the last query
// created_from passes and created_to is one second past midnight, so the later key is the one
// named: each end of the range is judged by itself.
TEST(IncrementalKeysPerTable, BiTablesTakeWholeDaysOnly) {
  for (const char* table : {"crm_deal", "crm_lead_product_row", "user", "telephony_call"}) {
    EXPECT_EQ(refused_key(table, "created_from=2024-01-01T00:00:00"), "") << table;
    EXPECT_EQ(refused_key(table, "created_from=2024-01-01T00:00:00Z"), "") << table;
    EXPECT_EQ(refused_key(table, "created_from=2024-01-01T10:00:00"), "created_from") << table;
    EXPECT_EQ(refused_key(table, "created_from=2024-01-01&created_to=2024-02-01T00:00:01Z"), "created_to")
        << table;
  }
  // REST tables take a time of day.
  EXPECT_EQ(refused_key("api_crm_quote", "created_from=2024-01-01T10:00:00&created_to=2024-01-02T10:30:00"),
            "");
}

// The order in which the query lists its keys does not matter. api_department takes since_id
// alone, which leaves created_from and modified_to to refuse; created_from is named although
// modified_to is written first. In the other two queries one key is honoured and has to be passed
// over.
TEST(IncrementalKeysPerTable, TheFirstKeyNotHonouredInKeyOrderIsNamed) {
  EXPECT_EQ(refused_key("api_department", "modified_to=2024-01-01&created_from=2024-01-01&since_id=5"),
            "created_from");
  EXPECT_EQ(refused_key("crm_deal", "modified_from=2024-01-01&since_id=5"), "modified_from");
  EXPECT_EQ(refused_key("user", "created_from=2024-01-01&since_id=5"), "since_id");
}

// Refusals come after the six checks and the format check; a malformed value before a key the table cannot
// honour; both before the table's row is served (nothing is asked of the portal here: the webhook's host
// does not even resolve).
TEST(IncrementalKeysIntake, RefusesInOrderWithExactMessages) {
  // The message is this prefix and then the bare key name; the offending value is not repeated to
  // the caller.
  const std::string bad = "Неверное значение параметра: ";
  struct Case {
    std::string query;
    std::string message;
  };
  // Many queries are wrong in two ways, and the expected message shows which check runs first. The
  // first one lacks an address and has a bad since_id, and the address is reported. In
  // created_to=2024-01-01T00:00:00+03:00 the bare plus decodes to a space, which makes the value
  // malformed, whereas "%2B" would keep it a valid offset. 2024-02-30 has the right shape but is
  // no day of the calendar, so the shape alone is not enough.
  const std::vector<Case> cases = {
      {"table=crm_deal&since_id=x", "Не указан обязательный параметр <Адрес сервера Б24>: address"},
      {"address=h&key=k&webhook=h&table=crm_deal&diapazon=1-2&since_id=x",
       "Неверный формат диапазона идентификаторов, используйте разделитель : (двоеточие)"},
      {kOk + "&table=crm_deal&format=xml&since_id=x", "Неизвестный формат: xml"},
      {kOk + "&table=crm_deal&since_id=x", bad + "since_id"},
      {kOk + "&table=crm_deal&since_id=-1", bad + "since_id"},
      {kOk + "&table=crm_deal&since_id=1.5", bad + "since_id"},
      {kOk + "&table=crm_deal&created_from=2024-02-30", bad + "created_from"},
      {kOk + "&table=crm_deal&created_to=2024-01-01T00:00:00+03:00", bad + "created_to"},
      {kOk + "&table=api_task&modified_from=01.02.2024", bad + "modified_from"},
      {kOk + "&table=api_task&modified_to=2024-02-01T25:00:00", bad + "modified_to"},
      // A malformed value is refused even for a table without a row, and before a key not honoured.
      {kOk + "&table=zz_none&since_id=x", bad + "since_id"},
      {kOk + "&table=api_crm_status&since_id=5&created_from=x", bad + "created_from"},
      {kOk + "&table=api_crm_status&since_id=5",
       "Параметр since_id не поддерживается для таблицы api_crm_status"},
      {kOk + "&table=api_list_element_7&modified_from=2024-01-01",
       "Параметр modified_from не поддерживается для таблицы api_list_element_7"},
      {kOk + "&table=crm_deal&modified_to=2024-01-01",
       "Параметр modified_to не поддерживается для таблицы crm_deal"},
      {kOk + "&table=crm_deal&created_from=2024-01-01T12:00:00",
       "Для таблицы crm_deal даты задаются целыми днями: created_from"},
      {kOk + "&table=crm_dynamic_items_128&created_from=2024-01-01&created_to=2024-02-01T00:00:01Z",
       "Для таблицы crm_dynamic_items_128 даты задаются целыми днями: created_to"},
      // A table that takes no creation range is told so, whatever the value.
      {kOk + "&table=crm_stages&created_from=2024-01-01T12:00:00",
       "Параметр created_from не поддерживается для таблицы crm_stages"},
      {kOk + "&table=crm_stages&created_from=2024-01-01",
       "Параметр created_from не поддерживается для таблицы crm_stages"},
      {kOk + "&table=telephony_call&since_id=1",
       "Параметр since_id не поддерживается для таблицы telephony_call"},
      {kOk + "&table=crm_automated_solution_3&since_id=1",
       "Параметр since_id не поддерживается для таблицы crm_automated_solution_3"},
      // A table without a row is answered as before.
      {kOk + "&table=zz_none&since_id=5", "Не найден метод zz_none"},
  };
  for (const Case& c : cases) {
    // A writer for each case, so that the body compared holds one reply.
    StringBodyWriter w;
    handle_request(w, c.query);
    EXPECT_EQ(w.body, envelope(c.message)) << c.query;
  }
}

// Empty keys have to leave the settings exactly as a query without them does. Comparing the two
// results, and not fixed text, keeps this test valid when the table's own filter changes.
TEST(IncrementalKeysIntake, EmptyValuesAreAbsentKeys) {
  const RequestValues plain = read_request_values(kOk + "&table=api_task");
  const RequestValues empty =
      read_request_values(kOk + "&table=api_task&since_id=&created_from=&modified_to=");
  EXPECT_FALSE(empty.incremental.any());
  const NormalisedTable table = normalise_table_name("api_task");
  // The row is dereferenced unchecked here, which relies on api_task being in the REST catalogue.
  const RestExportSettings a = rest_settings(*find_rest_row("api_task"), plain, table);
  const RestExportSettings b = rest_settings(*find_rest_row("api_task"), empty, table);
  EXPECT_EQ(a.filter, b.filter);
  EXPECT_EQ(a.id_range, b.id_range);
  // The first value of a key counts, as for every key: an empty first value hides a later one.
  EXPECT_FALSE(read_request_values("since_id=&since_id=5").incremental.since_id);
  // The second value is malformed, yet it is not looked at, because the first one has already been
  // taken.
  EXPECT_EQ(read_request_values("since_id=5&since_id=x").incremental.since_id, 5);
}

// A "from" key becomes ">=", written ">%3D", and a "to" key becomes "<", so the end of a range is
// excluded. The field names belong to the table: modified_* filters CHANGED_DATE for api_task but
// updatedTime for api_crm_item_128. The date clauses stand after the table's fixed parameters and
// before its select list, and a plus in an offset is escaped again on the way out.
TEST(IncrementalKeysSettings, RestFilterAndRangeCarryTheKeys) {
  struct Case {
    std::string requested;
    std::string query;
    std::string filter;
    std::string id_range;
  };
  // since_id does not become a filter; it raises the lower end of the id range. With
  // diapazon=50:500, since_id=100 gives "100:500", while since_id=10 is below the range's own
  // start and leaves "50:500". Without diapazon the upper end is 100000000. If since_id is absent
  // too, the range stays empty.
  const std::vector<Case> cases = {
      {"api_task", "modified_from=2024-01-01T00:00:00%2B03:00&modified_to=2024-02-01",
       "&filter[>%3DCHANGED_DATE]=2024-01-01T00:00:00%2B03:00&filter[<CHANGED_DATE]=2024-02-01"
       "&select[]=*&select[]=UF_*&select[]=TAGS",
       ""},
      {"api_crm_item_128", "created_from=2024-01-01&modified_to=2024-03-01T00:00:00Z&since_id=100",
       "&entityTypeId=128&filter[>%3DcreatedTime]=2024-01-01&filter[<updatedTime]=2024-03-01T00:00:00Z",
       "100:100000000"},
      {"api_list_element_7", "created_to=2024-01-01T10:00:00-05:00",
       "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=7&filter[<DATE_CREATE]=2024-01-01T10:00:00-05:00", ""},
      {"api_user", "since_id=100&diapazon=50:500", "", "100:500"},
      {"api_user", "since_id=10&diapazon=50:500", "", "50:500"},
      {"api_crm_invoice", "created_from=2024-01-01&modified_from=2024-01-02",
       "&filter[>%3DDATE_INSERT]=2024-01-01&filter[>%3DDATE_UPDATE]=2024-01-02&select[]=*&select[]=UF_*", ""},
  };
  for (const Case& c : cases) {
    const RequestValues request = read_request_values(kOk + "&" + c.query);
    const NormalisedTable table = normalise_table_name(c.requested);
    // The row is shared by every number of a numbered table, so the table has to be passed as
    // well: the 7 in IBLOCK_ID=7 and the 128 in entityTypeId=128 come from the requested name.
    const RestExportSettings settings = rest_settings(*find_rest_row(table.lookup_name), request, table);
    EXPECT_EQ(settings.filter, c.filter) << c.requested << " " << c.query;
    EXPECT_EQ(settings.id_range, c.id_range) << c.requested << " " << c.query;
  }
}

// The BI settings keep each key in a field of its own and do not fold them into a filter text as
// the REST settings do. The dates keep the text of the query.
TEST(IncrementalKeysSettings, BiSettingsCarryTheKeys) {
  const RequestValues request =
      read_request_values(kOk + "&since_id=7&created_from=2024-01-01&created_to=2024-02-01");
  const NormalisedTable table = normalise_table_name("crm_deal");
  const BiExportSettings settings = bi_settings(*find_bi_row("crm_deal"), request, table);
  EXPECT_EQ(settings.since_id, 7);
  EXPECT_EQ(settings.created_from->text, "2024-01-01");
  EXPECT_EQ(settings.created_to->text, "2024-02-01");
  // The same row and table without the keys must leave all three fields unset, so a default such
  // as 0 for since_id cannot pass for a value that was asked for.
  const BiExportSettings plain = bi_settings(*find_bi_row("crm_deal"), read_request_values(kOk), table);
  EXPECT_FALSE(plain.since_id || plain.created_from || plain.created_to);
}

// The refusals are built by hand, so the wording is checked apart from the catalogues and the
// parsing. The number in the table's name has to survive, because the caller should read back the
// name that was sent and not the catalogue's lookup name.
TEST(IncrementalKeysSettings, RefusalMessageNamesTheKeyAndTheTableAsRequested) {
  EXPECT_EQ(key_refused_message({"since_id", KeyRefusal::Reason::not_taken}, "api_list_field_12"),
            "Параметр since_id не поддерживается для таблицы api_list_field_12");
  EXPECT_EQ(key_refused_message({"created_to", KeyRefusal::Reason::whole_days_only}, "crm_dynamic_items_7"),
            "Для таблицы crm_dynamic_items_7 даты задаются целыми днями: created_to");
  EXPECT_EQ(std::string(kMalformedKeyMessage) + "since_id", "Неверное значение параметра: since_id");
}

}  // namespace
}  // namespace btx
