#pragma once

// Everything a widget tree shows or speaks, as sorted "path | what = text" lines:
// label and button texts, placeholders, tool tips, window titles, combo-box
// items, header labels, the texts of a field's actions and the name and
// description a screen reader reads. Two trees in the same state compare line
// by line; a test compares a window switched to a language with one built in it.

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSet>
#include <QStringList>
#include <QTableWidget>
#include <QWidget>

#include <functional>

namespace brinova::test {

namespace ui_texts_detail {

inline QString step_of(const QWidget* w)
{
    const QString cls = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) return cls + QLatin1Char('#') + w->objectName();
    // Unnamed: the position among siblings of the same class.
    int index = 0;
    if (const QObject* parent = w->parent()) {
        for (const QObject* sibling : parent->children()) {
            if (sibling == w) break;
            if (sibling->isWidgetType() && sibling->metaObject() == w->metaObject()) ++index;
        }
    }
    return cls + QLatin1Char('[') + QString::number(index) + QLatin1Char(']');
}

inline QString path_of(const QWidget* w, const QWidget* root)
{
    QStringList steps;
    for (const QWidget* p = w; p && p != root; p = p->parentWidget()) steps.prepend(step_of(p));
    return steps.join(QLatin1Char('/'));
}

inline void add(QStringList& out, const QString& path, const char* what, const QString& text)
{
    if (!text.trimmed().isEmpty()) out << QStringLiteral("%1 | %2 = %3").arg(path, QLatin1String(what), text);
}

}  // namespace ui_texts_detail

// `skip` leaves a widget and everything inside it out (notifications, say).
inline QStringList ui_texts(QWidget* root, const std::function<bool(const QWidget*)>& skip = {})
{
    using namespace ui_texts_detail;
    QStringList out;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    QSet<const QWidget*> skipped;
    for (QWidget* w : widgets) {
        const QWidget* parent = w->parentWidget();
        if ((parent && skipped.contains(parent)) || (skip && skip(w))) {
            skipped.insert(w);
            continue;
        }
        const QString path = path_of(w, root);
        if (auto* label = qobject_cast<QLabel*>(w)) add(out, path, "text", label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w)) add(out, path, "text", button->text());
        if (const QVariant text = w->property("text"); text.isValid() && !qobject_cast<QLabel*>(w) &&
                                                        !qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLineEdit*>(w))
            add(out, path, "text", text.toString());
        if (auto* edit = qobject_cast<QLineEdit*>(w)) add(out, path, "placeholder", edit->placeholderText());
        if (auto* combo = qobject_cast<QComboBox*>(w)) {
            for (int i = 0; i < combo->count(); ++i) add(out, path, "item", combo->itemText(i));
        }
        if (auto* table = qobject_cast<QTableWidget*>(w)) {
            for (int c = 0; c < table->columnCount(); ++c)
                if (const QTableWidgetItem* item = table->horizontalHeaderItem(c)) add(out, path, "header", item->text());
        }
        for (const QAction* action : w->actions()) {
            add(out, path, "action", action->text());
            add(out, path, "action tip", action->toolTip() == action->text() ? QString() : action->toolTip());
        }
        if (w->isWindow()) add(out, path, "title", w->windowTitle());
        add(out, path, "tip", w->toolTip());
        if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w)) {
            add(out, path, "name", iface->text(QAccessible::Name));
            add(out, path, "description", iface->text(QAccessible::Description));
            add(out, path, "value", iface->text(QAccessible::Value));
        }
    }
    out.sort();
    return out;
}

// The lines of `a` missing from `b` and those of `b` missing from `a`, for a failure message.
inline QString ui_texts_diff(const QStringList& a, const QStringList& b)
{
    const QSet<QString> sa(a.begin(), a.end());
    const QSet<QString> sb(b.begin(), b.end());
    QStringList lines;
    for (const QString& l : a)
        if (!sb.contains(l)) lines << QStringLiteral("- ") + l;
    for (const QString& l : b)
        if (!sa.contains(l)) lines << QStringLiteral("+ ") + l;
    return lines.join(QLatin1Char('\n'));
}

}  // namespace brinova::test
