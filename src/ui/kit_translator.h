#pragma once

#include <QTranslator>

namespace brinova {

// Gives the widget kit's own words (written in English in the kit) in the
// interface language, from the program's text table. Installed once at start-up;
// widgets take their words when they are built.
class KitTranslator : public QTranslator {
    Q_OBJECT
public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* source_text, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }
};

}  // namespace brinova
