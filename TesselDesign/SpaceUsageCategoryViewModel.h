#pragma once
// One entry of the storage legend: its label (also its translation key: "Used", "Trash",
// "Available"), its size already formatted, and the colour of its swatch and of its part of
// the bar.

#include <QtCore/QString>
#include <QtGui/QColor>

namespace tessel::design {

struct SpaceUsageCategoryViewModel {
    QString id;
    QString spaceUsed;
    QColor color;

    bool operator==(const SpaceUsageCategoryViewModel&) const = default;
};

// The gauge's colours: live files, the bin, and the free part of the quota (also the track).
inline QColor spaceUsageGreen() {
    return {0x34, 0xC7, 0x59};
}
inline QColor spaceUsageRed() {
    return {0xFF, 0x3B, 0x30};
}
inline QColor spaceUsageGray() {
    return {0x8E, 0x8E, 0x93};
}

}  // namespace tessel::design
