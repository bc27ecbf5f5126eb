/*
 * Finds a module's SVG images in its Qt resource folder and draws them on demand. A request goes
 * from the bundle's path through file() to a new QSvgRenderer. Only the folder lookup is
 * remembered, so image() parses the SVG nine times: once for its size and once for each of eight
 * pixmaps.
 */
#include "TesselDesign/ImageAsset.h"

#include <QtCore/QFileInfo>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include "Foundation/Fatal.h"

namespace tessel::design {

ResourceBundle::ResourceBundle(std::string moduleName) : name_(moduleName + "_" + moduleName) {}

const QString& ResourceBundle::path() const {
    // Threads may ask at the same time; if the lookup throws, the flag stays unset and the next
    // call tries again.
    std::call_once(found_, [this] {
        const QString candidate = QStringLiteral(":/") + QString::fromStdString(name_);
        if (!QFileInfo(candidate).isDir())
            platform::foundation::fatalError("unable to find bundle named " + name_);
        path_ = candidate;
    });
    return path_;
}

QString ImageAsset::file() const {
    const QString path =
        bundle->path() + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".svg");
    if (!QFileInfo(path).isFile())
        platform::foundation::fatalError("Unable to load image asset named " + name + ".");
    return path;
}

QImage ImageAsset::render(QSize size) const {
    QSvgRenderer renderer(file());
    // file() only shows that the file exists; this catches content that does not load as SVG.
    if (!renderer.isValid())
        platform::foundation::fatalError("Unable to load image asset named " + name + ".");
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, which would show wherever the drawing leaves gaps.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    return image;
}

QSize ImageAsset::defaultSize() const {
    QSvgRenderer renderer(file());
    if (!renderer.isValid())
        platform::foundation::fatalError("Unable to load image asset named " + name + ".");
    return renderer.defaultSize();
}

QIcon ImageAsset::image() const {
    QIcon icon;
    // render() stretches, so the proportions are kept here: a 100 by 50 drawing becomes 16 by 8
    // for side 16.
    const QSize natural = defaultSize();
    // The sizes panels and title bars ask for; QIcon scales from the nearest for any other.
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(pixmap(natural.scaled(side, side, Qt::KeepAspectRatio)));
    return icon;
}

}  // namespace tessel::design
