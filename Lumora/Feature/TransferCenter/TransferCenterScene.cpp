/*
 * Assembles the transfer window and registers a factory that builds a new one on each call.
 */
#include "Feature/TransferCenter/TransferCenterScene.h"

#include "Feature/TransferCenter/TransferCenterView.h"
#include "Presentation/AppearHooks.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "Ui/QtWindowManager.h"

namespace tessel {

QWidget* TransferCenterScene::makeWindow() const {
    auto container = ServiceRegistry::shared().get<dao::CoreDataStackKey>()->persistentContainer();
    auto* window = new TransferCenterView(container);
    window->setObjectName(kIdentifier);
    window->resize(kDefaultWidth, kDefaultHeight);
    // Taken out of the scene so that the callback, which stays with the window, does not refer
    // back to this scene object.
    auto visibility = dockIconVisibility.get();
    new AppearHooks(window, [visibility](bool shown) { visibility->showTransferCenter(shown); });
    return window;
}

void TransferCenterScene::registerWindow(platform::ui::QtWindowManager& windows) const {
    // The factory keeps its own copy of the scene, so the registering object may go away first.
    windows.registerWindow(kIdentifier, [scene = *this] { return scene.makeWindow(); });
}

}  // namespace tessel
