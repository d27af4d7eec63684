#pragma once

#include <QLineEdit>

class QAction;

namespace brinova::kit {

// A single-line text field. setError(true) marks its content as invalid.
class LineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit LineEdit(QWidget* parent = nullptr);

    void setError(bool error);
    bool isError() const { return error_; }

private:
    void apply_style();
    bool error_ = false;
};

// A LineEdit with a search glyph and a clear button that appears while the
// field holds text; clearing it emits textChanged like typing does.
class SearchLineEdit : public LineEdit {
    Q_OBJECT
public:
    explicit SearchLineEdit(QWidget* parent = nullptr);

    QAction* clearAction() const { return clear_action_; }

private:
    QAction* clear_action_;
};

}  // namespace brinova::kit
