// The pieces of batch reading: JSON spans, the batch body and reply, range cutting.
#include "export_rest/batch_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "json/table_writer.h"

namespace btx {
namespace {

TEST(JsonSpans, ValueEndsAreFoundThroughStringsAndNesting) {
  struct Case {
    const char* text;
    std::size_t end;
  };
  const Case cases[] = {
      {R"("a\"]}b",1)", 8},
      {R"({"a":[1,{"b":"}"}]},2)", 19},
      {"  true ,", 6},
      {"-12.5e3]", 7},
      {R"([["[",""],{}] x)", 13},
      {R"({"a":"cut)", std::string_view::npos},
      {"[1,2", std::string_view::npos},
      {"", std::string_view::npos},
      {",", std::string_view::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(json_value_end(c.text, 0), c.end) << c.text;
}

TEST(JsonSpans, MembersAndElementsKeepTheBytesAsSent) {
  const auto members = json_members(R"( {"a" : {"x":[1, 2]} , "b":"\u0416" ,"c":null} )");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "a");
  EXPECT_EQ((*members)[0].second, R"({"x":[1, 2]})");
  EXPECT_EQ((*members)[1].second, R"("\u0416")");
  EXPECT_EQ((*members)[2].second, "null");
  EXPECT_EQ(json_members("{}")->size(), 0u);
  const auto elements = json_elements(R"([{"ID":"1"}, {"ID":"2","s":"],"}])");
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 2u);
  EXPECT_EQ((*elements)[1], R"({"ID":"2","s":"],"})");
  for (const char* bad : {"[1,]", "[1 2]", "[", "[]]", "7", "[1],", R"({"a":1})"}) {
    EXPECT_FALSE(json_elements(bad).has_value()) << bad;
  }
  for (const char* bad : {R"({"a":1,})", R"({"a" 1})", R"({"a":1} x)", R"({a:1})", "[]", R"({"a":})"}) {
    EXPECT_FALSE(json_members(bad).has_value()) << bad;
  }
}

TEST(BatchBody, NamesCommandsByIndexAndEncodesEveryReservedByte) {
  EXPECT_EQ(percent_encode("user.get?start=-1&filter[>ID]=5 Ж"),
            "user.get%3Fstart%3D-1%26filter%5B%3EID%5D%3D5%20%D0%96");
  EXPECT_EQ(batch_form_body({"a.list?x=1", "b"}), "halt=0&cmd%5B0%5D=a.list%3Fx%3D1&cmd%5B1%5D=b");
  EXPECT_EQ(batch_form_body({}), "halt=0");
}

TEST(BatchReply, ReadsBothFormsOfTheCommandMaps) {
  // Every command answered: `result` is an array, `result_error` the empty map `[]`.
  const auto all = read_batch_reply(
      R"({"result":{"result":[[{"ID":"1"}],[]],"result_error":[],"result_total":[],"result_next":[],)"
      R"("result_time":[]},"time":{"operating_reset_at":1}})",
      2);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)[0].kind, CommandOutcome::Kind::result);
  EXPECT_EQ((*all)[0].result, R"([{"ID":"1"}])");
  EXPECT_EQ((*all)[1].result, "[]");

  // One failed: both maps are objects keyed by name; a command in neither is missing.
  const auto some = read_batch_reply(R"({"result":{"result":{"0":{"items":[]}},)"
                                     R"("result_error":{"2":{"error_description":"D","error":"E"}}}})",
                                     3);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ((*some)[0].kind, CommandOutcome::Kind::result);
  EXPECT_EQ((*some)[0].result, R"({"items":[]})");
  EXPECT_EQ((*some)[1].kind, CommandOutcome::Kind::missing);
  EXPECT_EQ((*some)[2].kind, CommandOutcome::Kind::error);
  // Written again with `error` first, so the relay's error rule sees it.
  EXPECT_EQ((*some)[2].error_body, R"({"error":"E","error_description":"D"})");

  for (const char* bad : {"error", R"({"error":"QUERY_LIMIT_EXCEEDED"})", R"({"result":[1]})",
                          R"({"result":{"result":7,"result_error":[]}})", R"({"result":{"result":[)"}) {
    EXPECT_FALSE(read_batch_reply(bad, 1).has_value()) << bad;
  }
}

TEST(Ranges, SplitCoversEveryIdentifierOnce) {
  for (const auto& [range, parts] : std::vector<std::pair<IdRange, std::int64_t>>{
           {{0, 101}, 4}, {{0, 100000000}, 2000}, {{-5, 6}, 3}, {{10, 12}, 5}, {{7, 100}, 1}}) {
    const std::vector<IdRange> pieces = split_range(range, parts);
    ASSERT_FALSE(pieces.empty());
    EXPECT_LE(static_cast<std::int64_t>(pieces.size()), parts);
    EXPECT_EQ(pieces.front().after, range.after);
    EXPECT_EQ(pieces.back().before, range.before);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_GE(pieces[i].before - pieces[i].after, 2) << "each holds an identifier";
      if (i > 0) {
        EXPECT_EQ(pieces[i].after, pieces[i - 1].before - 1) << "no identifier in two, none lost";
      }
    }
  }
  EXPECT_TRUE(split_range({5, 6}, 3).empty());
}

TEST(Ranges, PartsFollowTheDensitySeen) {
  EXPECT_EQ(parts_for({0, 10001}, 50, 100, 45, 2000), 112);  // 5000 expected records, 45 a range
  EXPECT_EQ(parts_for({0, 101}, 50, 5000, 45, 2000), 1);     // sparse: one range
  EXPECT_EQ(parts_for({0, 100000001}, 50, 50, 45, 2000), 2000);
  EXPECT_EQ(parts_for({0, 1}, 50, 50, 45, 2000), 1);
}

}  // namespace
}  // namespace btx

namespace btx {
namespace {

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::int64_t query_number(std::string_view query, std::string_view key, std::int64_t otherwise) {
  const std::size_t at = query.find(key);
  if (at == std::string_view::npos) return otherwise;
  return std::stoll(std::string(query.substr(at + key.size())));
}

// A portal holding one table of records {"ID":"<id>","NAME":"n<id>"}: list calls answered by their filters
// and order, batches by their commands; thread-safe, as batch workers call it at once.
struct FakeTablePortal {
  std::vector<std::int64_t> ids;
  bool array_form = true;  // write a map keyed 0..n-1 as an array, as the portal does
  std::function<std::optional<std::string>(std::int64_t first_id)> fault;  // by the page's first record
  std::mutex mutex;
  int batches = 0;
  int list_calls = 0;

  std::string list_reply(std::string_view query) {
    const std::int64_t after = query_number(query, "filter[>ID]=", -1);
    const std::int64_t before = query_number(query, "filter[<ID]=", INT64_MAX);
    std::vector<std::int64_t> chosen;
    for (const std::int64_t id : ids) {
      if (id > after && id < before) chosen.push_back(id);
    }
    if (query.find("]=DESC") != std::string_view::npos) std::reverse(chosen.begin(), chosen.end());
    if (chosen.size() > 50) chosen.resize(50);
    if (fault && !chosen.empty()) {
      if (auto faulty = fault(chosen.front())) return *faulty;
    }
    std::string reply = R"({"result":[)";
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (i != 0) reply += ',';
      reply +=
          R"({"ID":")" + std::to_string(chosen[i]) + R"(","NAME":"n)" + std::to_string(chosen[i]) + "\"}";
    }
    return reply + R"(],"time":{"operating_reset_at":1}})";
  }

  std::string batch_reply(std::string_view body) {
    std::vector<std::string> results;
    std::vector<std::pair<std::string, std::string>> named;
    std::string errors;
    std::size_t index = 0;
    bool all_answered = true;
    for (std::size_t start = 0; start <= body.size();) {
      std::size_t end = body.find('&', start);
      if (end == std::string_view::npos) end = body.size();
      const std::string_view pair = body.substr(start, end - start);
      start = end + 1;
      const std::size_t equals = pair.find('=');
      if (percent_decode(pair.substr(0, equals)).rfind("cmd[", 0) != 0) continue;
      const std::string command = percent_decode(pair.substr(equals + 1));
      const std::string reply = list_reply(command.substr(command.find('?')));
      const std::string name = std::to_string(index++);
      if (reply.rfind(R"({"error")", 0) == 0) {
        all_answered = false;
        errors += (errors.empty() ? "\"" : ",\"") + name + "\":" + reply;
        continue;
      }
      const auto members = json_members(reply);
      if (!members) return reply;  // a nested reply that does not decode spoils the batch
      const std::string result(members->front().second);
      results.push_back(result);
      named.emplace_back(name, result);
    }
    std::string reply = R"({"result":{"result":)";
    if (array_form && all_answered) {
      reply += '[';
      for (std::size_t i = 0; i < results.size(); ++i) reply += (i ? "," : "") + results[i];
      reply += ']';
    } else {
      reply += named.empty() ? "[" : "{";
      for (std::size_t i = 0; i < named.size(); ++i) {
        reply += (i ? ",\"" : "\"") + named[i].first + "\":" + named[i].second;
      }
      reply += named.empty() ? "]" : "}";
    }
    reply += R"(,"result_error":)" + (errors.empty() ? std::string("[]") : "{" + errors + "}");
    return reply + R"(,"result_total":[],"result_next":[],"result_time":[]}})";
  }

  BatchPorts ports() {
    return {[this](std::string_view method, std::string_view query, std::string_view body,
                   const std::function<bool()>&) {
              std::lock_guard lock(mutex);
              if (method == "batch") {
                ++batches;
                return batch_reply(body);
              }
              ++list_calls;
              return list_reply(query);
            },
            [] { return false; }};
  }

  RestPortal paged() {
    return {[this](std::string_view, std::string_view query) {
              std::lock_guard lock(mutex);
              ++list_calls;
              return list_reply(query);
            },
            [](std::chrono::milliseconds) {}};
  }
};

RestExportSettings user_table() {
  RestExportSettings settings;
  settings.method = "user.get";
  settings.id_field = "ID";
  settings.type_query = "0";
  return settings;
}

std::vector<std::int64_t> scattered(std::size_t count, std::int64_t step) {
  // Ascending, with gaps of up to `step` - 1 identifiers.
  std::vector<std::int64_t> ids;
  std::int64_t id = 0;
  for (std::size_t i = 0; i < count; ++i) {
    id += 1 + static_cast<std::int64_t>(i * i) % step;
    ids.push_back(id);
  }
  return ids;
}

// (paged body, batch body) of the same fake table.
std::pair<std::string, std::string> both_bodies(FakeTablePortal& table, std::int64_t hold_bytes = 64 << 20) {
  const RestExportSettings settings = user_table();
  const std::vector<Column> columns{{"ID"}, {"NAME"}};
  StringBodyWriter paged;
  {
    JsonTableWriter json(paged);
    stream_rest_table(json, settings, columns, table.paged());
  }
  StringBodyWriter batched;
  {
    JsonTableWriter json(batched);
    BatchReader reader(settings, table.ports(), hold_bytes);
    stream_rest_table(json, settings, columns, reader.portal());
  }
  return {paged.body, batched.body};
}

TEST(BatchReader, GivesThePagedBodyForTablesOfEverySizeAndSpread) {
  struct Case {
    std::size_t count;
    std::int64_t step;
    bool array_form;
  };
  for (const Case c :
       {Case{0, 1, true}, Case{1, 1, true}, Case{49, 1, true}, Case{50, 1, false}, Case{51, 3, true},
        Case{2500, 1, true}, Case{2500, 37, false}, Case{3000, 1000, true}}) {
    FakeTablePortal table;
    table.ids = scattered(c.count, c.step);
    table.array_form = c.array_form;
    const auto [paged, batched] = both_bodies(table);
    EXPECT_EQ(batched, paged) << c.count << " records, step " << c.step;
    if (c.count >= 2500) {
      EXPECT_GT(table.batches, 0) << c.count;
      EXPECT_LT(table.batches, 20) << c.count;
    }
  }
}

TEST(BatchReader, StopsWhereThePagedExportStops) {
  struct Case {
    const char* what;
    std::string reply;
  };
  const Case cases[] = {
      {"portal error", R"({"error":"ACCESS_DENIED","error_description":"no"})"},
      {"undecodable page", R"({"result":[{"ID":)"},
      {"records without the identifier", R"({"result":[)" +
                                             [] {
                                               std::string records;
                                               for (int i = 0; i < 50; ++i)
                                                 records += std::string(i ? "," : "") + R"({"NAME":"x"})";
                                               return records;
                                             }() +
                                             "]}"},
  };
  for (const Case& c : cases) {
    FakeTablePortal table;
    table.ids = scattered(3000, 5);
    const std::int64_t failing = table.ids[1777];
    table.fault = [&](std::int64_t first) -> std::optional<std::string> {
      // Any call whose answer would hold the failing record fails.
      if (first <= failing && failing - first < 50 * 7) {
        for (std::size_t i = 0; i < table.ids.size(); ++i) {
          if (table.ids[i] == first) {
            if (i + 50 > 1777 && i <= 1777) return c.reply;
            break;
          }
        }
      }
      return std::nullopt;
    };
    const auto [paged, batched] = both_bodies(table);
    EXPECT_EQ(batched, paged) << c.what;
    EXPECT_EQ(paged.find("\"n" + std::to_string(failing) + "\""), std::string::npos) << c.what;
    EXPECT_GT(table.batches, 0) << c.what;
  }
}

TEST(BatchReader, ARangeHeldPastTheLimitNarrowsTheBatches) {
  FakeTablePortal table;
  table.ids = scattered(5000, 2);
  const auto [paged, batched] = both_bodies(table, 4096);
  EXPECT_EQ(batched, paged);
  // One command a batch: about one batch a page.
  EXPECT_GT(table.batches, 90);
}

}  // namespace
}  // namespace btx
