#pragma once

#include <QLabel>
#include <QStatusBar>

// A status bar that shows one text over its whole width, with the size grip
// at its right end. The text sits in a label of its own, so that hovering
// over other widgets never clears it and screen readers can read it.
class StatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit StatusBar(QWidget* parent = nullptr);

    QString simpleText() const { return m_text->text(); }
    void setSimpleText(const QString& text);

private:
    QLabel* m_text;
};
