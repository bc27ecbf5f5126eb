// The tray icon exported to the desktop: sync notifications posted on the session bus change
// the picture a tray host reads from the StatusNotifierItem.

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtGui/QPainter>
#include <future>

#include "Design/Lumora/DesignLumora.h"
#include "Domain/Item/NotificationNames.h"
#include "Feature/Sync/StatusBarIcon.h"
#include "Ipc/NotificationCenter.h"
#include "MenuTestSupport.h"
#include "StatusNotifierWatcherDouble.h"

namespace tessel::testing {
namespace {

// Candidates for identify(). Every name here must also be a key of the map in asset(), since at()
// throws for an unknown one. When two images are equally near, the earlier entry wins.
const char* const kImageNames[] = {"pret",
                                   "error",
                                   "disconnected",
                                   "sync_progress_01",
                                   "sync_progress_02",
                                   "sync_progress_03",
                                   "sync_progress_04",
                                   "sync_progress_05",
                                   "sync_progress_06"};

const design::ImageAsset& asset(const std::string& name) {
    using namespace DesignLumora;
    static const std::map<std::string, const design::ImageAsset*> assets{
        {"pret", &Assets::pret},
        {"error", &Assets::error},
        {"disconnected", &Assets::disconnected},
        {"sync_progress_01", &Assets::sync_progress_01},
        {"sync_progress_02", &Assets::sync_progress_02},
        {"sync_progress_03", &Assets::sync_progress_03},
        {"sync_progress_04", &Assets::sync_progress_04},
        {"sync_progress_05", &Assets::sync_progress_05},
        {"sync_progress_06", &Assets::sync_progress_06},
    };
    return *assets.at(name);
}

// Rebuilds a QImage from the bytes on the wire, so that it can be compared pixel by pixel with a
// drawn asset.
QImage decode(const ExportedPixmap& pixmap) {
    QImage image(pixmap.width, pixmap.height, QImage::Format_ARGB32);
    for (int y = 0; y < pixmap.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < pixmap.width; ++x) {
            const std::uint8_t* p =
                &pixmap.argbBigEndian[static_cast<std::size_t>((y * pixmap.width + x) * 4)];
            // The bytes lie in memory as alpha, red, green, blue whatever the machine's byte
            // order, while qRgba takes alpha last: 80 FF 00 00 becomes half-transparent red,
            // 0x80FF0000.
            line[x] = qRgba(p[1], p[2], p[3], p[0]);
        }
    }
    return image;
}

// The asset drawn as a tray host receives it: at the exported size, centred on a square.
QImage expected(const std::string& name, QSize size) {
    const QImage drawn = asset(name).image().pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    QImage square(size, QImage::Format_ARGB32);
    // A new QImage holds uninitialised memory, and the margins around a drawing smaller than the
    // square would otherwise add noise to the distance.
    square.fill(Qt::transparent);
    QPainter painter(&square);
    // Half the spare room goes on each side: a 22 by 16 drawing on a 22 by 22 square starts at y =
    // 3.
    painter.drawImage((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2, drawn);
    return square;
}

// Sum of the absolute differences of all four channels, 0 for identical pictures and up to 1020
// for one pixel. Both images must have the same size, which identify() ensures by drawing the
// asset at the exported size.
std::int64_t distance(const QImage& a, const QImage& b) {
    std::int64_t sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q)) + std::abs(qAlpha(p) - qAlpha(q));
        }
    return sum;
}

// Which of the icon's images the exported picture is.
std::string identify(const ExportedPixmap& pixmap) {
    // A zero width is how readIconPixmap() says that nothing is exported. The answer matches no
    // image name, so waitForExported() goes on waiting.
    if (pixmap.width == 0) return "(none)";
    const QImage image = decode(pixmap);
    std::string best;
    std::int64_t bestDistance = -1;
    for (const char* name : kImageNames) {
        const auto d = distance(image, expected(name, image.size()));
        // The negative start value marks that no candidate has been measured yet, so the first is
        // taken whatever its distance. The result is the nearest image, not necessarily an exact
        // match.
        if (bestDistance < 0 || d < bestDistance) {
            best = name;
            bestDistance = d;
        }
    }
    return best;
}

class StatusBarIconTrayTest : public MenuFixture {
protected:
    // Keeps the main event loop turning until the predicate holds, for at most 20 seconds. It
    // returns void because the fatal gtest assertions need that.
    template <class Predicate>
    void pump(Predicate done, const char* what) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            ASSERT_LT(timer.elapsed(), 20000) << "timed out waiting for " << what;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
    }

    // Reads the item's picture off the main thread (the item answers from the main thread's
    // event loop) until it is one of `names`; each further read waits for a NewIcon signal.
    std::string waitForExported(const std::set<std::string>& names) {
        std::string seen;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000) {
            // Taken before the read: a NewIcon that arrives while the read is under way already
            // exceeds this count, so the next wait ends at once instead of missing the change.
            const int iconsBefore = watcher->newIcons();
            auto read = std::async(std::launch::async, [this] {
                // front() needs a registered item, so the test waits for the registration before
                // its first call.
                return StatusNotifierWatcherDouble::readIconPixmap(watcher->items().front());
            });
            // A zero wait only polls the future. Blocking here would stop the event loop that has
            // to answer the read.
            pump([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                 "a read");
            seen = identify(read.get());
            if (names.count(seen)) return seen;
            // The second condition ends the wait quietly at this function's own deadline, so that
            // the last picture seen is returned and the failed expectation can name it.
            pump([&] { return watcher->newIcons() > iconsBefore || timer.elapsed() >= 20000; }, "a new icon");
        }
        return seen;
    }

    // Filled by the test body. As a fixture member it outlives the icon, which is local to the
    // test.
    std::unique_ptr<StatusNotifierWatcherDouble> watcher;
};

TEST_F(StatusBarIconTrayTest, TheExportedIconFollowsSyncNotifications) {
    // Made before the icon, so that a watcher with a registered host is already on the bus when Qt
    // looks for a tray.
    watcher = std::make_unique<StatusNotifierWatcherDouble>();
    // The real bus carries the notifications, as from the sync extension.
    auto& registry = ServiceRegistry::shared();
    auto center = platform::ipc::DBusNotificationCenter::defaultCenter();
    registry.install<DistributedNotificationCenterKey>(center);
    reachability->initial = NetworkReachabilityStatus::reachableEthernetOrWiFi;
    registry.install<NetworkReachabilityService>(std::make_shared<NetworkReachabilityService>(reachability));
    auth->loggedIn = true;

    AppState appState;
    StatusBarIcon icon(appState, std::make_unique<StatusBarIconModel>());
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    // The registration arrives over the bus on the watcher's thread, some time after the
    // constructor of the icon returns.
    pump([&] { return !watcher->items().empty(); }, "the item's registration");
    EXPECT_EQ(waitForExported({"pret"}), "pret");

    center->post(notification::fileSyncDidStart());
    // A read can fall on any moment of the animation, so each frame is as good as another.
    const std::set<std::string> frames{"sync_progress_01", "sync_progress_02", "sync_progress_03",
                                       "sync_progress_04", "sync_progress_05", "sync_progress_06"};
    EXPECT_TRUE(frames.count(waitForExported(frames))) << "the animation runs on its own timer";

    center->post(notification::fileSyncDidFail());
    EXPECT_EQ(waitForExported({"error"}), "error");

    // Posted while the error picture is shown, so this also checks that a later end of sync clears
    // the error.
    center->post(notification::fileSyncDidEnd());
    EXPECT_EQ(waitForExported({"pret"}), "pret");

    // This step goes through AppState directly, not over the bus.
    appState.setIsLoggedIn(false);
    EXPECT_EQ(waitForExported({"disconnected"}), "disconnected");
}

}  // namespace
}  // namespace tessel::testing
