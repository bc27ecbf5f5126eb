// The sign-in's question about an earlier sync folder: asked from the sign-in's worker thread, it
// is shown on the main thread in the desktop's alert, and the worker gets the user's answer.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>
#include <atomic>
#include <optional>
#include <thread>

#include "DI/ServiceRegistry.h"
#include "Managers/ApplicationKey.h"
#include "QtEventWait.h"
#include "TesselAuth/AlertConfirmationPresenter.h"
#include "TesselAuth/UiServiceKeys.h"
#include "Ui/QtApplication.h"

namespace tessel {
namespace {

// Answers as scripted and records what it was asked and on which thread.
class ThreadRecordingConfirmer final : public platform::ui::Confirmer {
public:
    bool confirm(const platform::ui::Confirmation& confirmation) override {
        asked.push_back(confirmation);
        onMainThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        return answer;
    }
    bool answer = false;
    std::vector<platform::ui::Confirmation> asked;
    std::vector<bool> onMainThread;
};

TEST(AlertConfirmationPresenter, ShowsTheQuestionOnTheMainThreadAndHandsTheWorkerTheAnswer) {
    auto& registry = ServiceRegistry::shared();
    registry.resetForTesting();
    registry.install<ApplicationKey>(std::make_shared<platform::ui::QtApplication>());
    auto confirmer = std::make_shared<ThreadRecordingConfirmer>();
    registry.install<ConfirmerKey>(confirmer);
    const ConfirmationAlert alert{"Import old sync folder Lumora-ada (1)",
                                  "Would you like to import Lumora-ada (1)",
                                  {"Start import", "Do not import"},
                                  ConfirmationAlert::Style::informational};
    AlertConfirmationPresenter presenter;
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "declined");
        confirmer->answer = accept;
        std::atomic<long> response{0};
        std::thread worker([&] {
            response = presenter.runModal(alert);
            // The answer reaches the main loop's wait as an event, not as its 30-second wake-up.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
        });
        EXPECT_TRUE(testing::processEventsUntil([&] { return response.load() != 0; }));
        worker.join();
        EXPECT_EQ(response.load(), ConfirmationPresenter::kFirstButtonResponse + (accept ? 0 : 1));
    }
    // Asked on the main thread itself, the alert is shown at once.
    confirmer->answer = true;
    EXPECT_EQ(presenter.runModal(alert), ConfirmationPresenter::kFirstButtonResponse);

    ASSERT_EQ(confirmer->asked.size(), 3u);
    EXPECT_EQ(confirmer->onMainThread, (std::vector<bool>{true, true, true}));
    const auto& shown = confirmer->asked.front();
    EXPECT_EQ(shown.message, alert.messageText);
    EXPECT_EQ(shown.informativeText, alert.informativeText);
    EXPECT_EQ(shown.firstButton, "Start import");
    EXPECT_EQ(shown.secondButton, "Do not import");
    EXPECT_EQ(shown.style, platform::ui::Confirmation::Style::informational);
    registry.resetForTesting();
}

}  // namespace
}  // namespace tessel
