// The batch reader: every table read through batches gives the paged export's body, byte for byte.
#include "export_rest/batch_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "json/spans.h"
#include "json/table_writer.h"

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
      const auto members = json::member_spans(reply);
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
