#pragma once
// Drives a page in a QWebEngineView the way a user does: waits for it to load, focuses a field
// and types into it with key events, clicks an element where it is drawn. Every wait is on the
// event loop (page signals, script results), never a fixed delay.

#include <QtCore/QPoint>
#include <QtCore/QVariant>
#include <QtTest/QTest>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineWidgets/QWebEngineView>
#include <optional>
#include <string>

#include "QtEventWait.h"

namespace tessel::testing {

class WebPageDriver {
public:
    explicit WebPageDriver(QWebEngineView* view) : view_(view) {
        QObject::connect(view_->page(), &QWebEnginePage::loadFinished, view_,
                         [this](bool ok) { lastLoad_ = ok; });
    }

    // Waits for the next (or an already finished) load; its success.
    std::optional<bool> waitForLoad() {
        processEventsUntil([&] { return lastLoad_.has_value(); });
        auto result = lastLoad_;
        lastLoad_.reset();
        return result;
    }

    // The script's result, or an invalid value when it gave none in time.
    QVariant evaluate(const QString& script) {
        std::optional<QVariant> result;
        view_->page()->runJavaScript(script, [&](const QVariant& value) { result = value; });
        processEventsUntil([&] { return result.has_value(); });
        return result.value_or(QVariant());
    }

    // Waits until the element with `id` is on the page.
    bool waitForElement(const QString& id) {
        return processEventsUntil([&] {
            return evaluate(QStringLiteral("document.getElementById('%1') !== null").arg(id)).toBool();
        });
    }

    // Clicks the element, then types `text` with key events into whatever took the focus.
    void typeInto(const QString& id, const QString& text) {
        click(id);
        processEventsUntil([&] {
            return evaluate(
                       QStringLiteral("document.activeElement && document.activeElement.id === '%1'").arg(id))
                .toBool();
        });
        QTest::keyClicks(target(), text);
        processEventsUntil([&] {
            return evaluate(QStringLiteral("document.getElementById('%1').value").arg(id)).toString() == text;
        });
    }

    // A mouse click in the middle of the element as it is drawn.
    void click(const QString& id) {
        const auto rect =
            evaluate(QStringLiteral("(function(){var r=document.getElementById('%1').getBoundingClientRect();"
                                    "return [r.left + r.width / 2, r.top + r.height / 2];})()")
                         .arg(id))
                .toList();
        if (rect.size() != 2) return;
        const QPoint point(static_cast<int>(rect[0].toDouble()), static_cast<int>(rect[1].toDouble()));
        QTest::mouseClick(target(), Qt::LeftButton, Qt::NoModifier, point);
    }

private:
    QWidget* target() const { return view_->focusProxy() ? view_->focusProxy() : view_; }

    QWebEngineView* view_;
    std::optional<bool> lastLoad_;
};

}  // namespace tessel::testing
