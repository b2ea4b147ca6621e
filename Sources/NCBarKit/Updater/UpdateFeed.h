#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "NCBarKit/Updater/UpdateItem.h"

namespace wexlo {

// The update feed:
//   <updates>
//     <item version="1.2.0" channel="beta" url="https://…" length="123" signature="Base64"/>
//   </updates>
// `channel` is optional. Unknown elements and attributes are ignored.
struct UpdateFeed {
    std::vector<UpdateItem> items;

    // Throws UpdateError naming what is wrong.
    static UpdateFeed parse(std::string_view xml);

    // The newest item above `currentVersion` on the default channel or one of `channels`.
    const UpdateItem* newestAbove(const std::string& currentVersion, const std::set<std::string>& channels) const;

    // Dotted numeric versions; missing parts count as 0. Negative, zero or positive like strcmp.
    static int compareVersions(std::string_view a, std::string_view b);
};

}  // namespace wexlo
