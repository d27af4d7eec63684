#pragma once

#include <QColor>
#include <QDialog>
#include <QPointer>

class QFrame;
class QHBoxLayout;
class QVBoxLayout;

namespace brinova::kit {

class BodyLabel;
class PrimaryPushButton;
class PushButton;
class SubtitleLabel;

// A modal dialog that lays a tinted mask over its parent's window and shows
// its content in a centre frame, `widget` (object name "centerWidget").
// Without a parent it is an ordinary top-level dialog holding the frame.
class MaskDialogBase : public QDialog {
    Q_OBJECT
public:
    explicit MaskDialogBase(QWidget* parent = nullptr);

    void setMaskColor(const QColor& color);
    QColor maskColor() const { return mask_color_; }

    QFrame* widget;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Tab and Backtab cycle inside the dialog, never to the window behind the mask.
    bool focusNextPrevChild(bool next) override;

private:
    void cover_window();
    QList<QWidget*> focus_chain() const;
    QPointer<QWidget> window_;
    QColor mask_color_;
};

// A mask dialog with a content area (viewLayout) above a row with yesButton
// and cancelButton. yesButton accepts only when validate() returns true;
// cancelButton rejects. exec() returns QDialog::Accepted or Rejected.
class MessageBoxBase : public MaskDialogBase {
    Q_OBJECT
public:
    explicit MessageBoxBase(QWidget* parent = nullptr);

    // Checked before yesButton accepts; true by default.
    virtual bool validate() { return true; }

    QVBoxLayout* viewLayout;
    QFrame* buttonGroup;
    QHBoxLayout* buttonLayout;
    PrimaryPushButton* yesButton;
    PushButton* cancelButton;

private:
    QVBoxLayout* frame_layout_;
};

// A message box with a title and a (possibly long, multi-line) content text.
class MessageBox : public MessageBoxBase {
    Q_OBJECT
public:
    MessageBox(const QString& title, const QString& content, QWidget* parent = nullptr);

    SubtitleLabel* titleLabel;
    BodyLabel* contentLabel;
};

}  // namespace brinova::kit
