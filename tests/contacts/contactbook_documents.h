// Small ContactBook documents shared by the format tests and the fuzz seeds.
#pragma once

#include <string>

namespace docs {

inline const std::string kZero = "00000000-0000-0000-0000-000000000000";
inline const std::string kIdA = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
inline const std::string kIdB = "ffeeddcc-bbaa-9988-7766-554433221100";

// "<Group><Id>id</Id><Name>name</Name>extra</Group>"
inline std::string group(const std::string& id, const std::string& name,
                         const std::string& extra = "") {
    return "<Group><Id>" + id + "</Id><Name>" + name + "</Name>" + extra + "</Group>";
}

inline std::string groupIds(const std::string& id = kZero) {
    return "<Groups><GroupId>" + id + "</GroupId></Groups>";
}

// A contact with its required children; `groups` replaces the Groups list.
inline std::string contact(const std::string& number, const std::string& name = "Ala",
                           const std::string& extra = "", const std::string& groups = groupIds()) {
    return "<Contact><Guid>" + kIdA + "</Guid><GGNumber>" + number + "</GGNumber><ShowName>" +
           name + "</ShowName>" + groups + extra + "</Contact>";
}

inline std::string book(const std::string& groups, const std::string& contacts) {
    return "<ContactBook><Groups>" + groups + "</Groups><Contacts>" + contacts +
           "</Contacts></ContactBook>";
}

}  // namespace docs
