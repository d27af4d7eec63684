#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace brinova::kit {

// Stand-in for a desktop backdrop material on one window. Linux desktops
// offer no such material, so setMicaEffect paints a translucent-looking,
// theme-tinted backdrop behind the window's own painting; with the window's
// translucent-background attribute set, a compositor lets the desktop show
// faintly through it.
class WindowEffect : public QObject {
    Q_OBJECT
public:
    explicit WindowEffect(QWidget* window);

    // Applies the material to the window with that native id (this effect's
    // window when the id is unknown), in its dark or light variant.
    void setMicaEffect(WId winId, bool isDarkMode = false);
    void removeMicaEffect();

    bool isMicaEffectApplied() const { return applied_; }
    bool isDarkMode() const { return dark_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    bool applied_ = false;
    bool dark_ = false;
};

}  // namespace brinova::kit
