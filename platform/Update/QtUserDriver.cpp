/*
 * Shows the updater's outcomes as modal message boxes and passes accepted download pages to the
 * URL opener. StandardUpdater calls it and acts on the two boolean answers: offerUpdate decides
 * whether openDownloadPage is called at all. The exec() calls block the caller but keep events
 * running, so timers and queued work can fire while a box is open.
 */
#include "Update/QtUserDriver.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

namespace platform::update {

namespace {
// Looks the text up in the "Updater" context; without a translation the English source text comes
// back.
QString tr(const char* text) {
    return QCoreApplication::translate("Updater", text);
}
}  // namespace

QtUserDriver::QtUserDriver(std::string appName, std::shared_ptr<ui::URLOpener> opener)
    : appName_(std::move(appName)), opener_(std::move(opener)) {}

bool QtUserDriver::offerUpdate(const ReleaseVersion& current, const AppcastItem& update) {
    const QString name = QString::fromStdString(appName_);
    QMessageBox box(QMessageBox::Information, name, tr("A new version of %1 is available.").arg(name));
    // The three values are filled in by one arg call, so a percent sign followed by a digit inside
    // the name is not taken for another placeholder.
    box.setInformativeText(tr("%1 %2 is available; you have %3. Would you like to open its download page?")
                               .arg(name, QString::fromStdString(update.version.text()),
                                    QString::fromStdString(current.text())));
    QPushButton* download = box.addButton(tr("Open Download Page"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(tr("Remind Me Later"), QMessageBox::RejectRole);
    box.setDefaultButton(download);
    // Makes Escape count as declining.
    box.setEscapeButton(later);
    box.exec();
    // The buttons are custom ones, so the answer comes from the clicked button, not from the
    // result of exec().
    return box.clickedButton() == download;
}

void QtUserDriver::showNoUpdateFound(const ReleaseVersion& current) {
    const QString name = QString::fromStdString(appName_);
    QMessageBox box(QMessageBox::Information, name, tr("You're up to date!"));
    box.setInformativeText(tr("%1 %2 is currently the newest version available.")
                               .arg(name, QString::fromStdString(current.text())));
    box.exec();
}

void QtUserDriver::showUpdaterError(const foundation::Error& error) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(appName_), tr("Update Error!"));
    box.setInformativeText(QString::fromStdString(error.description()));
    box.exec();
}

bool QtUserDriver::openDownloadPage(const std::string& url) {
    return opener_->openURL(url);
}

}  // namespace platform::update
