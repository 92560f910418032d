// Sensitive assets registered as structured resources (servers, API keys, databases,
// single values), and their expansion into privacy items.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/decode.h"
#include "config/privacy_settings.h"

namespace corvane::config {

struct Config;

struct Resource {
  std::string ID;
  std::string Kind;  // "server", "apikey", "database" or "custom"
  std::string Name;
  std::map<std::string, std::string> Fields;  // by schema key; keys in byte order
  std::string Note;
  bool Enabled = false;
  std::string CreatedAt;
  std::string UpdatedAt;

  // The normalised copy: known kind ("custom" for any other), trimmed name and note, and
  // only the schema's fields with non-empty trimmed values. ID, flag and timestamps are kept.
  Resource Normalize() const;

  bool operator==(const Resource&) const = default;
};

// One field of a kind's schema.
struct ResField {
  std::string Key;
  std::string Label;
  std::string Type;  // privacy item type the value becomes; empty when not masked
  bool Secret = false;
  bool Required = false;

  bool operator==(const ResField&) const = default;
};

// The fields of `kind`, in order; empty for a kind without a schema.
const std::vector<ResField>& ResourceSchema(std::string_view kind);

// Checks a normalised resource; the first failure is returned.
common::Status ValidateResource(const Resource& r);
// Privacy items for the masked fields of the enabled resources; a value is produced once,
// under the first resource holding it.
std::vector<PrivacyItem> ExpandResources(const std::vector<Resource>& resources);
// Moves the stored privacy items of `cfg` into new resources (without id or timestamps)
// and empties the stored list. Returns the number of resources created.
int MigrateLegacyItems(Config* cfg);

void describeFields(FieldSet& f, Resource& r);
json::object encode(const Resource& r);

}  // namespace corvane::config
