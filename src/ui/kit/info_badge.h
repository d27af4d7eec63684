#pragma once

#include <QLabel>

namespace brinova::kit {

// Severity of a badge. The neutral level keeps the kit's historic spelling.
enum class InfoLevel { INFOAMTION, SUCCESS, WARNING, ERROR };

// A small rounded pill with a short text, coloured by its level.
class InfoBadge : public QLabel {
    Q_OBJECT
public:
    InfoBadge(const QString& text, QWidget* parent = nullptr, InfoLevel level = InfoLevel::INFOAMTION);

    static InfoBadge* make(const QString& text, QWidget* parent = nullptr, InfoLevel level = InfoLevel::INFOAMTION);
    static InfoBadge* info(const QString& text, QWidget* parent = nullptr);

    InfoLevel level() const { return level_; }
    // The fill colour of a level in the current theme.
    static QColor levelColor(InfoLevel level);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InfoLevel level_;
};

}  // namespace brinova::kit
