/*
 * Turns the feed's XML text into release entries and picks the one to offer. parseAppcast streams
 * through the document and hands the reader to readItem at an item's start tag; readItem returns
 * plain strings with the reader moved past that item. The strings become an AppcastItem once the
 * version parses, otherwise they just raise a count. newestUpdate then filters the finished list
 * by channel and by the running version. No state is kept between calls.
 */
#include "Update/Appcast.h"

#include <QtCore/QXmlStreamReader>

namespace platform::update {

UpdaterError::UpdaterError(Case errorCase, std::string description)
    : foundation::Error(kUpdaterErrorDomain, static_cast<std::int64_t>(errorCase), std::move(description)),
      case_(errorCase) {}

// Copies as UpdaterError, so a holder of the base pointer still has the case as well as the
// description.
std::shared_ptr<const foundation::Error> UpdaterError::clone() const {
    return std::make_shared<UpdaterError>(*this);
}

namespace {

struct ItemText {
    std::string title, version, link, channel;
};

// Reads one <item> up to its end tag; the reader stands on the item's start tag.
ItemText readItem(QXmlStreamReader& reader) {
    ItemText item;
    // Counts the elements open below the item. A start tag that raises it to 1 is a direct child;
    // a title nested inside another child arrives at 2 and is ignored.
    int depth = 0;
    while (!reader.atEnd()) {
        auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (depth != 1) continue;
            const QStringView name = reader.name();
            // name() leaves out the namespace prefix, so a prefixed version element matches too.
            // When an element is repeated, the last one wins.
            std::string* target = name == u"title"     ? &item.title
                                  : name == u"version" ? &item.version
                                  : name == u"link"    ? &item.link
                                  : name == u"channel" ? &item.channel
                                                       : nullptr;
            if (target) {
                *target = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed().toStdString();
                --depth;  // readElementText consumed the end tag
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // An end tag at depth 0 is the item's own. Truncated XML ends the loop through atEnd()
            // instead, and parseAppcast then throws, dropping the partial item.
            if (depth == 0) break;
            --depth;
        }
    }
    return item;
}

}  // namespace

Appcast parseAppcast(const std::string& xml) {
    QXmlStreamReader reader(QByteArray::fromStdString(xml));
    Appcast appcast;
    bool sawRoot = false;
    while (!reader.atEnd()) {
        auto token = reader.readNext();
        if (token != QXmlStreamReader::StartElement) continue;
        if (!sawRoot) {
            if (reader.name() != u"rss")
                throw UpdaterError(UpdaterError::Case::malformedFeed,
                                   "The update feed is not an RSS document.");
            sawRoot = true;
            continue;
        }
        // Other elements are entered, not skipped, which is how the items inside the channel
        // element are reached.
        if (reader.name() != u"item") continue;
        ItemText text = readItem(reader);
        auto version = ReleaseVersion::parse(text.version);
        if (!version) {
            ++appcast.skippedItems;
            continue;
        }
        appcast.items.push_back({text.title, *version, text.link, text.channel});
    }
    // A syntax error ends the loop just as the end of the document does, so it has to be told
    // apart here. Throwing discards the items read before it.
    if (reader.hasError() || !sawRoot)
        throw UpdaterError(
            UpdaterError::Case::malformedFeed,
            "The update feed cannot be read: " +
                (reader.hasError() ? reader.errorString().toStdString() : std::string("empty")));
    return appcast;
}

std::optional<AppcastItem> newestUpdate(const Appcast& appcast, const ReleaseVersion& current,
                                        const std::set<std::string>& allowedChannels) {
    std::optional<AppcastItem> best;
    for (const auto& item : appcast.items) {
        if (!item.channel.empty() && !allowedChannels.contains(item.channel)) continue;
        if (item.version <= current) continue;
        // The strict comparison keeps the earlier entry on a tie: if the feed lists 1.4 and then
        // 1.4.0, which compare equal, 1.4 stays.
        if (!best || item.version > best->version) best = item;
    }
    return best;
}

}  // namespace platform::update
