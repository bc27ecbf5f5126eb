#pragma once
// The release feed: an RSS document whose items are the published releases.
//
//   <rss version="2.0"><channel>
//     <item>
//       <title>Lumora 1.4.0</title>
//       <version>1.4.0</version>                 (any namespace; the release's version)
//       <link>https://example.com/download</link> (the page the user downloads it from)
//       <channel>beta</channel>                  (optional; absent means the default channel)
//     </item>
//   </channel></rss>
//
// Items that cannot be understood (no version, a version that is not dotted numbers) are
// skipped, so one bad entry does not hide the others; a document that is not well-formed XML is
// refused as a whole.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "Update/Version.h"

namespace platform::update {

inline constexpr const char* kUpdaterErrorDomain = "platform.update.UpdaterError";

// The updater's own failures, with a readable description.
class UpdaterError final : public foundation::Error {
public:
    enum class Case : std::int64_t {
        feedNotSecure = 1,  // the feed address is not https
        malformedFeed = 2,  // the feed is not a readable RSS document
        checkRefused = 3,   // the delegate said no check may run now
    };
    UpdaterError(Case errorCase, std::string description);
    Case errorCase() const { return case_; }
    std::shared_ptr<const foundation::Error> clone() const override;

private:
    Case case_;
};

struct AppcastItem {
    std::string title;
    ReleaseVersion version;
    std::string link;
    std::string channel;  // empty: the default channel
};

struct Appcast {
    std::vector<AppcastItem> items;
    int skippedItems = 0;
};

// Throws UpdaterError::malformedFeed when the text is not well-formed XML with an <rss> root.
Appcast parseAppcast(const std::string& xml);

// The newest item of the default channel or of an allowed channel, newer than `current`; none
// when there is no such item.
std::optional<AppcastItem> newestUpdate(const Appcast& appcast, const ReleaseVersion& current,
                                        const std::set<std::string>& allowedChannels);

}  // namespace platform::update
