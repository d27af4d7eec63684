#pragma once

#include <QFrame>
#include <QPointer>

class QLabel;

namespace brinova::kit {

class TransparentToolButton;

// Severity of a notification.
enum class InfoBarIcon { INFORMATION, SUCCESS, WARNING, ERROR };

// Where notifications stack inside their parent window. NONE leaves placing
// the bar to the caller.
enum class InfoBarPosition { TOP_RIGHT, NONE };

// A notification laid over its parent window. Bars at TOP_RIGHT stack
// downwards from the window's top right corner (below a kit title bar) and
// follow the window's resizing. A bar closes itself after `duration` ms
// (never for a negative duration) and, when closable, with its close button.
class InfoBar : public QFrame {
    Q_OBJECT
public:
    // How long each severity stays by default, in ms.
    static constexpr int INFO_DURATION = 2000;
    static constexpr int SUCCESS_DURATION = 2200;
    static constexpr int WARNING_DURATION = 2200;
    static constexpr int ERROR_DURATION = 3000;

    InfoBar(InfoBarIcon icon, const QString& title, const QString& content,
            Qt::Orientation orient = Qt::Horizontal, bool isClosable = true, int duration = INFO_DURATION,
            InfoBarPosition position = InfoBarPosition::TOP_RIGHT, QWidget* parent = nullptr);

    // Create and show a bar on `parent` (the active window when null). Returns
    // the bar, owned by its parent window, or null without any window.
    static InfoBar* info(const QString& title, const QString& content, Qt::Orientation orient = Qt::Horizontal,
                         bool isClosable = true, InfoBarPosition position = InfoBarPosition::TOP_RIGHT,
                         int duration = INFO_DURATION, QWidget* parent = nullptr);
    static InfoBar* success(const QString& title, const QString& content, Qt::Orientation orient = Qt::Horizontal,
                            bool isClosable = true, InfoBarPosition position = InfoBarPosition::TOP_RIGHT,
                            int duration = SUCCESS_DURATION, QWidget* parent = nullptr);
    static InfoBar* warning(const QString& title, const QString& content, Qt::Orientation orient = Qt::Horizontal,
                            bool isClosable = true, InfoBarPosition position = InfoBarPosition::TOP_RIGHT,
                            int duration = WARNING_DURATION, QWidget* parent = nullptr);
    static InfoBar* error(const QString& title, const QString& content, Qt::Orientation orient = Qt::Horizontal,
                          bool isClosable = true, InfoBarPosition position = InfoBarPosition::TOP_RIGHT,
                          int duration = ERROR_DURATION, QWidget* parent = nullptr);

    static InfoBar* create(InfoBarIcon icon, const QString& title, const QString& content, Qt::Orientation orient,
                           bool isClosable, InfoBarPosition position, int duration, QWidget* parent);

    InfoBarIcon severity() const { return icon_; }
    int duration() const { return duration_; }
    InfoBarPosition position() const { return position_; }
    QString title() const;
    QString content() const;

    QLabel* titleLabel;
    QLabel* contentLabel;
    TransparentToolButton* closeButton;  // null when not closable

signals:
    void closedSignal();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    InfoBarIcon icon_;
    int duration_;
    InfoBarPosition position_;
    bool timer_started_ = false;
};

}  // namespace brinova::kit
