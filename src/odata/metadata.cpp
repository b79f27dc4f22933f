/*
 * Builds the XML metadata and the JSON service document by appending to a string, both from the
 * same list of tables. metadata_document goes over the tables twice, first for the entity types
 * and then for the entity sets in the container, which refer back to those types by qualified
 * name. Titles are escaped for the format they land in, whereas type and property names are
 * appended as they are and so must need no escaping.
 */
#include "odata/metadata.h"

#include "base/utf8.h"
#include "json/escape.h"

namespace btx::odata {
namespace {

constexpr std::string_view kCoreVocabularyUri =
    "https://oasis-tcs.github.io/odata-vocabularies/vocabularies/Org.OData.Core.V1.xml";

void append_description(std::string_view title, std::string& out) {
  // The `Core` prefix is the alias that metadata_document declares in its Include element; the two
  // have to change together.
  out += "<Annotation Term=\"Core.Description\" String=\"";
  append_xml_attribute(title, out);
  out += "\"/>";
}

void append_property(const Property& property, std::string& out) {
  out += "<Property Name=\"";
  out += property.name;
  out += "\" Type=\"";
  if (property.collection) out += "Collection(";
  out += edm_type_name(property.type);
  if (property.collection) out += ")";
  out += "\"";
  // CSDL lets a single-valued property be null when the attribute is absent, so only the exception
  // is written.
  if (!property.nullable) out += " Nullable=\"false\"";
  if (property.title.empty()) {
    out += "/>";
    return;
  }
  out += ">";
  append_description(property.title, out);
  out += "</Property>";
}

void append_entity_type(const FeedTable& table, std::string& out) {
  const EntityType& type = table.type;
  out += "<EntityType Name=\"";
  out += type.name;
  out += "\"><Key><PropertyRef Name=\"";
  // `key` is an index into `properties`, so the type needs at least one property and a valid index
  // here.
  out += type.properties[type.key].name;
  out += "\"/></Key>";
  for (const Property& property : type.properties) append_property(property, out);
  out += "</EntityType>";
}

void append_entity_set(const FeedTable& table, std::string& out) {
  out += "<EntitySet Name=\"";
  out += table.type.name;
  out += "\" EntityType=\"";
  // The type is named with its namespace, as in `btxgate.` plus the type's name. The Schema
  // element uses the same constant, and the reference would not resolve if they differed.
  out += kSchemaNamespace;
  out += ".";
  out += table.type.name;
  out += "\"";
  if (table.title.empty()) {
    out += "/>";
    return;
  }
  out += ">";
  append_description(table.title, out);
  out += "</EntitySet>";
}

}  // namespace

void append_xml_attribute(std::string_view text, std::string& out) {
  // Bytes are read as unsigned so that those from 0x80 up do not turn negative and pass for ASCII.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\t':
          // An XML parser turns a raw tab or line break inside an attribute into a space; a
          // character reference keeps it.
          out += "&#x9;";
          break;
        case '\n':
          out += "&#xA;";
          break;
        case '\r':
          out += "&#xD;";
          break;
        default:
          // XML 1.0 allows no other control character below 0x20, not even as a reference, so
          // these are replaced instead of escaped.
          if (c < 0x20 || c == 0x7f) {
            out += utf8::kReplacementCharacter;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++p;
      continue;
    }
    const std::size_t length = utf8::sequence_length(p, end);
    if (length == 0) {
      out += utf8::kReplacementCharacter;
      // Only one byte is skipped after a malformed sequence, so a valid character starting at the
      // next byte is still kept.
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
}

std::string metadata_document(const std::vector<FeedTable>& tables) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  out += "<edmx:Edmx xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\" Version=\"4.0\">";
  out += "<edmx:Reference Uri=\"";
  out += kCoreVocabularyUri;
  out += "\"><edmx:Include Namespace=\"Org.OData.Core.V1\" Alias=\"Core\"/></edmx:Reference>";
  out += "<edmx:DataServices><Schema xmlns=\"http://docs.oasis-open.org/odata/ns/edm\" Namespace=\"";
  out += kSchemaNamespace;
  out += "\">";
  for (const FeedTable& table : tables) append_entity_type(table, out);
  out += "<EntityContainer Name=\"";
  out += kContainerName;
  out += "\">";
  for (const FeedTable& table : tables) append_entity_set(table, out);
  out += "</EntityContainer></Schema></edmx:DataServices></edmx:Edmx>";
  return out;
}

std::string service_document(const std::vector<FeedTable>& tables) {
  std::string out = "{\"@odata.context\":\"$metadata\",\"value\":[";
  bool first = true;
  for (const FeedTable& table : tables) {
    // The comma goes before every entry but the first, so an empty table list still gives a valid
    // empty array.
    if (!first) out += ",";
    first = false;
    out += "{\"name\":\"";
    out += table.type.name;
    out += "\",\"kind\":\"EntitySet\",\"url\":\"";
    out += table.type.name;
    out += "\"";
    if (!table.title.empty()) {
      out += ",\"title\":\"";
      json::append_minimal_escaped(table.title, out);
      out += "\"";
    }
    out += "}";
  }
  out += "]}";
  return out;
}

}  // namespace btx::odata
