#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

// Home Assistant's documented MQTT discovery schema, the part that a
// device-based config of sensors and binary sensors may use: the keys and
// their abbreviations, the allowed device classes with their units, the
// state classes, the entity categories. CheckConfig returns what in a
// payload breaks it, one line each; empty when it holds.
namespace schema {

// Abbreviation -> full name, for the keys allowed here (either spelling is
// accepted, never both).
inline const std::map<std::string, std::string>& Abbreviations() {
  static const std::map<std::string, std::string> table = {
      {"avty", "availability"},
      {"avty_mode", "availability_mode"},
      {"avty_t", "availability_topic"},
      {"avty_tpl", "availability_template"},
      {"cmps", "components"},
      {"dev", "device"},
      {"dev_cla", "device_class"},
      {"e", "encoding"},
      {"en", "enabled_by_default"},
      {"ent_cat", "entity_category"},
      {"exp_aft", "expire_after"},
      {"frc_upd", "force_update"},
      {"ic", "icon"},
      {"json_attr_t", "json_attributes_topic"},
      {"json_attr_tpl", "json_attributes_template"},
      {"o", "origin"},
      {"off_dly", "off_delay"},
      {"p", "platform"},
      {"pl_avail", "payload_available"},
      {"pl_not_avail", "payload_not_available"},
      {"pl_off", "payload_off"},
      {"pl_on", "payload_on"},
      {"qos", "qos"},
      {"stat_cla", "state_class"},
      {"stat_t", "state_topic"},
      {"sug_dsp_prc", "suggested_display_precision"},
      {"t", "topic"},
      {"uniq_id", "unique_id"},
      {"unit_of_meas", "unit_of_measurement"},
      {"val_tpl", "value_template"},
      {"name", "name"},
  };
  return table;
}

inline const std::map<std::string, std::string>& DeviceAbbreviations() {
  static const std::map<std::string, std::string> table = {
      {"cns", "connections"},   {"cu", "configuration_url"}, {"ids", "identifiers"},
      {"name", "name"},         {"mf", "manufacturer"},      {"mdl", "model"},
      {"mdl_id", "model_id"},   {"hw", "hw_version"},        {"sw", "sw_version"},
      {"sa", "suggested_area"}, {"sn", "serial_number"},     {"via_device", "via_device"},
  };
  return table;
}

inline const std::map<std::string, std::string>& OriginAbbreviations() {
  static const std::map<std::string, std::string> table = {
      {"name", "name"}, {"sw", "sw_version"}, {"url", "support_url"}};
  return table;
}

// The shared options a device config may carry at its root.
inline const std::set<std::string>& RootKeys() {
  static const std::set<std::string> keys = {"device",
                                             "origin",
                                             "components",
                                             "availability",
                                             "availability_mode",
                                             "availability_topic",
                                             "availability_template",
                                             "state_topic",
                                             "qos",
                                             "encoding"};
  return keys;
}

// The options of each platform used (beside the shared ones, which a
// component may override).
inline const std::map<std::string, std::set<std::string>>& PlatformKeys() {
  static const std::map<std::string, std::set<std::string>> keys = {
      {"sensor",
       {"platform", "name", "unique_id", "value_template", "device_class", "unit_of_measurement",
        "state_class", "entity_category", "availability", "availability_mode",
        "json_attributes_topic", "json_attributes_template", "expire_after", "force_update", "icon",
        "enabled_by_default", "state_topic", "qos", "suggested_display_precision"}},
      {"binary_sensor",
       {"platform", "name", "unique_id", "value_template", "device_class", "entity_category",
        "availability", "availability_mode", "json_attributes_topic", "json_attributes_template",
        "expire_after", "force_update", "icon", "enabled_by_default", "state_topic", "qos",
        "payload_on", "payload_off", "off_delay"}},
  };
  return keys;
}

// Sensor device classes and the units each allows ("" : no unit).
inline const std::map<std::string, std::set<std::string>>& SensorUnits() {
  static const std::map<std::string, std::set<std::string>> units = {
      {"apparent_power", {"mVA", "VA", "kVA"}},
      {"battery", {"%"}},
      {"current", {"mA", "A"}},
      {"duration", {"d", "h", "min", "s", "ms"}},
      {"energy", {"Wh", "kWh", "MWh"}},
      {"frequency", {"Hz", "kHz", "MHz", "GHz"}},
      {"power", {"mW", "W", "kW", "MW", "GW", "TW", "BTU/h"}},
      {"power_factor", {"%", ""}},
      {"temperature",
       {"\xC2\xB0"
        "C",
        "\xC2\xB0"
        "F",
        "K"}},
      {"timestamp", {""}},
      {"enum", {""}},
      {"voltage", {"\xC2\xB5V", "mV", "V", "kV", "MV"}},
  };
  return units;
}

// Device classes that take no state class.
inline const std::set<std::string>& NoStateClass() {
  static const std::set<std::string> classes = {"timestamp", "enum", "date"};
  return classes;
}

inline const std::set<std::string>& StateClasses() {
  static const std::set<std::string> classes = {"measurement", "total", "total_increasing",
                                                "measurement_angle"};
  return classes;
}

inline const std::set<std::string>& BinarySensorClasses() {
  static const std::set<std::string> classes = {"battery",
                                                "battery_charging",
                                                "carbon_monoxide",
                                                "cold",
                                                "connectivity",
                                                "door",
                                                "garage_door",
                                                "gas",
                                                "heat",
                                                "light",
                                                "lock",
                                                "moisture",
                                                "motion",
                                                "moving",
                                                "occupancy",
                                                "opening",
                                                "plug",
                                                "power",
                                                "presence",
                                                "problem",
                                                "running",
                                                "safety",
                                                "smoke",
                                                "sound",
                                                "tamper",
                                                "update",
                                                "vibration",
                                                "window"};
  return classes;
}

// Returns every key of an object under its full name; a key that is neither
// an abbreviation nor a full name of the table, or one given both ways, is
// a problem.
inline std::map<std::string, nlohmann::json> Expand(const nlohmann::json& object,
                                                    const std::map<std::string, std::string>& table,
                                                    const std::string& where,
                                                    std::vector<std::string>* problems) {
  std::map<std::string, nlohmann::json> full;
  std::set<std::string> fullNames;
  for (const auto& [shortName, fullName] : table) fullNames.insert(fullName);
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string name = it.key();
    const auto known = table.find(name);
    if (known != table.end()) {
      name = known->second;
    } else if (fullNames.count(name) == 0) {
      problems->push_back(where + ": unknown key '" + it.key() + "'");
      continue;
    }
    if (full.count(name) != 0) problems->push_back(where + ": '" + name + "' given twice");
    full[name] = it.value();
  }
  return full;
}

inline bool PlainId(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

inline void CheckAvailability(const nlohmann::json& list, const std::string& where,
                              std::vector<std::string>* problems) {
  if (!list.is_array() || list.empty()) {
    problems->push_back(where + ": availability is not a list of topics");
    return;
  }
  for (const nlohmann::json& entry : list) {
    const auto fields = Expand(entry, Abbreviations(), where + " availability", problems);
    for (const auto& [name, value] : fields) {
      if (name != "topic" && name != "payload_available" && name != "payload_not_available" &&
          name != "value_template") {
        problems->push_back(where + ": availability entry has '" + name + "'");
      }
    }
    if (fields.count("topic") == 0 || !fields.at("topic").is_string()) {
      problems->push_back(where + ": availability entry without a topic");
    }
  }
}

inline std::vector<std::string> CheckConfig(const std::string& payload) {
  std::vector<std::string> problems;
  const nlohmann::json config = nlohmann::json::parse(payload, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return {"not a JSON object"};
  const auto root = Expand(config, Abbreviations(), "root", &problems);
  for (const auto& [name, value] : root) {
    if (RootKeys().count(name) == 0) problems.push_back("root: '" + name + "' is not shared");
  }
  if (root.count("device") == 0 || !root.at("device").is_object()) {
    problems.push_back("no device mapping");
  } else {
    const auto device = Expand(root.at("device"), DeviceAbbreviations(), "device", &problems);
    if (device.count("identifiers") == 0 || !device.at("identifiers").is_array() ||
        device.at("identifiers").empty()) {
      problems.push_back("device without identifiers");
    }
    if (device.count("name") == 0) problems.push_back("device without a name");
  }
  if (root.count("origin") == 0 || !root.at("origin").is_object()) {
    problems.push_back("no origin mapping");
  } else {
    const auto origin = Expand(root.at("origin"), OriginAbbreviations(), "origin", &problems);
    if (origin.count("name") == 0) problems.push_back("origin without a name");
  }
  if (root.count("availability") != 0) {
    CheckAvailability(root.at("availability"), "root", &problems);
  }
  if (root.count("availability_mode") != 0) {
    const std::string mode = root.at("availability_mode").get<std::string>();
    if (mode != "all" && mode != "any" && mode != "latest") {
      problems.push_back("availability_mode '" + mode + "'");
    }
  }
  if (root.count("components") == 0 || !root.at("components").is_object() ||
      root.at("components").empty()) {
    problems.push_back("no components");
    return problems;
  }
  std::set<std::string> uniqueIds;
  const nlohmann::json& components = root.at("components");
  for (auto it = components.begin(); it != components.end(); ++it) {
    const std::string where = "component " + it.key();
    if (!PlainId(it.key())) problems.push_back(where + ": id is not [a-zA-Z0-9_-]");
    const auto fields = Expand(it.value(), Abbreviations(), where, &problems);
    if (fields.count("platform") == 0) {
      problems.push_back(where + ": no platform");
      continue;
    }
    const std::string platform = fields.at("platform").get<std::string>();
    const auto allowed = PlatformKeys().find(platform);
    if (allowed == PlatformKeys().end()) {
      problems.push_back(where + ": platform '" + platform + "' not in the table");
      continue;
    }
    for (const auto& [name, value] : fields) {
      if (allowed->second.count(name) == 0) {
        problems.push_back(where + ": '" + name + "' is not a " + platform + " option");
      }
    }
    if (fields.count("unique_id") == 0 || !uniqueIds.insert(fields.at("unique_id")).second) {
      problems.push_back(where + ": unique_id missing or repeated");
    }
    if (fields.count("availability") != 0) {
      CheckAvailability(fields.at("availability"), where, &problems);
    }
    if (fields.count("entity_category") != 0 &&
        fields.at("entity_category").get<std::string>() != "diagnostic") {
      problems.push_back(where + ": entity_category other than diagnostic on a read-only entity");
    }
    const std::string deviceClass =
        fields.count("device_class") != 0 ? fields.at("device_class").get<std::string>() : "";
    if (platform == "binary_sensor") {
      if (!deviceClass.empty() && BinarySensorClasses().count(deviceClass) == 0) {
        problems.push_back(where + ": binary sensor class '" + deviceClass + "'");
      }
      continue;
    }
    const std::string unit = fields.count("unit_of_measurement") != 0
                                 ? fields.at("unit_of_measurement").get<std::string>()
                                 : "";
    const bool stateClass = fields.count("state_class") != 0;
    if (stateClass && StateClasses().count(fields.at("state_class").get<std::string>()) == 0) {
      problems.push_back(where + ": state class '" + fields.at("state_class").get<std::string>() +
                         "'");
    }
    if (!deviceClass.empty()) {
      const auto units = SensorUnits().find(deviceClass);
      if (units == SensorUnits().end()) {
        problems.push_back(where + ": sensor class '" + deviceClass + "' not in the table");
      } else if (units->second.count(unit) == 0) {
        problems.push_back(where + ": unit '" + unit + "' for class " + deviceClass);
      }
      if (stateClass && NoStateClass().count(deviceClass) != 0) {
        problems.push_back(where + ": class " + deviceClass + " takes no state class");
      }
    }
  }
  return problems;
}

}  // namespace schema
