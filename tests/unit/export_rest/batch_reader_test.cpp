// The batch reader: every table read through batches gives the paged export's body, byte for byte.
#include "export_rest/batch_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/memory_budget.h"
#include "base/request_memory.h"
#include "json/spans.h"
#include "table/table_writer.h"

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
  std::string padding;  // added to every NAME, for records of a size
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
      reply += R"({"ID":")" + std::to_string(chosen[i]) + R"(","NAME":"n)" + std::to_string(chosen[i]) +
               padding + "\"}";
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

  // Charged as the portal client charges a reply that arrives (to the request, or to a worker's part), and
  // refused as it refuses one.
  static void charge(const std::string& reply) {
    if (!wait_for_reply_memory(static_cast<std::int64_t>(reply.capacity())))
      throw_if_request_memory_refused();
  }

  BatchPorts ports() {
    return {[this](std::string_view, std::string_view query) {
              std::string reply;
              {
                std::lock_guard lock(mutex);
                ++list_calls;
                reply = list_reply(query);
              }
              charge(reply);
              return RestReply{reply, CallFailure::none};
            },
            [this](std::string_view body) {
              std::string reply;
              {
                std::lock_guard lock(mutex);
                ++batches;
                reply = batch_reply(body);
              }
              charge(reply);
              return reply;
            },
            [] { return false; },
            {}};
  }

  RestPortal paged() {
    return {[this](std::string_view, const ListQuery& query) {
              std::string reply;
              {
                std::lock_guard lock(mutex);
                ++list_calls;
                reply = list_reply(list_query_text(query));
              }
              charge(reply);
              return RestReply{reply, CallFailure::none};
            },
            [](std::chrono::milliseconds) {}};
  }
};

RestExportSettings user_table() {
  RestExportSettings settings;
  settings.method = "user.get";
  settings.id_field = "ID";
  settings.form = ListForm::ordered;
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

const std::vector<Column> kColumns{{"ID"}, {"NAME"}};

std::string paged_body(FakeTablePortal& table) {
  StringBodyWriter paged;
  JsonTableWriter json(paged);
  stream_rest_table(json, user_table(), kColumns, table.paged());
  return paged.body;
}

std::string batch_body(FakeTablePortal& table, std::int64_t hold_bytes = 64 << 20,
                       std::size_t* threads = nullptr) {
  StringBodyWriter batched;
  JsonTableWriter json(batched);
  const RestExportSettings settings = user_table();
  BatchReader reader(settings, table.ports(), hold_bytes);
  stream_rest_table(json, settings, kColumns, reader.portal());
  if (threads != nullptr) *threads = reader.threads_started();
  return batched.body;
}

// (paged body, batch body) of the same fake table.
std::pair<std::string, std::string> both_bodies(FakeTablePortal& table, std::int64_t hold_bytes = 64 << 20) {
  std::string paged = paged_body(table);
  return {std::move(paged), batch_body(table, hold_bytes)};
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

// Under the request's memory account the reader reads ahead only into the spare room there is, and page by
// page, as the paged export, when there is none; its threads are few and reused; and everything it held goes
// back when it ends.
TEST(BatchReader, ReadsAheadWithinTheRequestsMemory) {
  FakeTablePortal table;
  table.ids = scattered(4000, 3);
  table.padding = std::string(4000, 'p');  // records of about 4 KB: a page is about 200 KB
  const std::string expected = paged_body(table);
  for (const std::int64_t limit_kib : {3072, 8192, 65536}) {
    MemoryBudget budget(limit_kib * 1024, steady_budget_clock());
    RequestMemory account(budget, std::chrono::milliseconds(2000), [] { return false; });
    ASSERT_EQ(account.wait_for_admission(512 * 1024), MemoryGrant::granted);
    table.batches = 0;
    table.list_calls = 0;
    std::size_t threads = 0;
    EXPECT_EQ(batch_body(table, 64 << 20, &threads), expected) << limit_kib;
    if (limit_kib == 3072) {
      // Room for the pages the export reads, none to read ahead: the paged export's calls.
      EXPECT_EQ(table.batches, 0);
      EXPECT_GT(table.list_calls, 4000 / 50);
    } else {
      EXPECT_GT(table.batches, 0) << limit_kib;
      EXPECT_LT(table.list_calls, 10) << limit_kib;
    }
    EXPECT_LE(threads, 6u) << limit_kib;
    // Only the request's own charges are left: the cost of reading its largest page (whose room the fake
    // portal's appends may have doubled).
    EXPECT_LE(account.held(), reply_memory_bytes(2 * (50 * 4200 + 1024))) << limit_kib;
    EXPECT_EQ(budget.held(), account.held());
  }
}

TEST(BatchReader, IsRefusedWhereThePagedExportIsRefused) {
  FakeTablePortal table;
  table.ids = scattered(3000, 3);
  table.padding = std::string(20000, 'p');  // a page is about 1 MB, and reading it costs more than the limit
  for (const bool batch : {false, true}) {
    MemoryBudget budget(std::int64_t{3} << 20, steady_budget_clock());
    RequestMemory account(budget, std::chrono::milliseconds(200), [] { return false; });
    ASSERT_EQ(account.wait_for_admission(256 * 1024), MemoryGrant::granted);
    EXPECT_THROW(batch ? batch_body(table) : paged_body(table), MemoryRefused) << batch;
    EXPECT_EQ(budget.held(), account.held()) << "the parts went back";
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
