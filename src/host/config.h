// Read access to configuration values, for code that converts or decides from settings
// and is tested without a host. Host implements it over the host's table 0; MapConfig is
// a plain in-memory source for tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class ConfigSource {
  public:
    virtual ~ConfigSource() = default;
    // This copy's column n (see columns.h): integer, text owned by the host, short text
    // read through a 16-byte buffer (at most 15 characters).
    virtual int32_t pluginInt(uint32_t n) const = 0;
    virtual std::string pluginText(uint32_t n) const = 0;
    virtual std::string pluginShortText(uint32_t n) const = 0;
    // The host's own configuration columns (fixed ids, see columns.h).
    virtual int32_t hostInt(uint32_t id) const = 0;
    virtual std::string hostText(uint32_t id) const = 0;
};

// Values by column; unset integers read 0, unset texts "".
class MapConfig : public ConfigSource {
  public:
    std::map<uint32_t, int32_t> ints;       // plug-in column n -> value
    std::map<uint32_t, std::string> texts;  // plug-in column n -> value
    std::map<uint32_t, int32_t> hostInts;
    std::map<uint32_t, std::string> hostTexts;

    int32_t pluginInt(uint32_t n) const override { return find(ints, n, 0); }
    std::string pluginText(uint32_t n) const override { return find(texts, n, std::string()); }
    std::string pluginShortText(uint32_t n) const override { return pluginText(n).substr(0, 15); }
    int32_t hostInt(uint32_t id) const override { return find(hostInts, id, 0); }
    std::string hostText(uint32_t id) const override { return find(hostTexts, id, std::string()); }

  private:
    template <class V>
    static V find(const std::map<uint32_t, V>& map, uint32_t key, V fallback) {
        auto it = map.find(key);
        return it == map.end() ? fallback : it->second;
    }
};
