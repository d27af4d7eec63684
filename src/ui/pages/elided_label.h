#pragma once

#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QString>
#include <QStyle>

namespace brinova {

// A kit label for names the user or the system chose (adapter aliases): plain
// text, so markup in a name is shown as typed, and a name wider than the label
// is drawn cut with "…" instead of pushing the card's layout apart. text()
// stays the whole name; the tool tip carries it while it is cut.
template <typename KitLabel>
class ElidedLabel : public KitLabel {
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr) : KitLabel(text, parent)
    {
        this->setTextFormat(Qt::PlainText);
        this->setWordWrap(false);
        this->setMinimumWidth(1);
    }

    // What is painted now: the text, or its cut form.
    QString shown_text() const
    {
        return this->fontMetrics().elidedText(this->text(), Qt::ElideRight, this->contentsRect().width());
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        KitLabel::resizeEvent(event);
        const QString shown = shown_text();
        this->setToolTip(shown == this->text() ? QString() : this->text());
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        this->style()->drawItemText(&painter, this->contentsRect(), int(this->alignment()), this->palette(),
                                    this->isEnabled(), shown_text(), this->foregroundRole());
    }
};

}  // namespace brinova
