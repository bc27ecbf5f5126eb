#pragma once
// The images of an edition's design module. A module's images live in a Qt resource folder
// named after the module twice, joined by an underscore (":/DesignLumora_DesignLumora"), one
// SVG per image name. A module whose folder is missing, or an image missing from it, is a
// packaging fault: the process stops and says which.

#include <QtCore/QSize>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <mutex>
#include <string>

namespace tessel::design {

class ResourceBundle {
public:
    explicit ResourceBundle(std::string moduleName);

    // "<module>_<module>".
    const std::string& name() const { return name_; }
    // The resource folder (":/<name>"), looked up once; stops the process when it is missing.
    const QString& path() const;

private:
    std::string name_;
    mutable std::once_flag found_;
    mutable QString path_;
};

struct ImageAsset {
    const ResourceBundle* bundle;
    std::string name;

    // The image's file in the bundle; stops the process when it is missing.
    QString file() const;
    // The size the image was drawn at.
    QSize defaultSize() const;
    // The image for any size (the tray and window icons pick theirs).
    QIcon image() const;
    // The image stretched to `size` device pixels, on transparency.
    QImage render(QSize size) const;
    QPixmap pixmap(QSize size) const { return QPixmap::fromImage(render(size)); }
};

}  // namespace tessel::design
