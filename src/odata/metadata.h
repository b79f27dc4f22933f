// The two documents that let a BI tool show its navigator: the metadata (CSDL XML, EDMX 4.0) with one
// entity type and entity set per table, and the service document that lists the entity sets.
//
// Both are written from the entity types (entity_model.h) of every table in the portal's table list; the
// titles of tables and columns go into Core.Description annotations, which the tools show as descriptions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "odata/entity_model.h"

namespace btx::odata {

// The schema namespace the entity types are declared in, and the entity container's name.
inline constexpr std::string_view kSchemaNamespace = "btxgate";
inline constexpr std::string_view kContainerName = "Portal";

// A table of the feed: its entity type and its human title (empty when none).
struct FeedTable {
  EntityType type;
  std::string title;
};

// `text` escaped for an XML attribute value in double quotes: `&` `<` `>` `"` as entities, tab, line feed
// and carriage return as character references, other control characters and bytes that are not UTF-8 as
// U+FFFD.
void append_xml_attribute(std::string_view text, std::string& out);

// The metadata document of `tables`.
std::string metadata_document(const std::vector<FeedTable>& tables);

// The service document of `tables`: {"@odata.context":"$metadata","value":[{"name":..,"kind":"EntitySet",
// "url":..},...]}.
std::string service_document(const std::vector<FeedTable>& tables);

}  // namespace btx::odata
