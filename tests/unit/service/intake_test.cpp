/*
 * Checks how a raw query string is turned into request values and in what order a bad request is
 * refused. The first tests decode single keys and then whole sets of values; the next send
 * complete queries through the request handler and compare the entire reply, so they cover the
 * order of the checks as well as the wording. The rest take the handler's helpers one by one: the
 * format names, the comparison of webhook and address, the shape of an address and the download
 * name. The cases share no state, and the queries sent through the handler all end in a refusal,
 * so no portal is needed.
 */
#include "service/intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Nothing is escaped, so it suits only messages without quotes or backslashes. The format test,
// which has a quote in one message, spells out its bodies in full instead.
std::string envelope(const std::string& message) { return "[[\"error_query\"],[\"" + message + "\"]]"; }

// The query and the expected value are std::string and not C strings, because a decoded value may
// contain a NUL byte, at which a C string comparison would stop.
struct QueryCase {
  const char* what;
  std::string raw_query;
  std::string key;
  std::string expected;
};

// The steps have to run in this order: split at "&", drop a piece that has a raw semicolon or a
// broken escape, cut at the first "=", and decode last. Decoding earlier would split
// "key=a%26b%3Dc" in the wrong places instead of giving "a&b=c". Dropped pieces do not count as a
// first value: in "table=a;b&table=c" the first piece goes and "c" is the answer. An empty value
// does count, so "table=&table=x" gives "".
TEST(QueryValue, FollowsTheQueryRules) {
  const std::vector<QueryCase> cases = {
      {"plain value", "table=crm_deal", "table", "crm_deal"},
      {"absent key", "table=crm_deal", "key", ""},
      {"empty query", "", "table", ""},
      {"key without =", "a&table", "table", ""},
      {"key without = does not hide a later value", "table&table=x", "table", ""},
      {"empty value counts as first", "table=&table=x", "table", ""},
      {"first value wins", "table=crm_deal&table=crm_lead", "table", "crm_deal"},
      {"empty pieces skipped", "&&table=a&&", "table", "a"},
      {"cut at the first =", "webhook=https://h/x?a=b", "webhook", "https://h/x?a=b"},
      {"keys are case-sensitive", "Table=a&TABLE=b", "table", ""},
      {"plus is a space", "select=ID+TITLE", "select", "ID TITLE"},
      {"percent escapes", "select=%49D%2c%20T", "select", "ID, T"},
      {"escaped plus stays a plus", "key=a%2Bb", "key", "a+b"},
      {"escaped key", "ta%62le=x", "table", "x"},
      {"Cyrillic bytes", "table=%D0%B0", "table", "\xD0\xB0"},
      {"semicolon drops the piece", "table=crm_deal;", "table", ""},
      {"semicolon in the key drops the piece", "ta;ble=x&table=y", "table", "y"},
      {"semicolon elsewhere does not drop others", "a=1;2&table=y", "table", "y"},
      {"escaped semicolon is kept", "table=a%3Bb", "table", "a;b"},
      {"semicolon piece is not a first value", "table=a;b&table=c", "table", "c"},
      {"malformed escape drops the piece", "table=%zz&table=ok", "table", "ok"},
      {"truncated escape drops the piece", "table=ab%4", "table", ""},
      {"lone percent drops the piece", "table=%", "table", ""},
      {"malformed escape in the key drops the piece", "t%xable=a&table=b", "table", "b"},
      {"malformed escape elsewhere leaves others", "x=%&table=b", "table", "b"},
      {"escaped ampersand and equals", "key=a%26b%3Dc", "key", "a&b=c"},
      {"NUL byte decodes", "key=a%00b", "key", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(btx::query_value(c.raw_query, c.key), c.expected) << c.what << ": " << c.raw_query;
  }
}

struct SelectCase {
  std::string raw_query;
  std::vector<std::string> expected;
};

// The split works on the decoded value, so "%2C" separates names just as a plain comma does.
// Nothing is trimmed or skipped: ",ID,,TITLE," has four commas and gives five entries, three of
// them empty. The exception is an empty value, which gives an empty list and not a list with one
// empty name. A raw semicolon drops the whole piece, so "select=ID;TITLE" counts as no select at
// all.
TEST(ReadRequestValues, SplitsSelectAtEveryComma) {
  const std::vector<SelectCase> cases = {
      {"", {}},
      {"select=", {}},
      {"select=ID", {"ID"}},
      {"select=,", {"", ""}},
      {"select=ID,%20TITLE", {"ID", " TITLE"}},
      {"select=ID%2CTITLE", {"ID", "TITLE"}},
      {"select=,ID,,TITLE,", {"", "ID", "", "TITLE", ""}},
      {"select=ID;TITLE", {}},
  };
  for (const auto& c : cases) {
    btx::RequestValues v = btx::read_request_values(c.raw_query);
    EXPECT_EQ(v.select_list, c.expected) << c.raw_query;
  }
}

// The query also carries an unknown key and "Address" with a capital, and neither may disturb the
// values that are read. The range arrives under the key diapazon and is kept as raw text, with its
// form left to a later check.
TEST(ReadRequestValues, ReadsEveryKey) {
  btx::RequestValues v = btx::read_request_values(
      "mode=m&address=a&key=k&table=t&webhook=w&select=s&diapazon=1:2&zone=x&Address=no");
  EXPECT_EQ(v.mode, "m");
  EXPECT_EQ(v.address, "a");
  EXPECT_EQ(v.key, "k");
  EXPECT_EQ(v.table, "t");
  EXPECT_EQ(v.webhook, "w");
  EXPECT_EQ(v.select, "s");
  EXPECT_EQ(v.id_range, "1:2");
}

// describe, types and labels take "1" alone, header "code" or "title"; an empty value is an absent key.
TEST(ReadRequestValues, ReadsTheTableFormKeys) {
  struct Case {
    const char* query;
    bool describe, types, labels;
    btx::HeaderNames header;
    // The name of the key that was refused, or "" when all of them were readable.
    const char* malformed;
  };
  using btx::HeaderNames;
  // A refused value leaves its own field at the default and does not stop the reading of the
  // others. In "header=x&labels=2&types=1" both labels and header are bad; labels is named because
  // it comes earlier in the fixed order, header stays at code, and types is still read as true.
  // "labels=1%20" decodes to a 1 with a trailing space, which is refused because values are not
  // trimmed.
  const std::vector<Case> cases = {
      {"", false, false, false, HeaderNames::code, ""},
      {"describe=1&types=1&labels=1&header=title", true, true, true, HeaderNames::title, ""},
      {"describe=&types=&labels=&header=", false, false, false, HeaderNames::code, ""},
      {"header=code", false, false, false, HeaderNames::code, ""},
      {"describe=true", false, false, false, HeaderNames::code, "describe"},
      {"types=0", false, false, false, HeaderNames::code, "types"},
      {"labels=1%20", false, false, false, HeaderNames::code, "labels"},
      {"header=Title", false, false, false, HeaderNames::code, "header"},
      {"header=1", false, false, false, HeaderNames::code, "header"},
      // The first refused key in the order describe, types, labels, header; the others still read.
      {"header=x&labels=2&types=1", false, true, false, HeaderNames::code, "labels"},
      {"describe=1&describe=2", true, false, false, HeaderNames::code, ""},  // the first value counts
  };
  for (const Case& c : cases) {
    const btx::RequestValues v = btx::read_request_values(c.query);
    EXPECT_EQ(v.describe, c.describe) << c.query;
    EXPECT_EQ(v.types, c.types) << c.query;
    EXPECT_EQ(v.labels, c.labels) << c.query;
    EXPECT_EQ(v.header, c.header) << c.query;
    EXPECT_EQ(v.malformed_key, c.malformed) << c.query;
  }
}

struct CheckCase {
  const char* what;
  std::string raw_query;
  // The bare message; the test wraps it in the envelope.
  std::string expected_message;
};

// These messages are spelled out here and not taken from the service, so a change of wording there
// shows up as a failure. They are compared byte for byte, spelling included, and callers may match
// on them: a change has to be made on both sides together.
const std::string kAddress = "Не указан обязательный параметр <Адрес сервера Б24>: address";
const std::string kKey = "Не указан обязательный параметр <Секретный ключ>: key";
const std::string kWebhook = "Не указан обязательный параметр <Адрес вебхука>: webhook";
const std::string kTable = "Не указан обязательный параметр <Метод CRM аналитики>: table";
const std::string kZone = "Неверный формат диапазона идентификаторов, используйте разделитель : (двоеточие)";
const std::string kMismatch = "Адрес вебхука не соответсвует адресу портала";
// A prefix: the requested table name follows the trailing space directly.
const std::string kNoRow = "Не найден метод ";
const std::string kBadValue = "Неверное значение параметра: ";

// Address, key, webhook and table have to be present in that order; then come the range's form and
// the match of webhook and address. After these six follow a malformed incremental key, the
// table-form keys and finally the table lookup. Most queries break a later rule too, so moving a
// check changes the message: with diapazon=1 and a webhook that does not match, the range is
// reported.
TEST(IndexHandler, RefusesInCheckOrderWithExactMessages) {
  // Passes every check that does not concern the table or the range. The cases add zz_none, which
  // has no catalogue row, so even a query with nothing else wrong stops at the lookup and calls no
  // portal.
  const std::string ok = "address=b24.example&key=k&webhook=https://b24.example/rest/1/t/";
  // The range check asks only for a colon, which is why ":" and "abc:def" get as far as the table
  // lookup while "100-200" does not.
  const std::vector<CheckCase> cases = {
      {"no query at all", "", kAddress},
      {"only a table", "table=zz_none", kAddress},
      {"address and key missing", "webhook=w&table=t", kAddress},
      {"key missing", "address=a&webhook=a&table=t", kKey},
      {"webhook missing", "address=a&key=k&table=t&diapazon=bad", kWebhook},
      {"table missing", "address=a&key=k&webhook=a&diapazon=bad", kTable},
      {"table empty", "address=a&key=k&webhook=a&table=", kTable},
      {"table ending in a semicolon", "address=a&key=k&webhook=a&table=crm_deal;", kTable},
      {"range with a hyphen", ok + "&table=zz_none&diapazon=100-200", kZone},
      {"range checked before the webhook", "address=x&key=k&webhook=y&table=t&diapazon=1", kZone},
      {"webhook without the address", "address=x&key=k&webhook=y&table=t", kMismatch},
      {"address differs in case", "address=B24.example&key=k&webhook=https://b24.example/&table=t",
       kMismatch},
      {"range with a colon passes", ok + "&table=zz_none&diapazon=100:200", kNoRow + "zz_none"},
      {"lone colon passes", ok + "&table=zz_none&diapazon=:", kNoRow + "zz_none"},
      {"letters around a colon pass", ok + "&table=zz_none&diapazon=abc:def", kNoRow + "zz_none"},
      {"address only in the webhook's path", "address=zz&key=k&webhook=https://h/zz/&table=zz_none",
       kMismatch},
      {"address only in the webhook's query",
       "address=portal.example&key=k&webhook=http://127.0.0.1:9/metrics?portal.example&table=t", kMismatch},
      {"address as the webhook's host", "address=zz&key=k&webhook=https://zz/rest/&table=zz_none",
       kNoRow + "zz_none"},
      {"address with a path", "address=zz/x&key=k&webhook=https://zz/x/rest/&table=zz_none", kMismatch},
      {"address with a user", "address=u@zz&key=k&webhook=https://u@zz/rest/&table=zz_none", kMismatch},
      {"first table wins", ok + "&table=zz_one&table=zz_two", kNoRow + "zz_one"},
      {"mode and unknown keys change nothing", ok + "&mode=x&foo=bar&table=zz_none", kNoRow + "zz_none"},
      {"a refused describe after the webhook check", "address=x&key=k&webhook=y&table=t&describe=2",
       kMismatch},
      {"a refused header value", ok + "&table=zz_none&header=codes", kBadValue + "header"},
      {"a refused value before the table lookup", ok + "&table=zz_none&types=yes", kBadValue + "types"},
      {"a malformed incremental key first", ok + "&table=zz_none&labels=2&since_id=x",
       kBadValue + "since_id"},
  };
  for (const auto& c : cases) {
    btx::StringBodyWriter w;
    btx::handle_request(w, c.raw_query);
    EXPECT_EQ(w.body, envelope(c.expected_message)) << c.what;
  }
}

// The sizes are in UTF-8 bytes, with two for each Cyrillic letter: the "no such method" prefix has
// 13 letters and 3 spaces, so 26 + 3 = 29. This catches a source file saved in another encoding,
// or a Latin letter that looks like a Cyrillic one, neither of which can be seen when reading the
// text.
TEST(IndexHandler, MessagesHaveTheirByteLengths) {
  EXPECT_EQ(kAddress.size(), 101u);
  EXPECT_EQ(kKey.size(), 94u);
  EXPECT_EQ(kWebhook.size(), 96u);
  EXPECT_EQ(kTable.size(), 102u);
  EXPECT_EQ(kZone.size(), 149u);
  EXPECT_EQ(kMismatch.size(), 83u);
  EXPECT_EQ(kNoRow.size(), 29u);
}

}  // namespace

namespace {

// No format at all means JSON. Names are matched exactly, with no trimming and no folding of case,
// and anything else gives no value, so the caller can tell an unknown format from the default.
TEST(TableFormat, NamesTheFormats) {
  EXPECT_EQ(btx::table_format(""), btx::TableFormat::json);
  EXPECT_EQ(btx::table_format("json"), btx::TableFormat::json);
  EXPECT_EQ(btx::table_format("csv"), btx::TableFormat::csv);
  EXPECT_EQ(btx::table_format("tsv"), btx::TableFormat::tsv);
  EXPECT_EQ(btx::table_format("ndjson"), btx::TableFormat::ndjson);
  EXPECT_EQ(btx::table_format("xlsx"), btx::TableFormat::xlsx);
  for (const char* other : {"CSV", "xml", " csv", "csv ", "tsv;", "JSON", "XLSX", "jsonl", "xls"}) {
    EXPECT_FALSE(btx::table_format(other)) << other;
  }
}

// An unknown format is refused after the six checks, in JSON; each check refuses in the format asked for.
TEST(IndexHandler, RefusesAnUnknownFormatAfterTheOtherChecks) {
  struct Case {
    const char* query;
    // The whole reply and not just the message, because the envelope takes the shape of the
    // format: CSV ends its lines with CR LF, TSV with LF alone.
    std::string body;
  };
  // An unknown format cannot shape its own refusal, so JSON stands in, even when an earlier check
  // is the one that refuses. The format's name is echoed after decoding and therefore needs
  // escaping: "x%22ml" becomes x"ml and appears as x\"ml in the JSON. With format=xml and
  // describe=yes both wrong, the format is reported, so it is judged before the table-form keys.
  const std::vector<Case> cases = {
      {"format=xml", R"([["error_query"],["Не указан обязательный параметр <Адрес сервера Б24>: address"]])"},
      {"format=csv", "error_query\r\nНе указан обязательный параметр <Адрес сервера Б24>: address\r\n"},
      {"address=h&key=k&webhook=h&table=t&diapazon=1-2&format=tsv",
       "error_query\nНеверный формат диапазона идентификаторов, используйте разделитель : (двоеточие)\n"},
      {"address=h&key=k&webhook=x&table=t&format=xml",
       R"([["error_query"],["Адрес вебхука не соответсвует адресу портала"]])"},
      {"address=h&key=k&webhook=h&table=t&format=x%22ml",
       R"([["error_query"],["Неизвестный формат: x\"ml"]])"},
      {"address=h&key=k&webhook=h&table=t&format=xml&describe=yes",
       R"([["error_query"],["Неизвестный формат: xml"]])"},
      {"address=h&key=k&webhook=h&table=t&format=csv&header=x",
       "error_query\r\nНеверное значение параметра: header\r\n"},
  };
  for (const Case& c : cases) {
    btx::StringBodyWriter w;
    btx::handle_request(w, c.query);
    EXPECT_EQ(w.body, c.body) << c.query;
  }
}

TEST(WebhookBelongsToAddress, NeedsTheAddressInsideAndTheSameHost) {
  struct Case {
    const char* webhook;
    const char* address;
    bool belongs;
  };
  // A missing host is treated differently on the two sides. A webhook that is no URL falls back to
  // the substring test, but an address that yields no host, such as one with port 99999, is
  // refused.
  const std::vector<Case> cases = {
      {"https://b24.example/rest/1/t/", "b24.example", true},
      {"https://B24.EXAMPLE/rest/1/b24.example/", "b24.example", true},  // host case aside
      {"https://b24.example:8443/rest/", "b24.example:8443", true},
      {"https://b24.example:8443/rest/", "b24.example", true},              // ports are not compared
      {"https://b24.example/?b24.example:8443", "b24.example:8443", true},  // the substring test as written
      {"https://b24.example/rest/", "b24.example:8443", false},             // not a substring
      {"https://B24.example/rest/", "b24.example", false},                  // not a substring
      {"http://127.0.0.1:9/metrics?portal.example", "portal.example", false},
      {"https://portal.example.evil.example/", "portal.example", false},
      {"https://evil.example/portal.example/", "portal.example", false},
      {"https://portal.example@evil.example/", "portal.example", false},
      {"http://[::1]:8080/rest/", "[::1]:8080", true},
      {"http://[::1]:8080/rest/", "[::2]", false},
      {"http://[::1]:8080/rest/?[::1]", "[::1]", true},
      // The webhook's host is where libcurl would connect: three slashes read as two, the host ends at "?"
      // or "#", the user information before "@" is no host.
      {"http:///portal.example/", "portal.example", true},
      {"http://portal.example?@127.0.0.1/", "portal.example", true},
      {"http://127.0.0.1#@portal.example/", "portal.example", false},
      {"http://a@b@b24.example:1/", "b24.example", true},  // no URL at all
      {"https://b24.example/a@evil.example/", "b24.example", true},
      {"http://evil.example/?u=https://b24.example/", "b24.example", false},
      {"http://B24.Example", "b24.example", false},  // not a substring
      {"http://B24.Example?b24.example", "b24.example", true},
      {"http://0x7f.1/rest/?127.0.0.1", "127.0.0.1", true},  // one address, two spellings
      {"http://0x7f.1/rest/?127.0.0.2", "127.0.0.2", false},
      {"https://portal%2eexample/rest/?portal.example", "portal.example", true},
      // The address's host is where the BI connector's calls would go: "https://" + address + its path.
      {"https://b24.example/rest/?b24.example/", "b24.example/", true},
      {"https://b24.example/rest/?b24.example/x:1", "b24.example/x:1", true},
      {"https://b24.example/?b24.example:1@evil.example", "b24.example:1@evil.example", false},
      {"https://b24.example/?b24.example#x", "b24.example#x", true},
      {"https://b24.example/?b24.example:99999", "b24.example:99999", false},  // no host at all
      // No URL, no host to compare: the substring test alone (and no call is made with it).
      {"portal.example/rest/", "portal.example", true},
      {"http://127.0.0.1:1 x/rest/", "127.0.0.1:1 x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(btx::webhook_belongs_to_address(c.webhook, c.address), c.belongs)
        << c.webhook << " " << c.address;
  }
}

}  // namespace

namespace {

// What follows the address in the BI connector's URL must be its path: nothing in the address may end the
// host, name a user, or be refused by libcurl later.
TEST(AddressIsHostAndPort, RefusesWhatWouldEndTheHostOrNameAUser) {
  // Only the form is judged, and nothing is looked up. A port, a bracketed IPv6 address, a
  // trailing dot, capitals and raw Cyrillic bytes are all accepted.
  for (const char* address : {"portal.example", "portal.example:8443", "127.0.0.1:18443", "[::1]:8443",
                              "b24.example.", "портал.рф", "xn--80aswg.xn--p1ai", "PORTAL.example"}) {
    EXPECT_TRUE(btx::address_is_host_and_port(address)) << address;
  }
  // These are std::string because one of them holds a NUL. Its length is given as 16, which is 14
  // for the host, one for the NUL and one for the "x"; built from a bare literal it would end at
  // the NUL and look like a valid host.
  for (const std::string& address : std::vector<std::string>{
           "portal.example:1@127.0.0.1:18443", "user@portal.example", "portal.example/x", "portal.example?x",
           "portal.example#x", "portal.example\\x", "portal.example x", "portal.example\tx",
           "portal.example\rx", "portal.example\nx", "portal.example\x7f",
           std::string("portal.example\0x", 16), "portal.example\x01"}) {
    EXPECT_FALSE(btx::address_is_host_and_port(address)) << address;
  }
}

// Characters outside the ASCII set are dropped and not replaced, so "../etc/passwd" becomes
// "etcpasswd" and different tables can end up with the same file name. Without path separators,
// quotes and line breaks the name can stand in a response header or be saved as it is.
TEST(AttachmentFileName, KeepsLettersDigitsUnderscoreAndHyphen) {
  struct Case {
    std::string table;
    btx::TableFormat format;
    std::string expected;
  };
  // The limit of 100 characters applies to the name before the extension is added: 300 letters
  // give 100 and then ".csv", 104 in all, so a long name cannot push the extension off.
  const std::vector<Case> cases = {
      {"crm_deal", btx::TableFormat::csv, "crm_deal.csv"},
      {"api_list_element_7", btx::TableFormat::tsv, "api_list_element_7.tsv"},
      {"crm-Deal_2", btx::TableFormat::csv, "crm-Deal_2.csv"},
      {"../etc/passwd", btx::TableFormat::csv, "etcpasswd.csv"},
      {"a\"b\\c\r\nd;e f.g", btx::TableFormat::csv, "abcdefg.csv"},
      {"сделки_1", btx::TableFormat::csv, "_1.csv"},
      // Nothing left: a neutral name rather than a hidden ".csv" or an empty one.
      {"", btx::TableFormat::csv, "table.csv"},
      {"сделки", btx::TableFormat::tsv, "table.tsv"},
      {"...", btx::TableFormat::csv, "table.csv"},
      {std::string(300, 'x'), btx::TableFormat::csv, std::string(100, 'x') + ".csv"},
      {"crm_deal", btx::TableFormat::ndjson, "crm_deal.ndjson"},
      {"../crm deal", btx::TableFormat::xlsx, "crmdeal.xlsx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(btx::attachment_file_name(c.table, c.format), c.expected) << c.table;
  }
}

}  // namespace
