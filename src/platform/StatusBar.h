#pragma once

#include <QLabel>
#include <QStatusBar>

// A status bar that shows one text over its whole width, with the size grip
// at its right end. The text sits in a label of its own, so that hovering
// over other widgets never clears it and screen readers can read it.
//
// Each new text is also announced: the label is a notification inside the
// status bar, and a new text shows it afresh, which a screen reader (Orca)
// speaks wherever the focus is. Without that, an operator who clicks Connect
// hears nothing of "Connected to ..." or "Error 111 - No Connection" unless
// they ask for the status bar. The announcement comes once the handler that
// set the text is done, with the text it left: a focus change in the same
// handler (a button disabled under the focus) would cut it short, and a
// text replaced at once ("No Connection", then "Error 104 - No
// Connection") is not worth hearing.
class StatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit StatusBar(QWidget* parent = nullptr);

    QString simpleText() const { return m_text->text(); }
    void setSimpleText(const QString& text);

private:
    void announce();

    QLabel* m_text;
    bool m_announcing = false; // an announcement is queued
};

// The status bar's text label; its class name is what the accessibility
// factory in StatusBar.cpp recognises.
class StatusText : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
};
