// The metadata and service documents, byte for byte, and the escaping of titles.
#include "odata/metadata.h"

#include <gtest/gtest.h>

#include "support/described_column.h"

namespace btx::odata {
namespace {

using test::described_column;

// Between them the tables cover both forms of each optional part: a key column and a generated
// key, a described and an undescribed set, a title and none, a single value and a collection.
std::vector<FeedTable> two_tables() {
  const ColumnDescription id = described_column("ID", ColumnType::integer);
  // The title holds `&`, `<` and `>` so that the metadata document shows the escaping in place.
  const ColumnDescription title = described_column("TITLE", ColumnType::text, false, "Название & <сделки>");
  const ColumnDescription tags = described_column("TAGS", ColumnType::text, true);
  const ColumnDescription name = described_column("NAME", ColumnType::text);
  return {{entity_type_of("crm_deal", {id, title, tags}, "ID"), "Сделки"},
          {entity_type_of("bi_rows", {name}, ""), ""}};
}

// The comparison is exact, so order and omissions count too. `Nullable` is written only where it
// is false, on the keys, and an element without a description closes itself instead of holding an
// empty annotation.
TEST(MetadataDocument, DeclaresTypesKeysSetsAndDescriptions) {
  EXPECT_EQ(
      metadata_document(two_tables()),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<edmx:Edmx xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\" Version=\"4.0\">"
      "<edmx:Reference Uri=\"https://oasis-tcs.github.io/odata-vocabularies/vocabularies/"
      "Org.OData.Core.V1.xml\"><edmx:Include Namespace=\"Org.OData.Core.V1\" Alias=\"Core\"/>"
      "</edmx:Reference><edmx:DataServices>"
      "<Schema xmlns=\"http://docs.oasis-open.org/odata/ns/edm\" Namespace=\"btxgate\">"
      "<EntityType Name=\"crm_deal\"><Key><PropertyRef Name=\"ID\"/></Key>"
      "<Property Name=\"ID\" Type=\"Edm.Int64\" Nullable=\"false\"/>"
      "<Property Name=\"TITLE\" Type=\"Edm.String\"><Annotation Term=\"Core.Description\" "
      "String=\"Название &amp; &lt;сделки&gt;\"/></Property>"
      "<Property Name=\"TAGS\" Type=\"Collection(Edm.String)\"/></EntityType>"
      "<EntityType Name=\"bi_rows\"><Key><PropertyRef Name=\"_row\"/></Key>"
      "<Property Name=\"_row\" Type=\"Edm.Int64\" Nullable=\"false\"/>"
      "<Property Name=\"NAME\" Type=\"Edm.String\"/></EntityType>"
      "<EntityContainer Name=\"Portal\">"
      "<EntitySet Name=\"crm_deal\" EntityType=\"btxgate.crm_deal\"><Annotation Term=\"Core.Description\" "
      "String=\"Сделки\"/></EntitySet>"
      "<EntitySet Name=\"bi_rows\" EntityType=\"btxgate.bi_rows\"/>"
      "</EntityContainer></Schema></edmx:DataServices></edmx:Edmx>");
}

// A table with an empty description gets no `title` member at all, rather than an empty one.
TEST(ServiceDocument, ListsEveryEntitySet) {
  EXPECT_EQ(service_document(two_tables()),
            "{\"@odata.context\":\"$metadata\",\"value\":["
            "{\"name\":\"crm_deal\",\"kind\":\"EntitySet\",\"url\":\"crm_deal\",\"title\":\"Сделки\"},"
            "{\"name\":\"bi_rows\",\"kind\":\"EntitySet\",\"url\":\"bi_rows\"}]}");
}

// Tab, line feed and carriage return become character references because an XML parser would
// otherwise normalise them to spaces in an attribute. The apostrophe stays, as the values are
// quoted with double quotes.
TEST(AppendXmlAttribute, EscapesWhatAnAttributeCannotHold) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // XML 1.0 cannot carry NUL or BEL even as references, so each becomes U+FFFD (EF BF BD), as does
  // the cut UTF-8 sequence. The length 9 is given explicitly because the string would otherwise
  // end at the NUL: 3 + 1 + 4 + 1.
  const Case cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"tab\tline\ncr\r", "tab&#x9;line&#xA;cr&#xD;"},
      {std::string("nul\0bell\x07", 9),
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"},
      {"cut \xD0", "cut \xEF\xBF\xBD"},
      {"Дата", "Дата"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The function appends to its output, so each case needs a fresh string.
    std::string out;
    append_xml_attribute(c.text, out);
    EXPECT_EQ(out, c.escaped);
  }
}

}  // namespace
}  // namespace btx::odata
